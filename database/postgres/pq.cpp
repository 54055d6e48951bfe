#include "database/postgres/pq.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library/fiber/fiber.hpp"
#include "library/metrics/db.hpp"
#include "library/strs/strs.hpp"

namespace postgres {

std::string PgError::Message() const {
  std::string out = Severity.empty() ? "ERROR" : Severity;
  out += ": ";
  out += Msg;
  if (!Code.empty()) out += " (SQLSTATE " + Code + ")";
  return out;
}

std::string SQLState(const errs::Error& err) {
  if (auto* pe = errs::AsAny<PgError>(err)) return pe->Code;
  return {};
}

db::Cell PgResult::At(int row, int col) const {
  db::Cell c;
  c.null = PQgetisnull(r_, row, col);
  if (!c.null) c.text = std::string_view(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  c.type = PQftype(r_, col);
  c.column = PQfname(r_, col);
  return c;
}

int64_t PgResult::Affected() const {
  const char* s = PQcmdTuples(r_);
  int64_t n = 0;
  if (s && *s) std::from_chars(s, s + std::strlen(s), n);
  return n;
}

namespace {

std::string field(PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

Conn::Conn(PGconn* c) : c_(c), cancel_(PQgetCancel(c)) { created = lastUsed = Clock::now(); }

Conn::~Conn() {
  if (cancel_) PQfreeCancel(cancel_);
  watch_.Reset();  // before the socket closes and its number is reused
  PQfinish(c_);
}

namespace {

// The connect_timeout in force for c (the DSN's own or ours), in seconds.
int64_t effectiveConnectTimeout(PGconn* c) {
  int64_t out = 0;
  if (PQconninfoOption* opts = PQconninfo(c)) {
    for (auto* o = opts; o->keyword; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) out = std::atoll(o->val);
    }
    PQconninfoFree(opts);
  }
  return out;
}

}  // namespace

errs::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& dsn, int64_t connectTimeout,
                                              const ctx::Context& c) {
  // Our bound comes first so that the DSN's own connect_timeout overrides it.
  std::string timeout = std::to_string(connectTimeout > 0 ? connectTimeout : 0);
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* vals[] = {timeout.c_str(), dsn.c_str(), nullptr};
  PGconn* pc = PQconnectStartParams(keys, vals, 1);
  if (!pc) return {nullptr, errs::Error(std::make_shared<ConnError>("postgres: out of memory"))};
  auto fail = [&](std::string why) -> errs::Result<std::unique_ptr<Conn>> {
    auto err = errs::Error(std::make_shared<ConnError>("postgres: failed to connect: " + why));
    PQfinish(pc);
    return {nullptr, err};
  };
  if (PQstatus(pc) == CONNECTION_BAD) return fail(trimmed(PQerrorMessage(pc)));
  // The wait is bounded by connect_timeout and by the caller's deadline, and
  // a cancelled context stops it within a slice.
  std::optional<Clock::time_point> until;
  if (int64_t t = effectiveConnectTimeout(pc); t > 0) until = Clock::now() + std::chrono::seconds(t);
  if (auto d = c.Deadline(); d && (!until || *d < *until)) until = *d;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(trimmed(PQerrorMessage(pc)));
    if (c.Done()) {
      PQfinish(pc);
      return {nullptr, c.Err()};
    }
    auto now = Clock::now();
    if (until && now >= *until) {
      // The caller's deadline passed (its timer may not have fired yet).
      if (auto d = c.Deadline(); d && *d <= now && *d == *until) {
        PQfinish(pc);
        return {nullptr, errs::ErrDeadlineExceeded};
      }
      return fail("timeout expired");
    }
    int wait = 100;
    if (until) wait = static_cast<int>(std::min<int64_t>(
                   wait, std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1));
    pollfd pfd{PQsocket(pc), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = pfd.fd >= 0 ? fiber::Poll(pfd.fd, !(pfd.events & POLLIN), std::chrono::milliseconds(wait)) : 1;
    if (n < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (n > 0) st = PQconnectPoll(pc);
  }
  std::unique_ptr<Conn> conn(new Conn(pc));
  // Every session reads and writes wall times in UTC, in ISO form.
  auto [r, err] = conn->Simple("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'");
  if (err) return {nullptr, err};
  return {std::move(conn), {}};
}

errs::Error Conn::connError(std::string_view what) {
  broken_ = true;
  watch_.Reset();
  std::string text = trimmed(PQerrorMessage(c_));
  if (text.empty()) text = std::string(what);
  return errs::Error(std::make_shared<ConnError>("postgres: " + text));
}

errs::Error Conn::check(PGresult* r) {
  if (!r) return connError("no answer from the server");
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return {};
    case PGRES_PIPELINE_ABORTED:
      return errs::Error(std::make_shared<ConnError>("postgres: not run: an earlier statement failed"));
    default:
      break;
  }
  std::string code = field(r, PG_DIAG_SQLSTATE);
  if (code.empty()) {
    std::string text = trimmed(PQresultErrorMessage(r));
    if (text.empty()) text = trimmed(PQerrorMessage(c_));
    return errs::Error(std::make_shared<ConnError>("postgres: " + text));
  }
  auto e = std::make_shared<PgError>();
  e->Severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e->Severity.empty()) e->Severity = field(r, PG_DIAG_SEVERITY);
  e->Code = std::move(code);
  e->Msg = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e->Detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e->Hint = field(r, PG_DIAG_MESSAGE_HINT);
  e->Where = field(r, PG_DIAG_CONTEXT);
  e->Table = field(r, PG_DIAG_TABLE_NAME);
  e->Column = field(r, PG_DIAG_COLUMN_NAME);
  e->Constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  return errs::Error(e);
}

namespace {

// Reads of an answer ahead of parsing at one wake (each takes what libpq's
// buffer has room for, and libpq doubles the room as it fills).
constexpr int kReadAhead = 32;
// How often a wait that may be stopped looks at its stop.
constexpr int kStopSliceMs = 20;

}  // namespace

errs::Error Conn::readItem(PgResultPtr* out) {
  // An item's answer is its result followed by a null; none at all means the
  // connection is gone.
  PGresult* first = next();
  if (!first && stopped_) return errs::ErrCanceled;
  if (!first) return connError("server closed the connection unexpectedly");
  auto res = std::make_shared<PgResult>(first);
  while (PGresult* more = next()) {
    if (PQresultStatus(more) == PGRES_PIPELINE_SYNC) {
      // Out of step with what was sent: the connection cannot be trusted.
      PQclear(more);
      broken_ = true;
      break;
    }
    PQclear(more);
  }
  errs::Error err = check(res->get());
  if (out) *out = std::move(res);
  return err;
}

namespace {

// After a schema change the server refuses a prepared statement's old plan.
bool planInvalidated(const errs::Error& err) {
  auto* pe = err.As<PgError>();
  return pe && pe->Code == "0A000" && pe->Msg.find("cached plan must not change result type") != std::string::npos;
}

}  // namespace

bool Conn::tlsPending() const {
  if (!PQsslInUse(c_)) return false;
  auto* ssl = static_cast<SSL*>(PQsslStruct(c_, "OpenSSL"));
  return ssl && SSL_pending(ssl) > 0;
}

PGresult* Conn::next() {
  // The wait for the server is ours, not libpq's: on a fiber it lets the
  // thread serve others (off a fiber it is a plain poll).
  const int fd = PQsocket(c_);
  bool readable = fd >= 0;
  if (stopped_) return nullptr;
  // A reader that may be stopped looks at its stop between slices of the wait.
  const std::chrono::milliseconds slice(stop_ ? kStopSliceMs : -1);
  while (readable && PQisBusy(c_)) {
    // Over TLS, what is already decrypted leaves nothing on the socket to
    // wake a wait: it is taken first.
    if (!tlsPending()) {
      int rc = fiber::Poll(fd, false, slice, &watch_);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) break;
      if (rc == 0) {
        if (stop_ && stop_()) {
          stopped_ = true;
          return nullptr;
        }
        continue;
      }
    }
    readable = PQconsumeInput(c_);
    if (!readable || !PQisBusy(c_)) continue;  // answered in one piece: the usual case
    // A large answer: what is queued already is read before any of it is
    // parsed. The server then finds its socket drained and writes on instead
    // of sleeping on a full one, and this thread sleeps once per burst, not
    // once per piece the server wrote. Bounded, as libpq's buffer grows to
    // hold what is read ahead and keeps that size.
    int queued = 0;
    for (int k = 0; readable && k < kReadAhead && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0; ++k) {
      readable = PQconsumeInput(c_);
    }
  }
  PGresult* r = PQgetResult(c_);
  if (PQstatus(c_) == CONNECTION_BAD) {
    // libpq has closed the socket: forget it before its number is reused.
    watch_.Reset();
  }
  return r;
}

errs::Error Conn::readSync(bool counted) {
  PGresult* r = next();
  if (!r && stopped_) return errs::ErrCanceled;
  if (!r) return connError("server closed the connection unexpectedly");
  bool ok = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
  PQclear(r);
  if (!ok) {
    broken_ = true;
    return errs::Error(std::make_shared<ConnError>("postgres: pipeline out of step"));
  }
  if (counted) --pending_;
  return {};
}

errs::Error Conn::Settle() {
  if (Bad()) return connError("connection is bad");
  // Each pending sync follows one statement sent without waiting.
  while (pending_ > 0) {
    errs::Error err = readItem(nullptr);
    if (Bad()) return err ? err : connError("connection is bad");
    if (auto serr = readSync()) return serr;
    if (err) {
      // A ROLLBACK refused leaves the session in an unknown state.
      broken_ = true;
      return err;
    }
  }
  return {};
}

bool Conn::Alive() {
  if (Settle()) return false;
  // An idle connection has nothing to read: anything there is almost always
  // the server's goodbye (a FATAL report, then the end of the stream, which
  // may not be read yet), so such a connection is not handed out.
  pollfd pfd{PQsocket(c_), POLLIN, 0};
  if (pfd.fd < 0) return false;
  if (::poll(&pfd, 1, 0) != 0) broken_ = true;
  return !Bad() && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

bool Conn::sendFixed(const char* sql) {
  if (named_) {
    for (const auto& [text, name] : fixed_) {
      if (text == sql) return PQsendQueryPrepared(c_, name.c_str(), 0, nullptr, nullptr, nullptr, 0);
    }
  }
  return PQsendQueryParams(c_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

errs::Error Conn::prepareFixed(const char* begin) {
  if (!named_ || fixed_.size() >= kMaxFixed) return {};
  std::vector<const char*> missing;
  for (const char* sql : {begin, "SELECT 1", "ROLLBACK", "COMMIT"}) {
    bool have = false;
    for (const auto& f : fixed_) have = have || f.first == sql;
    if (!have) missing.push_back(sql);
  }
  if (missing.empty()) return {};
  std::vector<std::string> names;
  for (const char* sql : missing) {
    names.push_back("kb_fixed_" + std::to_string(fixed_.size() + names.size()));
    if (!PQsendPrepare(c_, names.back().c_str(), sql, 0, nullptr)) return connError("send");
  }
  if (!PQpipelineSync(c_)) return connError("send");
  ++pending_;
  errs::Error first;
  for (size_t k = 0; k < missing.size(); ++k) {
    errs::Error err = readItem(nullptr);
    if (Bad()) return err ? err : connError("connection is bad");
    if (!err) fixed_.emplace_back(missing[k], std::move(names[k]));
    if (err && !first) first = err;
  }
  if (auto serr = readSync()) return serr;
  return first;
}

errs::Error Conn::prepare(const TxStart* start, Failed* failed) {
  if (!start) return {};
  errs::Error err = prepareFixed(start->begin);
  if (err && failed) *failed = Failed::Begin;
  return err;
}

errs::Error Conn::sendStart(const TxStart* start) {
  if (!start) return {};
  if (!sendFixed(start->begin)) return connError("send");
  if (start->ping && !sendFixed("SELECT 1")) return connError("send");
  return {};
}

errs::Error Conn::readStart(const TxStart* start, Failed* failed) {
  if (!start) return {};
  errs::Error err = readItem(nullptr);
  if (err && failed) *failed = Failed::Begin;
  if (start->ping && !Bad()) {
    // Read even when aborted: every item sent has its answer.
    errs::Error perr = readItem(nullptr);
    if (perr && !err) {
      err = perr;
      if (failed) *failed = Failed::Ping;
    }
  }
  return err;
}

errs::Result<PgResultPtr> Conn::Exec(const char* sql, const TxStart* start, Failed* failed) {
  lastUsed = Clock::now();
  if (failed) *failed = Failed::None;
  if (auto err = Settle()) return {nullptr, err};
  if (auto err = prepare(start, failed)) return {nullptr, err};
  if (auto err = sendStart(start)) return {nullptr, err};
  if (!sendFixed(sql)) return {nullptr, connError("send")};
  if (!PQpipelineSync(c_)) return {nullptr, connError("send")};
  ++pending_;
  errs::Error first = readStart(start, failed);
  if (Bad()) return {nullptr, first ? first : connError("connection is bad")};
  PgResultPtr res;
  errs::Error err = readItem(&res);
  if (Bad()) return {nullptr, first ? first : err};
  if (auto serr = readSync()) return {nullptr, first ? first : serr};
  if (first) return {nullptr, first};
  if (err) {
    if (failed) *failed = Failed::Statement;
    return {nullptr, err};
  }
  return {res, {}};
}

errs::Error Conn::Send(const char* sql) {
  lastUsed = Clock::now();
  if (auto err = Settle()) return err;
  if (!sendFixed(sql)) return connError("send");
  if (!PQpipelineSync(c_)) return connError("send");
  ++pending_;
  return {};
}

errs::Result<PgResultPtr> Conn::Simple(std::string_view sql) {
  lastUsed = Clock::now();
  if (auto err = Settle()) return {nullptr, err};
  // The simple protocol takes several statements at once, which a pipeline
  // cannot carry: leave pipeline mode for it.
  if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(c_)) return {nullptr, connError("pipeline")};
  std::string text(sql);
  // As PQexec, but waiting through next(): the last result, or the first
  // that is not a success.
  PGresult* last = nullptr;
  if (PQsendQuery(c_, text.c_str())) {
    while (PGresult* r = next()) {
      bool failed = last && PQresultStatus(last) != PGRES_COMMAND_OK && PQresultStatus(last) != PGRES_TUPLES_OK &&
                    PQresultStatus(last) != PGRES_EMPTY_QUERY;
      if (failed) {
        PQclear(r);
      } else {
        PQclear(last);
        last = r;
      }
      if (Bad()) break;
    }
  }
  auto res = std::make_shared<PgResult>(last);
  errs::Error err = check(res->get());
  if (!Bad() && !PQenterPipelineMode(c_)) err = connError("pipeline");
  if (err) return {nullptr, err};
  return {res, {}};
}

void Conn::bind(std::string_view sql, const db::Params& params) {
  values_.resize(params.size());
  types_.resize(params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    values_[k] = params[k].null ? nullptr : params[k].text.c_str();
    types_[k] = params[k].type;
  }
  // The same text may be bound with different types; they are part of the key.
  key_.clear();
  key_.append(sql);
  key_.push_back('\0');
  key_.append(reinterpret_cast<const char*>(types_.data()), types_.size() * sizeof(Oid));
}

errs::Result<PgResultPtr> Conn::Run(std::string_view sql, const db::Params& params, const TxStart* start,
                                    Failed* failed, bool* rollback) {
  lastUsed = Clock::now();
  if (failed) *failed = Failed::None;
  if (auto err = Settle()) return {nullptr, err};
  const int n = static_cast<int>(params.size());
  bind(sql, params);

  if (auto err = prepare(start, failed)) {
    if (rollback) *rollback = false;  // nothing began: nothing to roll back
    return {nullptr, err};
  }
  if (auto err = sendStart(start)) return {nullptr, err};
  auto it = named_ ? stmts_.find(key_) : stmts_.end();
  std::string text;
  std::string name;
  bool preparing = false;
  if (it == stmts_.end()) {
    text.assign(sql);
    if (named_ && stmts_.size() < kMaxCached) {
      // Parse goes out in the same flush as the execution.
      name = "kb_" + std::to_string(++nextStmt_);
      if (!PQsendPrepare(c_, name.c_str(), text.c_str(), n, types_.data())) return {nullptr, connError("send")};
      preparing = true;
    } else if (!PQsendQueryParams(c_, text.c_str(), n, types_.data(), values_.data(), nullptr, nullptr, 0)) {
      return {nullptr, connError("send")};
    }
  }
  const char* stmt = it != stmts_.end() ? it->second.c_str() : name.c_str();
  if ((it != stmts_.end() || preparing) &&
      !PQsendQueryPrepared(c_, stmt, n, values_.data(), nullptr, nullptr, 0)) {
    return {nullptr, connError("send")};
  }
  const bool ending = rollback && *rollback;
  if (ending && !sendFixed("ROLLBACK")) {
    return {nullptr, connError("send")};
  }
  if (!PQpipelineSync(c_)) return {nullptr, connError("send")};
  ++pending_;
  if (ending) *rollback = false;

  errs::Error first = readStart(start, failed);
  if (Bad()) return {nullptr, first ? first : connError("connection is bad")};
  errs::Error prepErr;
  if (preparing) {
    prepErr = readItem(nullptr);
    if (Bad()) return {nullptr, first ? first : prepErr};
    if (!prepErr) {
      metrics::db().StatementPrepared();
      it = stmts_.emplace(key_, std::move(name)).first;
    }
  }
  PgResultPtr res;
  errs::Error err = readItem(&res);
  if (Bad()) return {nullptr, first ? first : prepErr ? prepErr : err};
  if (ending && !first && !prepErr && !err) {
    // The ROLLBACK's answer and the sync stay pending, collected by Settle.
    *rollback = true;
    return {res, {}};
  }
  if (ending) {
    // Skipped by the aborted pipeline: its answer says so.
    PGresult* skipped = next();
    if (!skipped) return {nullptr, first ? first : connError("server closed the connection unexpectedly")};
    PQclear(skipped);
    while (PGresult* more = next()) PQclear(more);
  }
  if (auto serr = readSync()) return {nullptr, first ? first : serr};
  if (first) return {nullptr, first};
  if (prepErr) err = prepErr;
  if (err) {
    if (failed) *failed = Failed::Statement;
    // After a schema change the server refuses the old plan; prepare afresh
    // next time (the old name is left unused).
    if (it != stmts_.end() && planInvalidated(err)) stmts_.erase(it);
    return {nullptr, err};
  }
  return {res, {}};
}

errs::Error Conn::SendRead(std::string_view sql, const db::Params& params, const TxStart& start,
                           SharedRead& read) {
  lastUsed = Clock::now();
  if (Bad()) return connError("connection is bad");
  const int n = static_cast<int>(params.size());
  bind(sql, params);
  if (auto err = sendStart(&start)) return err;
  auto it = named_ ? stmts_.find(key_) : stmts_.end();
  bool sent;
  if (it != stmts_.end()) {
    read.name = it->second;
    sent = PQsendQueryPrepared(c_, it->second.c_str(), n, values_.data(), nullptr, nullptr, 0);
  } else if (named_ && !preparing_.count(key_) && stmts_.size() + preparing_.size() < kMaxCached) {
    read.preparing = true;
    read.key = key_;
    read.name = "kb_" + std::to_string(++nextStmt_);
    std::string text(sql);
    sent = PQsendPrepare(c_, read.name.c_str(), text.c_str(), n, types_.data()) &&
           PQsendQueryPrepared(c_, read.name.c_str(), n, values_.data(), nullptr, nullptr, 0);
    if (sent) preparing_.insert(key_);
  } else {
    // Its Parse is still on the way for another read (or the cache is full).
    std::string text(sql);
    sent = PQsendQueryParams(c_, text.c_str(), n, types_.data(), values_.data(), nullptr, nullptr, 0);
  }
  if (!sent || !PQpipelineSync(c_) || !sendFixed("ROLLBACK") || !PQpipelineSync(c_)) return connError("send");
  return {};
}

errs::Result<PgResultPtr> Conn::ReadRead(const TxStart& start, SharedRead& read, Failed* failed) {
  if (failed) *failed = Failed::None;
  errs::Error first = readStart(&start, failed);
  auto lost = [&](errs::Error err) -> errs::Result<PgResultPtr> {
    if (read.preparing) preparing_.erase(read.key);
    read.preparing = false;
    if (!err) err = stopped_ ? errs::ErrCanceled : connError("connection is bad");
    return {nullptr, err};
  };
  if (Bad() || stopped_) return lost(first);
  errs::Error prepErr;
  if (read.preparing) {
    prepErr = readItem(nullptr);
    if (Bad() || stopped_) return lost(first ? first : prepErr);
    preparing_.erase(read.key);
    read.preparing = false;
    if (!prepErr) {
      metrics::db().StatementPrepared();
      stmts_.emplace(read.key, read.name);
    }
  }
  PgResultPtr res;
  errs::Error err = readItem(&res);
  if (Bad() || stopped_) return lost(first ? first : prepErr ? prepErr : err);
  if (auto serr = readSync(false)) return lost(first ? first : serr);
  --read.syncsLeft;
  // The ROLLBACK runs whatever failed before it (a failure leaves the
  // transaction aborted, not ended, at the sync).
  errs::Error rerr = readItem(nullptr);
  if (Bad() || stopped_) return lost(first ? first : prepErr ? prepErr : err ? err : rerr);
  if (auto serr = readSync(false)) return lost(first ? first : serr);
  --read.syncsLeft;
  // A ROLLBACK refused leaves the session in an unknown state.
  if (rerr) broken_ = true;
  if (first) return {nullptr, first};
  if (prepErr) err = prepErr;
  if (err) {
    if (failed) *failed = Failed::Statement;
    if (!read.name.empty() && planInvalidated(err)) {
      for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
        if (it->second == read.name) {
          stmts_.erase(it);
          break;
        }
      }
    }
    return {nullptr, err};
  }
  return {res, {}};
}

errs::Error Conn::SkipRead(SharedRead& read) {
  if (read.preparing) preparing_.erase(read.key);
  read.preparing = false;
  // Items end with a null; two in a row mean nothing more was sent.
  int nulls = 0;
  while (read.syncsLeft > 0) {
    PGresult* r = next();
    if (!r) {
      if (stopped_) return errs::ErrCanceled;
      if (Bad() || ++nulls > 1) {
        broken_ = true;
        return connError("pipeline out of step");
      }
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) --read.syncsLeft;
    PQclear(r);
  }
  return {};
}

void Conn::SetStop(std::function<bool()> stop) {
  stop_ = std::move(stop);
  stopped_ = false;
}

void Conn::Cancel() {
  if (!cancel_) return;
  char buf[256];
  PQcancel(cancel_, buf, sizeof buf);
}

}  // namespace postgres
