#include "database/postgres/pq.hpp"

#include <charconv>
#include <cstring>
#include <vector>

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
  PQfinish(c_);
}

errs::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& dsn) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (!c) return {nullptr, errs::Error(std::make_shared<ConnError>("postgres: out of memory"))};
  if (PQstatus(c) != CONNECTION_OK) {
    auto err = errs::Error(std::make_shared<ConnError>("postgres: failed to connect: " + trimmed(PQerrorMessage(c))));
    PQfinish(c);
    return {nullptr, err};
  }
  std::unique_ptr<Conn> conn(new Conn(c));
  // Every session reads and writes wall times in UTC, in ISO form.
  auto [r, err] = conn->Simple("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'");
  if (err) return {nullptr, err};
  return {std::move(conn), {}};
}

errs::Error Conn::check(PGresult* r) {
  if (!r) return errs::Error(std::make_shared<ConnError>("postgres: " + trimmed(PQerrorMessage(c_))));
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return {};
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

errs::Result<PgResultPtr> Conn::Simple(std::string_view sql) {
  lastUsed = Clock::now();
  std::string text(sql);
  auto res = std::make_shared<PgResult>(PQexec(c_, text.c_str()));
  if (auto err = check(res->get())) return {nullptr, err};
  return {res, {}};
}

errs::Result<PgResultPtr> Conn::Run(std::string_view sql, const db::Params& params) {
  lastUsed = Clock::now();
  const int n = static_cast<int>(params.size());
  std::vector<const char*> values(params.size());
  std::vector<Oid> types(params.size());
  for (size_t k = 0; k < params.size(); ++k) {
    values[k] = params[k].null ? nullptr : params[k].text.c_str();
    types[k] = params[k].type;
  }

  // The same text may be bound with different types; they are part of the key.
  std::string key;
  key.reserve(sql.size() + 1 + types.size() * sizeof(Oid));
  key.append(sql);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));

  auto it = stmts_.find(key);
  if (it == stmts_.end()) {
    if (stmts_.size() >= kMaxCached) {
      std::string text(sql);
      auto res = std::make_shared<PgResult>(
          PQexecParams(c_, text.c_str(), n, types.data(), values.data(), nullptr, nullptr, 0));
      if (auto err = check(res->get())) return {nullptr, err};
      return {res, {}};
    }
    std::string name = "kb_" + std::to_string(++nextStmt_);
    std::string text(sql);
    PgResult prep(PQprepare(c_, name.c_str(), text.c_str(), n, types.data()));
    if (auto err = check(prep.get())) return {nullptr, err};
    metrics::db().StatementPrepared();
    it = stmts_.emplace(std::move(key), std::move(name)).first;
  }
  auto res = std::make_shared<PgResult>(PQexecPrepared(c_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0));
  if (auto err = check(res->get())) {
    // After a schema change the server refuses the old plan; prepare afresh
    // next time (the old name is left unused).
    auto* pe = err.As<PgError>();
    if (pe && pe->Code == "0A000" && pe->Msg.find("cached plan must not change result type") != std::string::npos) {
      stmts_.erase(it);
    }
    return {nullptr, err};
  }
  return {res, {}};
}

void Conn::Cancel() {
  if (!cancel_) return;
  char buf[256];
  PQcancel(cancel_, buf, sizeof buf);
}

}  // namespace postgres
