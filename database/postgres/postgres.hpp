#pragma once
// The PostgreSQL database: the pool side (driver), the DB that hands out
// transactions with retries, and tx with its hooks and error sorting.
//
// Table code lives beside this file and works through db::Tx; a table is
// handed out by a DB method that returns a stateless value.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "database/db/db.hpp"
#include "database/postgres/client_tx.hpp"
#include "database/postgres/pool.hpp"
#include "database/postgres/pq.hpp"
#include "database/postgres/standbys.hpp"
#include "library/logs/logs.hpp"
#include "library/sqltempl/sqltempl.hpp"

namespace postgres {

// The pool side of the database.
class driver {
 public:
  virtual ~driver() = default;
  virtual errs::Result<std::shared_ptr<clientTx>> begin(const ctx::Context& c, db::TxOptions opts) = 0;
  virtual errs::Error close() = 0;
  virtual errs::Result<db::ResultPtr> exec(std::string_view sql) = 0;
  virtual bool isSerializationError(const errs::Error& err) const = 0;
  virtual bool isUndefinedTable(const errs::Error& err) const = 0;
  // Returns the error classes callers handle; raises a fault for the rest.
  virtual errs::Error maybePanic(const errs::Error& err) const = 0;
  virtual db::PoolStats stats() const = 0;
};

// SQLSTATEs retried like a serialization failure.
const std::map<std::string, std::string, std::less<>>& pgdirectSerializationErrorCodes();

class pgdirectDriver final : public driver {
 public:
  explicit pgdirectDriver(std::shared_ptr<Pool> pool) : pool(std::move(pool)) {}

  errs::Result<std::shared_ptr<clientTx>> begin(const ctx::Context& c, db::TxOptions opts) override;
  errs::Error close() override;
  errs::Result<db::ResultPtr> exec(std::string_view sql) override;
  bool isSerializationError(const errs::Error& err) const override;
  bool isUndefinedTable(const errs::Error& err) const override;
  errs::Error maybePanic(const errs::Error& err) const override;
  db::PoolStats stats() const override;

  static bool isQueryCancelled(const errs::Error& err);
  static bool isQuickReplyFoldersErr(const errs::Error& err);
  static bool isRollbackError(const errs::Error& err);

  std::shared_ptr<Pool> pool;
  // Reads go to these standbys from now on; their state shows in the metrics.
  void UseStandbys(std::shared_ptr<Standbys> sb);
  // The standbys for reads; null when none is configured.
  std::shared_ptr<Standbys> standbys;
};

// Opens the pool (no connection yet) and applies the configured limits; with
// standbys configured (and a log for their state changes), their pools and watcher.
errs::Result<std::shared_ptr<pgdirectDriver>> newPgdirectDriver(const config::DBConfig& config,
                                                                logs::Log* log = nullptr);

class DB;

class tx final : public db::Tx {
 public:
  tx(std::shared_ptr<DB> db, std::shared_ptr<clientTx> client, bool readOnly);

  errs::Error Commit() override;
  errs::Result<std::shared_ptr<db::RawTx>> Delegate() override { return {tx_, {}}; }
  bool IsReadOnly() const override { return readOnly_; }
  void OnCommit(db::Hook hook) override;
  void OnRollback(db::Hook hook) override;
  errs::Error Rollback() override;

  // Runs fn and commits; rolls back on every way out.
  errs::Error write(const db::TxFunc& fn);
  // The client transaction (tests).
  clientTx& client() { return *tx_; }
  void trace(const ctx::Context& c, std::string_view sql) override;

 protected:
  errs::Result<db::ResultPtr> query(const ctx::Context& c, std::string_view sql, db::Params params) override;
  errs::Error sort(errs::Error err) override;
  sqltempl::Templates& templates() override;

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<clientTx> tx_;
  bool readOnly_;
  std::vector<db::Hook> onCommit_;
  std::vector<db::Hook> onRollback_;
  // Failed starts so far, counted on by a start that fails in the pipeline.
  int64_t attempts_ = 0;
  friend class DB;

  // The error sorting of statements and commits.
  errs::Error sortStatement(const ctx::Context& c, const errs::Error& err);
};

std::shared_ptr<tx> newTx(std::shared_ptr<DB> db, std::shared_ptr<clientTx> client, bool readOnly);

class DB final : public db::DB, public std::enable_shared_from_this<DB> {
 public:
  DB(std::shared_ptr<driver> drv, const config::DBConfig& config, logs::Log& log,
     std::shared_ptr<sqltempl::Templates> templates);

  errs::Error Close() override;
  config::DBConfig Config() const override { return config_; }
  errs::Error Init(const ctx::Context& c) override;
  std::shared_ptr<db::MigrationTable> Migrations() override;
  std::shared_ptr<db::ArticlesTable> Articles() override;
  std::shared_ptr<db::QuickRepliesTable> QuickReplies() override;
  errs::Result<db::TxPtr> Read(const ctx::Context& c) override;
  errs::Error Readf(const ctx::Context& c, const db::TxFunc& fn) override;
  db::PoolStats Stats() const override { return driver_->stats(); }
  errs::Error Write(const ctx::Context& c, const db::TxFunc& fn, std::string_view name = {}) override;
  errs::Error WriteOptions(const ctx::Context& c, db::TxOptions opts, const db::TxFunc& fn,
                           std::string_view name = {}) override;
  errs::Error WriteOptionsOneAttempt(const ctx::Context& c, db::TxOptions opts, const db::TxFunc& fn,
                                     std::string_view name = {}) override;
  errs::Error WriteSerializable(const ctx::Context& c, const db::TxFunc& fn, std::string_view name = {}) override;

  // One statement outside any transaction, without context or error sorting.
  errs::Result<db::ResultPtr> Exec(std::string_view sql) { return driver_->exec(sql); }

  // The transaction start with its retries.
  errs::Result<std::shared_ptr<tx>> connect(const ctx::Context& c, db::TxOptions opts);

  driver& drv() { return *driver_; }
  // Counts a failed start: false (after the ERROR line) when no retry is
  // left; otherwise writes the WARN line, waits, and says to try again.
  bool retryStart(const ctx::Context& c, int64_t& attempt, const errs::Error& err);
  logs::Log& log() { return log_; }
  sqltempl::Templates& templates() { return *templates_; }

 private:
  // One start, without retries: BEGIN and the ping, queued.
  errs::Result<std::shared_ptr<tx>> beginOnce(const ctx::Context& c, db::TxOptions opts);
  std::shared_ptr<driver> driver_;
  logs::Log& log_;
  config::DBConfig config_;
  std::shared_ptr<sqltempl::Templates> templates_;
};

// Builds the PostgreSQL DB; a failure ends the process on the start-up fatal path.
std::shared_ptr<DB> newDB(std::shared_ptr<driver> drv, const config::DBConfig& config, logs::Log& log);

// The "pgdirect" constructor.
db::DBPtr NewPgdirect(const config::DBConfig& config, const std::shared_ptr<logs::Logs>& logs);

// A whole number of milliseconds in [0, bound) from the process-wide
// generator; 0 when bound is 0 or less.
int64_t randomMillis(int64_t bound);

// The migrations bookkeeping table.
class migrationTable final : public db::MigrationTable {
 public:
  explicit migrationTable(driver& drv) : driver_(drv) {}
  errs::Result<int64_t> Count(const ctx::Context& c, db::Tx& tx) override;
  errs::Error CreateTable(const ctx::Context& c, db::Tx& tx) override;
  errs::Result<schema::Migration> FindByFilename(const ctx::Context& c, db::Tx& tx,
                                                 std::string_view filename) override;
  errs::Error Insert(const ctx::Context& c, db::Tx& tx, schema::Migration& m) override;
  errs::Result<bool> TableExists(const ctx::Context& c, db::Tx& tx) override;
  errs::Result<int64_t> NextId(const ctx::Context& c, db::Tx& tx);

 private:
  driver& driver_;
};

}  // namespace postgres
