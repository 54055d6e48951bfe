/*
 * Builds a connection pool from the settings, starts transactions on it or on a standby, and sorts
 * the errors they give. A read-only start tries a standby first and falls back to the primary
 * pool. The error predicates work on SQLSTATE codes or message text, and maybePanic uses several
 * of them to decide which errors go back to the caller and which panic.
 */
#include "database/postgres/postgres.hpp"
#include "library/metrics/db.hpp"

namespace postgres {

// A unique violation counts here too, so maybePanic returns 23505 to the caller just as it does a
// deadlock.
const std::map<std::string, std::string, std::less<>>& pgdirectSerializationErrorCodes() {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {"23505", "unique_violation"},
      {"40000", "transaction_rollback"},
      {"40002", "transaction_integrity_constraint_violation"},
      {"40001", "serialization_failure"},
      {"40P01", "deadlock_detected"},
  };
  return codes;
}

std::shared_ptr<Pool> NewPool(const std::string& dsn, const config::DBConfig& config) {
  auto pool = std::make_shared<Pool>(dsn);
  // A limit of zero or less is not passed on, so the pool keeps its own setting.
  if (config.MaxIdle > 0) pool->SetMaxIdle(config.MaxIdle);
  if (config.MaxOpen > 0) pool->SetMaxOpen(config.MaxOpen);
  if (config.MaxIdleTime) pool->SetMaxIdleTime(config.MaxIdleTime);
  if (config.MaxLifeTime) pool->SetMaxLifetime(config.MaxLifeTime);
  if (config.MaxWait) pool->SetMaxWait(*config.MaxWait);
  if (config.ConnectTimeout && config.ConnectTimeout->count() > 0) {
    // libpq counts whole seconds; a part of one rounds up.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*config.ConnectTimeout).count();
    // 1500 ms gives 2 and 2000 ms stays 2. Even 1 ms gives 1, because libpq takes 0 as no time
    // limit.
    pool->SetConnectTimeout((ms + 999) / 1000);
  }
  pool->SetNamedStatements(config.NamedStatements);
  pool->SetSharedReads(config.SharedReads);
  return pool;
}

errs::Result<std::shared_ptr<pgdirectDriver>> newPgdirectDriver(const config::DBConfig& config, logs::Log* log) {
  // Opening makes no connection: the first transaction start does.
  auto drv = std::make_shared<pgdirectDriver>(NewPool(config.Connect, config));
  if (!config.Replicas.empty() && log) drv->UseStandbys(std::make_shared<Standbys>(config, *log));
  return {drv, {}};
}

void pgdirectDriver::UseStandbys(std::shared_ptr<Standbys> sb) {
  standbys = std::move(sb);
  // The metrics callback may outlive the driver. A weak pointer keeps it from holding the standbys
  // alive, and once they are gone it reports an empty list.
  std::weak_ptr<Standbys> weak = standbys;
  metrics::db().SetStandbys([weak] {
    std::vector<metrics::DB::StandbyFigures> out;
    if (auto sb = weak.lock()) {
      for (const auto& t : sb->Targets()) {
        int64_t lag = t->lagMillis.load();
        // Any negative lag is reported as -1; otherwise 2500 ms becomes 2.5 seconds.
        out.push_back({t->usable.load(), lag < 0 ? -1.0 : static_cast<double>(lag) / 1000.0});
      }
    }
    return out;
  });
}

errs::Result<std::shared_ptr<clientTx>> pgdirectDriver::begin(const ctx::Context& c, db::TxOptions opts) {
  // Reads go to a sound standby unless the caller pins them to the primary.
  if (opts.ReadOnly && standbys && !c.Value(db::kReadPrimaryKey)) {
    if (Standbys::Target* t = standbys->Pick()) {
      auto [tx, err] = clientTx::Begin(t->pool, c, opts);
      if (!err) {
        Standbys* sb = standbys.get();
        // The callback holds plain pointers, so the standbys must outlive the transaction.
        tx->OnStandby(pool, [sb, t](const errs::Error& e) { sb->MarkDown(*t, e); }, t->index);
        metrics::db().TargetTx(t->index, true);
        return {tx, {}};
      }
      // An ended context says nothing about the standby's health and would stop the primary
      // attempt too, so the target is not marked down.
      if (errs::IsCancellation(err) || c.Done()) return {nullptr, err};
      // A standby that cannot serve is skipped; the read goes on to the primary.
      standbys->MarkDown(*t, err);
    }
  }
  auto [tx, err] = clientTx::Begin(pool, c, opts, true);
  if (!err) metrics::db().TargetTx(0, opts.ReadOnly);
  return {tx, err};
}

errs::Error pgdirectDriver::close() {
  if (standbys) standbys->Close();
  return pool->Close();
}

errs::Result<db::ResultPtr> pgdirectDriver::exec(std::string_view sql) {
  auto [conn, err] = pool->Acquire(ctx::Context{});
  if (err) return {nullptr, err};
  auto [res, rerr] = conn->Simple(sql);
  // The connection goes back before the error is returned, so both outcomes release it; the flag
  // tells the pool whether the statement succeeded.
  pool->Release(std::move(conn), !rerr);
  if (rerr) return {nullptr, rerr};
  return {res, {}};
}

bool pgdirectDriver::isSerializationError(const errs::Error& err) const {
  std::string code = SQLState(err);
  return !code.empty() && pgdirectSerializationErrorCodes().count(code) > 0;
}

bool pgdirectDriver::isUndefinedTable(const errs::Error& err) const {
  auto* pe = errs::AsAny<PgError>(err);
  return pe && (pe->Code == "42P01" || pe->Msg == "undefined_table");
}

bool pgdirectDriver::isQueryCancelled(const errs::Error& err) {
  // Our client's time-out: a statement stopped by an ended context.
  if (errs::IsCancellation(err)) return true;
  return SQLState(err) == "57014";
}

bool pgdirectDriver::isQuickReplyFoldersErr(const errs::Error& err) {
  return err.Message().find("quick_reply_folders") != std::string::npos;
}

// The whole text must match, so a message with anything added around it is not recognised.
bool pgdirectDriver::isRollbackError(const errs::Error& err) {
  return err.Message() == "commit unexpectedly resulted in rollback";
}

// An error that matches no test panics: 40P01 is returned, while 42P01 for a missing table is not.
errs::Error pgdirectDriver::maybePanic(const errs::Error& err) const {
  if (!err) return {};
  if (err == errs::ErrNoRows) return err;
  if (err == errs::ErrTxDone) return err;
  if (err == errs::ErrCanceled) return err;
  if (isQuickReplyFoldersErr(err)) return err;
  if (isRollbackError(err)) return err;
  if (isSerializationError(err)) return err;
  if (isQueryCancelled(err)) return errs::ErrCanceled;
  errs::Panic(err);
}

db::PoolStats pgdirectDriver::stats() const { return pool->Stats(); }

}  // namespace postgres
