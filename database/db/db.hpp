#pragma once
// The database as the rest of the system sees it: DB hands out transactions,
// Tx runs statements; the mapping layer binds parameters from values, records
// or maps and fills records and single values from rows.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "ctx/context.hpp"
#include "database/db/articles_table.hpp"
#include "database/db/quick_replies_table.hpp"
#include "database/db/rows.hpp"
#include "database/db/values.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"
#include "library/sqltempl/sqltempl.hpp"
#include "schema/migration.hpp"

namespace db {

// A request context holding this value runs its reads on the primary, not
// on a standby (callers that must see their own write at once).
inline constexpr std::string_view kReadPrimaryKey = "read-primary";

enum class IsolationLevel { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel Isolation = IsolationLevel::ReadCommitted;
  bool ReadOnly = false;
};

// Pool counts.
struct PoolStats {
  int64_t MaxOpenConnections = 0;
  int64_t OpenConnections = 0;
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t WaitCount = 0;
  std::chrono::nanoseconds WaitDuration{0};
  int64_t MaxIdleClosed = 0;
  int64_t MaxIdleTimeClosed = 0;
  int64_t MaxLifetimeClosed = 0;
};

// The statement operations shared by a Tx and the client transaction under
// it. Positional parameters are "$1", "$2"...; the named variants take ":name"
// parameters bound from a record's columns or from NamedArgs.
class Queryer {
 public:
  virtual ~Queryer() = default;

  // Runs a statement; the rows affected.
  template <class... A>
  errs::Result<int64_t> Exec(const ctx::Context& c, std::string_view sql, const A&... args) {
    trace(c, sql);
    return affected(query(c, sql, Args(args...)));
  }
  template <class R>
  errs::Result<int64_t> ExecNamed(const ctx::Context& c, std::string_view sql, const R& arg) {
    trace(c, sql);
    auto [q, params, err] = bind(sql, arg);
    if (err) return {0, err};
    return affected(query(c, q, std::move(params)));
  }

  // Fills dst from the first row; no row gives errs::ErrNoRows.
  template <class T, class... A>
  errs::Error Get(const ctx::Context& c, T& dst, std::string_view sql, const A&... args) {
    trace(c, sql);
    return first(query(c, sql, Args(args...)), dst);
  }
  template <class T, class R>
  errs::Error GetNamed(const ctx::Context& c, T& dst, std::string_view sql, const R& arg) {
    trace(c, sql);
    auto [q, params, err] = bind(sql, arg);
    if (err) return err;
    return first(query(c, q, std::move(params)), dst);
  }

  // One element per row; no rows give an empty list.
  template <class T, class... A>
  errs::Error Select(const ctx::Context& c, std::vector<T>& dst, std::string_view sql, const A&... args) {
    trace(c, sql);
    return all(query(c, sql, Args(args...)), dst);
  }
  template <class T, class R>
  errs::Error SelectNamed(const ctx::Context& c, std::vector<T>& dst, std::string_view sql, const R& arg) {
    trace(c, sql);
    auto [q, params, err] = bind(sql, arg);
    if (err) return err;
    return all(query(c, q, std::move(params)), dst);
  }

  // A cursor over the rows; the holder walks and closes it.
  template <class... A>
  errs::Result<Rows> Query(const ctx::Context& c, std::string_view sql, const A&... args) {
    trace(c, sql);
    auto [rs, err] = query(c, sql, Args(args...));
    if (err) return {Rows(), err};
    return {Rows(std::move(rs)), {}};
  }
  template <class R>
  errs::Result<Rows> QueryNamed(const ctx::Context& c, std::string_view sql, const R& arg) {
    trace(c, sql);
    auto [q, params, err] = bind(sql, arg);
    if (err) return {Rows(), err};
    auto [rs, qerr] = query(c, q, std::move(params));
    if (qerr) return {Rows(), qerr};
    return {Rows(std::move(rs)), {}};
  }

 protected:
  // Writes the statement text before it runs (a no-op by default).
  virtual void trace(const ctx::Context& c, std::string_view sql);
  // Runs one statement; the returned error has already been sorted.
  virtual errs::Result<ResultPtr> query(const ctx::Context& c, std::string_view sql, Params params) = 0;
  // Sorts an error of the mapping layer itself (binding, filling, no rows).
  virtual errs::Error sort(errs::Error err);

 private:
  struct bound {
    std::string sql;
    Params params;
    errs::Error err;
  };
  template <class R>
  bound bind(std::string_view sql, const R& arg) {
    NamedQuery q = Rewrite(sql);
    auto [params, err] = BindNamed(q.names, arg);
    if (err) return {{}, {}, sort(err)};
    return {std::move(q.sql), std::move(params), {}};
  }

  static errs::Result<int64_t> affected(errs::Result<ResultPtr> r) {
    if (r.err) return {0, r.err};
    return {r.value->Affected(), {}};
  }

  template <class T>
  errs::Error first(errs::Result<ResultPtr> r, T& dst) {
    if (r.err) return r.err;
    const ResultSet& rs = *r.value;
    if (rs.Rows() == 0) return sort(errs::ErrNoRows);
    auto plan = PlanFor<T>(rs);
    if (auto err = FillRow(rs, 0, plan, dst)) return sort(err);
    return {};
  }

  template <class T>
  errs::Error all(errs::Result<ResultPtr> r, std::vector<T>& dst) {
    dst.clear();
    if (r.err) return r.err;
    const ResultSet& rs = *r.value;
    auto plan = PlanFor<T>(rs);
    dst.resize(static_cast<size_t>(rs.Rows()));
    for (int row = 0; row < rs.Rows(); ++row) {
      if (auto err = FillRow(rs, row, plan, dst[static_cast<size_t>(row)])) {
        dst.clear();
        return sort(err);
      }
    }
    return {};
  }
};

// The client transaction under a Tx: the same statements without the trace
// line and without the error sorting.
class RawTx : public Queryer {
 public:
  virtual errs::Error Commit() = 0;
  // Already finished: errs::ErrTxDone.
  virtual errs::Error Rollback() = 0;
  // One statement through the simple protocol (no parameters, no prepared
  // statement); for work the prepared path does not cover.
  virtual errs::Result<ResultPtr> ExecSimple(const ctx::Context& c, std::string_view sql) = 0;
};

using Hook = std::function<errs::Error()>;

class Tx : public Queryer {
 public:
  // Commits; then the commit hooks in order, the first failure stops them.
  virtual errs::Error Commit() = 0;
  // The client transaction, for work this interface does not cover.
  virtual errs::Result<std::shared_ptr<RawTx>> Delegate() = 0;
  virtual bool IsReadOnly() const = 0;
  // A null hook is a fault ("nil listener").
  virtual void OnCommit(Hook hook) = 0;
  virtual void OnRollback(Hook hook) = 0;
  // Rolls back; then the rollback hooks. Already finished: success, no hooks.
  virtual errs::Error Rollback() = 0;
  // Said by a read before its one statement: the statement is the
  // transaction's last, so the transaction may end with it (a driver that
  // pipelines sends its end in the same flush). A statement after it fails
  // with ErrTxDone. Writes ignore it: their commit is waited for.
  void LastStatementNext() { lastNext_ = true; }

  // SQL text from a cached template; a template error is a fault.
  template <class T>
  std::string Sql(std::string_view templ, const T& data) {
    auto [sql, err] = templates().Exec(templ, data);
    if (err) errs::Panic(err);
    return sql;
  }

 protected:
  virtual sqltempl::Templates& templates() = 0;
  // Whether the statement about to run was announced as the last; once.
  bool takeLastNext() { return std::exchange(lastNext_, false); }

 private:
  bool lastNext_ = false;
};

using TxPtr = std::shared_ptr<Tx>;
using TxFunc = std::function<errs::Error(Tx&)>;

// The migrations bookkeeping table.
class MigrationTable {
 public:
  virtual ~MigrationTable() = default;
  virtual errs::Result<int64_t> Count(const ctx::Context& c, Tx& tx) = 0;
  virtual errs::Error CreateTable(const ctx::Context& c, Tx& tx) = 0;
  virtual errs::Result<schema::Migration> FindByFilename(const ctx::Context& c, Tx& tx, std::string_view filename) = 0;
  virtual errs::Error Insert(const ctx::Context& c, Tx& tx, schema::Migration& m) = 0;
  virtual errs::Result<bool> TableExists(const ctx::Context& c, Tx& tx) = 0;
};

class DB {
 public:
  virtual ~DB() = default;

  // Closes the pool.
  virtual errs::Error Close() = 0;
  virtual config::DBConfig Config() const = 0;
  // Does nothing and succeeds: no connection is made before the first transaction.
  virtual errs::Error Init(const ctx::Context& c) = 0;
  virtual std::shared_ptr<MigrationTable> Migrations() = 0;
  // The table values; stateless, shared by every caller.
  virtual std::shared_ptr<ArticlesTable> Articles() = 0;
  virtual std::shared_ptr<QuickRepliesTable> QuickReplies() = 0;
  // A read-only READ COMMITTED transaction. End it with Rollback; dropping the
  // last reference rolls it back too.
  virtual errs::Result<TxPtr> Read(const ctx::Context& c) = 0;
  // Read, fn, and Rollback on every way out.
  virtual errs::Error Readf(const ctx::Context& c, const TxFunc& fn) = 0;
  virtual PoolStats Stats() const = 0;

  // The write operations run fn in a transaction and commit it. name tells
  // the serialization messages which operation it was; empty: the callback's
  // type name.
  // READ COMMITTED, read-write, retried after serialization-class errors.
  virtual errs::Error Write(const ctx::Context& c, const TxFunc& fn, std::string_view name = {}) = 0;
  virtual errs::Error WriteOptions(const ctx::Context& c, TxOptions opts, const TxFunc& fn,
                                   std::string_view name = {}) = 0;
  // One attempt; a serialization-class error is returned.
  virtual errs::Error WriteOptionsOneAttempt(const ctx::Context& c, TxOptions opts, const TxFunc& fn,
                                             std::string_view name = {}) = 0;
  // SERIALIZABLE, read-write, one attempt.
  virtual errs::Error WriteSerializable(const ctx::Context& c, const TxFunc& fn, std::string_view name = {}) = 0;
};

using DBPtr = std::shared_ptr<DB>;

// Runs fn in a read transaction (DB::Readf) and returns what it returns: an
// errs::Result<T>. On any failure, fn's own or the start's, the value is T{}.
//   auto [article, err] = db::ReadResult(*db, c, [&](db::Tx& tx) { return table->GetById(c, tx, id); });
template <class F>
std::invoke_result_t<F&, Tx&> ReadResult(DB& db, const ctx::Context& c, F&& fn) {
  using R = std::invoke_result_t<F&, Tx&>;
  std::optional<R> result;
  errs::Error err = db.Readf(c, [&](Tx& tx) {
    result.emplace(fn(tx));
    return result->err;
  });
  if (err || !result) return R{{}, err};
  return std::move(*result);
}

// ---- the constructor registry ----

using NewFunc = std::function<DBPtr(const config::DBConfig& config, const std::shared_ptr<logs::Logs>& logs)>;

// Adds a constructor; a second one for a type ends the process on the
// start-up fatal path.
void Register(const std::string& typ, NewFunc newDB);
// The constructor for typ, or an empty function.
NewFunc GetNew(std::string_view typ);

// A readable, stable name for a callback: its demangled type name.
std::string FuncName(const TxFunc& fn);

}  // namespace db
