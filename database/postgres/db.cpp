/*
 * Runs callers' work in PostgreSQL transactions and repeats the parts that may be repeated.
 * Starting is retried by connect, but BEGIN only leaves with the first statement, so tx::query can
 * meet a failed start too and goes on with the same attempt count through retryStart. WriteOptions
 * adds an outer loop that runs the whole callback again after a serialization error, each time in
 * a new transaction. Statement errors pass through the driver, which sorts them into returned
 * errors and panics. Commit and rollback hooks run only after the server transaction has ended.
 */
#include <mutex>
#include <random>

#include "database/postgres/postgres.hpp"
#include "library/fiber/fiber.hpp"
#include "library/metrics/db.hpp"
#include "library/scope/scope.hpp"

namespace postgres {

// Gives a wait from 0 to bound - 1, so a bound of 100 yields 0 to 99. The randomness spreads out
// callers that failed at the same moment.
int64_t randomMillis(int64_t bound) {
  // An empty range waits nothing.
  if (bound <= 0) return 0;
  // The generator is shared by all threads and changes its state on each draw, so the lock must
  // cover the draw as well.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(gen);
}

// ---- DB ----

DB::DB(std::shared_ptr<driver> drv, const config::DBConfig& config, logs::Log& log,
       std::shared_ptr<sqltempl::Templates> templates)
    : driver_(std::move(drv)), log_(log), config_(config), templates_(std::move(templates)) {}

// A template failure goes to FatalExit and is not returned, so callers have no error to check.
std::shared_ptr<DB> newDB(std::shared_ptr<driver> drv, const config::DBConfig& config, logs::Log& log) {
  auto [templates, err] = sqltempl::Templates::New(config.TemplateCacheSize);
  if (err) logs::FatalExit(err.Message());
  return std::make_shared<DB>(std::move(drv), config, log, std::move(templates));
}

db::DBPtr NewPgdirect(const config::DBConfig& config, const std::shared_ptr<logs::Logs>& logs) {
  logs::Log& lg = logs->Get("postgres:pgdirect");
  auto [drv, err] = newPgdirectDriver(config, &lg);
  if (err) logs::FatalExit(strs::Format("Failed to created a database, err=%v", err));
  lg.Warn(ctx::Context{}, "Using pgdirect driver");
  return newDB(drv, config, lg);
}

errs::Error DB::Close() { return driver_->close(); }

errs::Error DB::Init(const ctx::Context&) { return {}; }

std::shared_ptr<db::MigrationTable> DB::Migrations() {
  // Holds the DB so that the driver it refers to stays alive.
  auto self = shared_from_this();
  auto table = std::make_shared<migrationTable>(*driver_);
  // The returned pointer deletes nothing itself. Its deleter holds self and table, and both are
  // let go when the last copy of the pointer is gone.
  return std::shared_ptr<db::MigrationTable>(table.get(), [self, table](db::MigrationTable*) {});
}

// An error here means that no transaction could be set up. A failing BEGIN or ping shows only at
// the first statement.
errs::Result<std::shared_ptr<tx>> DB::beginOnce(const ctx::Context& c, db::TxOptions opts) {
  auto [client, err] = driver_->begin(c, opts);
  if (err) return {nullptr, err};
  auto t = newTx(shared_from_this(), client, opts.ReadOnly);
  // The ping leaves with BEGIN and the first statement, in one flush; its
  // failure is met there (tx::query).
  t->trace(c, "SELECT 1");
  client->Ping();
  return {t, {}};
}

// Counts one failed start and decides whether to try again, sleeping first when it does. The count
// belongs to the caller, so connect and tx::query can share one budget.
bool DB::retryStart(const ctx::Context& c, int64_t& attempt, const errs::Error& err) {
  ++attempt;
  // With ReconnectMax 2, the first and second failures return true and the third gives up: three
  // tries in all.
  if (attempt >= config_.ReconnectMax + 1) {
    log_.Errorf(c, "Failed to connect to database, attempts=%v, err=%v", attempt, err);
    return false;
  }
  // The first retry goes at once, since a pooled connection that the server had closed needs only
  // a replacement. Later ones wait a random time.
  int64_t wait = attempt == 1 ? 0 : randomMillis(config_.RetryMillis);
  log_.Warnf(c, "Failed to connect to database, retrying in %dms, attempts=%v, err=%v", wait, attempt, err);
  metrics::db().StartRetry();
  if (wait > 0) fiber::Sleep(std::chrono::milliseconds(wait));
  return true;
}

// Loops until a transaction is set up, the context is cancelled, the pool times out or retryStart
// gives up.
errs::Result<std::shared_ptr<tx>> DB::connect(const ctx::Context& c, db::TxOptions opts) {
  int64_t attempt = 0;
  while (true) {
    auto [t, err] = beginOnce(c, opts);
    if (!err) {
      // Failures already counted here are carried into the transaction, so a start that fails at
      // the first statement doesn't get a full new set of retries.
      t->attempts_ = attempt;
      return {t, {}};
    }
    if (errs::Is(err, errs::ErrCanceled)) return {nullptr, err};
    if (err == ErrPoolTimeout) {
      // Every connection stayed busy: waiting again would only pile up.
      log_.Errorf(c, "Failed to get a database connection, err=%v", err);
      return {nullptr, err};
    }
    if (!retryStart(c, attempt, err)) return {nullptr, err};
  }
}

errs::Result<db::TxPtr> DB::Read(const ctx::Context& c) {
  auto [t, err] = connect(c, {db::IsolationLevel::ReadCommitted, true});
  if (err) return {nullptr, err};
  return {t, {}};
}

errs::Error DB::Readf(const ctx::Context& c, const db::TxFunc& fn) {
  auto [t, err] = Read(c);
  if (err) return err;
  // Reads end by rollback, since Commit panics on a read-only transaction. The guard also runs
  // when fn throws, and t outlives it because it was declared earlier.
  scope::Exit rollback{[&tx = *t] { (void)tx.Rollback(); }};
  return fn(*t);
}

errs::Error DB::Write(const ctx::Context& c, const db::TxFunc& fn, std::string_view name) {
  return WriteOptions(c, {db::IsolationLevel::ReadCommitted, false}, fn, name);
}

// fn may run several times, each time in a new transaction after the previous one was rolled back.
// Whatever it changes outside the database must therefore bear being repeated.
errs::Error DB::WriteOptions(const ctx::Context& c, db::TxOptions opts, const db::TxFunc& fn, std::string_view name) {
  const int64_t maxRetries = config_.RetryMax;
  const std::string fname = name.empty() ? db::FuncName(fn) : std::string(name);
  int64_t attempt = 0;
  while (true) {
    auto [t, err] = connect(c, opts);
    if (err) return err;
    errs::Error result = t->write(fn);
    // Drops the finished transaction before the wait, so nothing of it is held while sleeping.
    t.reset();
    if (!result) return {};
    if (!driver_->isSerializationError(result)) return result;
    ++attempt;
    // With RetryMax 3, fn runs at most four times: once and then three retries.
    if (attempt > maxRetries) {
      auto final = strs::Errorf("Serialization error, attempts=%v, func=%v, err=%v", attempt, fname, result.Message());
      log_.Errorf(c, "%v", final);
      return final;
    }
    int64_t wait = randomMillis(config_.RetryMillis);
    log_.Debugf(c, "Serialization error, retrying in %dms, attempt=%d, maxRetries=%d, func=%v, err=%v", wait, attempt,
                maxRetries, fname, result);
    metrics::db().SerializationRetry();
    if (wait > 0) fiber::Sleep(std::chrono::milliseconds(wait));
  }
}

// Runs fn in a single transaction. Only the start may still be retried, before any statement of fn
// has taken effect.
errs::Error DB::WriteOptionsOneAttempt(const ctx::Context& c, db::TxOptions opts, const db::TxFunc& fn,
                                       std::string_view) {
  auto [t, err] = connect(c, opts);
  if (err) return err;
  // A serialization-class failure is returned like any other: the write was
  // rolled back and the caller must know nothing was stored.
  return t->write(fn);
}

// Conflicts are likeliest at this isolation level, yet they go to the caller, who decides whether
// to run the write again.
errs::Error DB::WriteSerializable(const ctx::Context& c, const db::TxFunc& fn, std::string_view name) {
  return WriteOptionsOneAttempt(c, {db::IsolationLevel::Serializable, false}, fn, name);
}

// ---- tx ----

tx::tx(std::shared_ptr<DB> db, std::shared_ptr<clientTx> client, bool readOnly)
    : db_(std::move(db)), tx_(std::move(client)), readOnly_(readOnly) {}

std::shared_ptr<tx> newTx(std::shared_ptr<DB> db, std::shared_ptr<clientTx> client, bool readOnly) {
  return std::make_shared<tx>(std::move(db), std::move(client), readOnly);
}

void tx::trace(const ctx::Context& c, std::string_view sql) { db_->log().Trace(c, sql); }

// When the caller's context or the transaction's own has ended, the same server code is the
// expected result of the cancellation, so it goes on to the driver's sorting.
errs::Error tx::sortStatement(const ctx::Context& c, const errs::Error& err) {
  // A statement stopped by the server (statement_timeout, an administrator)
  // while the caller still waits is a database failure, not a cancellation.
  if (SQLState(err) == "57014" && !c.Done() && !tx_->ContextDone()) errs::Panic(err);
  return db_->drv().maybePanic(err);
}

errs::Result<db::ResultPtr> tx::query(const ctx::Context& c, std::string_view sql, db::Params params) {
  // takeLastNext comes first in the condition, so it is called for writing transactions too, but
  // only a read may end with its statement.
  const bool last = takeLastNext() && readOnly_;
  auto r = tx_->Run(c, sql, params, last);
  // A start that failed on a good connection ran nothing: begin again with
  // the same retries, waits and log lines as the transaction start.
  while (r.err && tx_->StartFailure() != Failed::None) {
    errs::Error err = r.err;
    // A failed ping is a statement's error and is sorted before any retry, so one that counts as a
    // fault panics here. A failed BEGIN is sorted only when the retries run out.
    if (tx_->StartFailure() == Failed::Ping) err = sortStatement(c, err);
    // Restart can fail as well, for example when no connection is free. Each such failure counts
    // as another attempt, until one succeeds or the retries end.
    while (true) {
      if (errs::Is(err, errs::ErrCanceled)) return {nullptr, err};
      if (err == ErrPoolTimeout) {
        // As when the transaction begins: an error, not a fault.
        db_->log().Errorf(c, "Failed to get a database connection, err=%v", err);
        return {nullptr, err};
      }
      if (!db_->retryStart(c, attempts_, err)) return {nullptr, sortStatement(c, err)};
      err = tx_->Restart();
      if (!err) break;
    }
    // The parameters were passed by reference and not moved, so the same statement can be sent
    // again. The outer loop then checks whether this start failed too.
    r = tx_->Run(c, sql, params, last);
  }
  if (r.err) return {nullptr, sortStatement(c, r.err)};
  return {r.value, {}};
}

errs::Error tx::sort(errs::Error err) { return db_->drv().maybePanic(err); }

sqltempl::Templates& tx::templates() { return db_->templates(); }

void tx::OnCommit(db::Hook hook) {
  // An empty hook is refused at registration, since calling it would otherwise fail only after the
  // transaction had ended.
  if (!hook) errs::Panic("nil listener");
  onCommit_.push_back(std::move(hook));
}

void tx::OnRollback(db::Hook hook) {
  if (!hook) errs::Panic("nil listener");
  onRollback_.push_back(std::move(hook));
}

errs::Error tx::Commit() {
  if (readOnly_) errs::Panic("postgres: Tried to commit a read-only transaction");
  auto cerr = tx_->Commit();
  // Counted before the error is sorted, because sorting may panic.
  metrics::db().TxEnded(false, cerr ? metrics::DB::Outcome::Error : metrics::DB::Outcome::Commit);
  if (auto err = cerr) return sortStatement(ctx::Context{}, err);
  // Hooks run in the order they were added, and the data is already stored by then. An error from
  // one skips the rest and is returned, but undoes nothing.
  for (auto& hook : onCommit_) {
    if (auto err = hook()) return err;
  }
  return {};
}

errs::Error tx::Rollback() {
  auto err = tx_->Rollback();
  // Already ended, by Commit or by its context: not an error, not counted again, and the rollback
  // hooks don't run. This lets write call Rollback on every path.
  if (err == errs::ErrTxDone) return {};
  metrics::db().TxEnded(readOnly_, err ? metrics::DB::Outcome::Error : metrics::DB::Outcome::Rollback);
  if (err) {
    db_->log().Debugf(ctx::Context{}, "Rollback failed, err=%v", err);
    return err;
  }
  for (auto& hook : onRollback_) {
    if (auto e = hook()) return e;
  }
  return {};
}

// The guard rolls back when fn fails or throws. After a successful Commit it finds the transaction
// done and changes nothing.
errs::Error tx::write(const db::TxFunc& fn) {
  scope::Exit rollback{[this] { (void)Rollback(); }};
  if (auto err = fn(*this)) return err;
  return Commit();
}

}  // namespace postgres
