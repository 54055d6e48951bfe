#include "database/postgres/postgres.hpp"

namespace postgres {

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

errs::Result<std::shared_ptr<pgdirectDriver>> newPgdirectDriver(const config::DBConfig& config) {
  // Opening makes no connection: the first transaction start does.
  auto pool = std::make_shared<Pool>(config.Connect);
  if (config.MaxIdle > 0) pool->SetMaxIdle(config.MaxIdle);
  if (config.MaxOpen > 0) pool->SetMaxOpen(config.MaxOpen);
  if (config.MaxIdleTime) pool->SetMaxIdleTime(config.MaxIdleTime);
  if (config.MaxLifeTime) pool->SetMaxLifetime(config.MaxLifeTime);
  if (config.MaxWait) pool->SetMaxWait(*config.MaxWait);
  if (config.ConnectTimeout && config.ConnectTimeout->count() > 0) {
    // libpq counts whole seconds; a part of one rounds up.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*config.ConnectTimeout).count();
    pool->SetConnectTimeout((ms + 999) / 1000);
  }
  return {std::make_shared<pgdirectDriver>(std::move(pool)), {}};
}

errs::Result<std::shared_ptr<clientTx>> pgdirectDriver::begin(const ctx::Context& c, db::TxOptions opts) {
  return clientTx::Begin(pool, c, opts);
}

errs::Error pgdirectDriver::close() { return pool->Close(); }

errs::Result<db::ResultPtr> pgdirectDriver::exec(std::string_view sql) {
  auto [conn, err] = pool->Acquire(ctx::Context{});
  if (err) return {nullptr, err};
  auto [res, rerr] = conn->Simple(sql);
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

bool pgdirectDriver::isRollbackError(const errs::Error& err) {
  return err.Message() == "commit unexpectedly resulted in rollback";
}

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
