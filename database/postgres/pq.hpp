#pragma once
// A small RAII layer over libpq: connections with a prepared-statement cache,
// results, and the errors the server reports.
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ctx/context.hpp"
#include "database/db/rows.hpp"
#include "database/db/values.hpp"
#include "library/errs/errs.hpp"
#include "library/fiber/fiber.hpp"

namespace postgres {

// An error report from the server, with its SQLSTATE.
class PgError final : public errs::ErrorBase {
 public:
  std::string Severity;
  std::string Code;  // SQLSTATE, e.g. "40001"
  std::string Msg;   // the primary message
  std::string Detail;
  std::string Hint;
  std::string Where;
  std::string Table;
  std::string Column;
  std::string Constraint;

  // "ERROR: <message> (SQLSTATE <code>)".
  std::string Message() const override;
};

// A failure of the connection itself (refused, lost, protocol trouble).
class ConnError final : public errs::ErrorBase {
 public:
  explicit ConnError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The SQLSTATE of err or of an error it wraps; empty when it carries none.
std::string SQLState(const errs::Error& err);

// A complete result, freed with PQclear.
class PgResult final : public db::ResultSet {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() override { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int Rows() const override { return PQntuples(r_); }
  int Columns() const override { return PQnfields(r_); }
  std::string_view ColumnName(int col) const override { return PQfname(r_, col); }
  db::Cell At(int row, int col) const override;
  int64_t Affected() const override;
  const char* CommandStatus() const { return PQcmdStatus(r_); }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};
using PgResultPtr = std::shared_ptr<PgResult>;

// What goes out before the first statement of a transaction, in the same
// flush: BEGIN and, when asked, the ping "SELECT 1".
struct TxStart {
  const char* begin = nullptr;
  bool ping = false;
};

// Where a pipelined call failed.
enum class Failed { None, Begin, Ping, Statement };

// A read sent whole (its start, the statement, ROLLBACK and a sync of its
// own) on a connection that carries several at once; what the reader needs
// to read its answers in turn.
struct SharedRead {
  bool preparing = false;  // the statement's Parse went out with it
  std::string key;         // the statement's cache key, when preparing
  std::string name;        // the statement's name, when run by name
  // Syncs of its answers not read yet: one after the statement, one after
  // the ROLLBACK, which goes in a segment of its own so that it also ends a
  // transaction a failure left aborted.
  int syncsLeft = 2;
};

// One server connection, kept in libpq's pipeline mode: a call sends all it
// has in one flush and reads every answer in order. Used by one thread at a
// time; only Cancel may be called from another thread.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects within connectTimeout (seconds; the DSN's own connect_timeout
  // wins) and before the context ends, then sets the session up (TimeZone
  // UTC, ISO dates).
  static errs::Result<std::unique_ptr<Conn>> Open(const std::string& dsn, int64_t connectTimeout,
                                                  const ctx::Context& c);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with parameters through the prepared-statement cache,
  // preceded by start when it is given. failed tells which part failed; an
  // aborted pipeline runs nothing after the failure.
  //
  // With rollback set and *rollback true, a ROLLBACK follows the statement in
  // the same flush, so that a read of one statement costs the server one
  // wake-up: when every part succeeds, *rollback stays true and the
  // ROLLBACK's answer is left for Settle, like Send's. When a part fails the
  // server skips the ROLLBACK: *rollback turns false and the transaction is
  // as it would be without it.
  errs::Result<PgResultPtr> Run(std::string_view sql, const db::Params& params, const TxStart* start = nullptr,
                                Failed* failed = nullptr, bool* rollback = nullptr);
  // A statement without parameters (COMMIT, ROLLBACK), waiting for its answer.
  errs::Result<PgResultPtr> Exec(const char* sql, const TxStart* start = nullptr, Failed* failed = nullptr);
  // Sends a statement without parameters and does not wait: its answer is
  // collected by Settle before the connection's next use.
  errs::Error Send(const char* sql);
  // Collects the answers still pending; an error leaves the connection bad.
  errs::Error Settle();
  // Settles and checks that the server has not closed the connection
  // meanwhile (no round trip).
  bool Alive();
  // One statement (or several) through the simple protocol.
  errs::Result<PgResultPtr> Simple(std::string_view sql);
  // Asks the server to cancel the running statement (blocks; thread-safe).
  void Cancel();

  // Reads carried several at once. SendRead sends a whole read of one
  // statement and reads nothing; its answers are read by ReadRead once the
  // reads sent before it have been read (or dropped by SkipRead). Nothing
  // is left pending for Settle. A statement prepared by one read is used by
  // name only once its Parse was answered; meanwhile others run it unnamed.
  errs::Error SendRead(std::string_view sql, const db::Params& params, const TxStart& start, SharedRead& read);
  errs::Result<PgResultPtr> ReadRead(const TxStart& start, SharedRead& read, Failed* failed);
  // Reads and drops what is left of a read's answers, through its sync.
  errs::Error SkipRead(SharedRead& read);
  // While set, a wait for the server looks at stop every few milliseconds
  // and, when it holds, gives up: the read in progress fails with
  // ErrCanceled and Stopped() turns true until the next SetStop.
  void SetStop(std::function<bool()> stop);
  bool Stopped() const { return stopped_; }
  // Prepares what a transaction beginning with begin sends (no answers may
  // be pending).
  errs::Error PrepareStart(const char* begin) { return prepareFixed(begin); }
  // Forgets the socket's registration with this thread's event loop, before
  // another thread takes the connection over.
  void Unwatch() { watch_.Reset(); }

  bool Bad() const { return broken_ || PQstatus(c_) == CONNECTION_BAD; }
  // Idle outside a transaction, or with only a sent ROLLBACK pending: safe to
  // hand to the next holder.
  bool Clean() const { return !Bad() && (pending_ > 0 || PQtransactionStatus(c_) == PQTRANS_IDLE); }
  int BackendPID() const { return PQbackendPID(c_); }
  size_t CachedStatements() const { return stmts_.size(); }
  // false: every statement goes out unnamed (Parse, Bind and Execute in one
  // flush), so nothing on the server outlives the transaction; a pooler in
  // transaction mode may then hand each transaction another server connection.
  void SetNamedStatements(bool on) { named_ = on; }

  Clock::time_point created;
  Clock::time_point lastUsed;

  // Most statements kept prepared per connection; beyond it statements run unnamed.
  static constexpr size_t kMaxCached = 512;
  // Most statements of a transaction's start and end kept prepared; the ten
  // ways to begin and the ping, ROLLBACK and COMMIT fit.
  static constexpr size_t kMaxFixed = 16;

 private:
  explicit Conn(PGconn* c);
  errs::Error check(PGresult* r);
  errs::Error connError(std::string_view what);
  // Reads the answers of one sent item; the first result is kept in out.
  errs::Error readItem(PgResultPtr* out);
  errs::Error readSync(bool counted = true);
  // Fills the parameter arrays and the cache key.
  void bind(std::string_view sql, const db::Params& params);
  // Whether TLS holds decrypted data libpq has not taken yet.
  bool tlsPending() const;
  // PQgetResult, waiting without holding a fiber's thread.
  PGresult* next();
  errs::Error sendStart(const TxStart* start);
  // Prepares, in one round trip, the statements without parameters that a
  // transaction starting with begin sends (BEGIN, the ping, ROLLBACK,
  // COMMIT) and that this connection has not prepared yet.
  errs::Error prepareFixed(const char* begin);
  // prepareFixed for a transaction's start; a failure counts as the start's.
  errs::Error prepare(const TxStart* start, Failed* failed);
  // Sends one of those: by name once prepared, else unnamed.
  bool sendFixed(const char* sql);
  // Reads the start's answers; a failure is reported in failed.
  errs::Error readStart(const TxStart* start, Failed* failed);

  PGconn* c_;
  PGcancel* cancel_;
  std::unordered_map<std::string, std::string> stmts_;  // SQL + types -> statement name
  std::unordered_set<std::string> preparing_;  // keys whose Parse awaits its answer
  std::vector<std::pair<std::string, std::string>> fixed_;  // prepared by prepareFixed: SQL -> name
  uint64_t nextStmt_ = 0;
  int pending_ = 0;  // syncs sent whose answers are not read yet
  bool broken_ = false;
  bool named_ = true;
  // Reused between calls: the parameter arrays and the cache key.
  std::vector<const char*> values_;
  std::vector<Oid> types_;
  std::string key_;
  std::function<bool()> stop_;
  bool stopped_ = false;
  fiber::Watch watch_;  // the socket, as registered with a fiber's event loop
};

}  // namespace postgres
