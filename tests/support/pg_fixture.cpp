/*
 * Gives each test suite a PostgreSQL database of its own and the helpers to work in it.
 * SetUpTestSuite puts a TempDatabase into one process-wide slot, the tests reach it through
 * Database() and DSN(), and TearDownTestSuite empties the slot, which drops the database. SQL
 * helpers go through run, which opens a fresh connection per call, so session state such as SET or
 * an open transaction does not carry over from one call to the next.
 */
#include "tests/support/pg_fixture.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

#include "database/postgres/postgres.hpp"
#include "migrations/migrations.hpp"

namespace testsupport {

namespace {

// A connection of its own, closed on every way out.
struct conn {
  PGconn* c;
  explicit conn(const std::string& dsn) : c(PQconnectdb(dsn.c_str())) {}
  ~conn() { PQfinish(c); }
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c); }
};

// Returns the error text, with empty meaning success. PQexec yields the result of the last
// statement it ran, so with several statements scalar comes from that one; it is left untouched
// when there is no row.
std::string run(const std::string& dsn, std::string_view sql, std::string* scalar) {
  conn cn(dsn);
  if (!cn.ok()) return "connect: " + cn.error();
  PGresult* r = PQexec(cn.c, std::string(sql).c_str());
  std::string err;
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    err = PQresultErrorMessage(r);
    // A failure without a message must still be non-empty, or callers would take it for success.
    if (err.empty()) err = "failed";
  } else if (scalar && PQntuples(r) > 0 && PQnfields(r) > 0) {
    *scalar = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  return err;
}

// Quotes for a libpq connection string, not for SQL: quotes and backslashes get a backslash, so
// a'b becomes 'a\'b'.
std::string quoteValue(const std::string& v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "'";
}

std::unique_ptr<TempDatabase>& suiteDatabase() {
  static std::unique_ptr<TempDatabase> d;
  return d;
}

}  // namespace

std::string ServerDSN() {
  const char* v = std::getenv("KB_TEST_DSN");
  return v ? v : "";
}

// Parsing first lets both forms of connection string come out as key/value pairs. For example,
// host=h dbname=a with dbname b gives host='h' dbname='b'. Options without a value are left out,
// so libpq applies its own defaults when connecting. Throws if dsn does not parse.
std::string WithDatabase(const std::string& dsn, const std::string& dbname) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &errmsg);
  if (!opts) {
    std::string e = errmsg ? errmsg : "bad connection string";
    PQfreemem(errmsg);
    throw std::runtime_error(e);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    std::string key = o->keyword;
    if (key == "dbname") continue;
    if (!o->val) continue;
    out += key + "=" + quoteValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quoteValue(dbname);
}

// Process id, counter and random number keep names apart between parallel runs and within one. The
// name enters the SQL unquoted, where PostgreSQL folds it to lower case, while the DSN keeps it as
// written, so prefix must be a plain lower-case identifier. Throws if the server is unset or
// refuses the database.
TempDatabase::TempDatabase(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  name_ = std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  std::string server = ServerDSN();
  if (server.empty()) throw std::runtime_error("KB_TEST_DSN is not set");
  if (auto err = run(server, "CREATE DATABASE " + name_, nullptr); !err.empty()) {
    throw std::runtime_error("CREATE DATABASE " + name_ + ": " + err);
  }
  dsn_ = WithDatabase(server, name_);
}

TempDatabase::~TempDatabase() { (void)run(ServerDSN(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", nullptr); }

std::string TempDatabase::Exec(std::string_view sql) const { return run(dsn_, sql, nullptr); }

std::string TempDatabase::Scalar(std::string_view sql) const {
  std::string v;
  // Throws where Exec returns the error, because here the returned string is the value itself and
  // could not be told from a message.
  if (auto err = run(dsn_, sql, &v); !err.empty()) throw std::runtime_error(err);
  return v;
}

// ALTER DATABASE only affects sessions that start later, so the running ones are ended after it
// succeeds. The value is placed between quotes as it stands and must not contain a single quote:
// work_mem and 64kB give SET work_mem = '64kB'.
std::string TempDatabase::SetForSessions(std::string_view name, std::string_view value) const {
  std::string sql = "ALTER DATABASE " + name_ + (value.empty() ? " RESET " + std::string(name)
                                                                : " SET " + std::string(name) + " = '" +
                                                                      std::string(value) + "'");
  if (auto err = Exec(sql); !err.empty()) return err;
  // The session that runs this ends too: its error is the expected one.
  (void)Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()");
  return "";
}

std::string MigrationsPath() {
  const char* src = std::getenv("KB_SOURCE_DIR");
  return std::string(src && *src ? src : KB_SOURCE_DIR_DEFAULT) + "/migrations";
}

config::DBConfig DBConfigFor(const std::string& dsn) {
  config::DBConfig c;
  c.Type = "pgdirect";
  c.Connect = dsn;
  // Through a transaction pooler the tests run with unnamed statements.
  if (const char* v = std::getenv("KB_TEST_NAMED_STATEMENTS"); v && std::string_view(v) == "false") {
    c.NamedStatements = false;
  }
  return c;
}

bool ThroughPooler() {
  const char* v = std::getenv("KB_TEST_POOLER");
  return v && *v;
}

// Migrates through the same pgdirect driver the tests use, with a logger of its own, and closes
// that DB before handing back the error.
errs::Error ApplyMigrations(const std::string& dsn) {
  auto quiet = logs::NewCaptured(logs::ERROR);
  auto database = postgres::NewPgdirect(DBConfigFor(dsn), quiet.logs);
  config::MigrationsConfig mc;
  mc.Path = MigrationsPath();
  auto runner = migrations::newMigrations(database, mc, quiet.logs);
  auto [n, err] = runner->Apply(ctx::New(ctx::Context::Background()));
  (void)n;
  (void)database->Close();
  return err;
}

void PgTest::SetUpTestSuite() {
  // With no server the slot stays empty, and SetUp then fails each test before it can dereference
  // it.
  if (ServerDSN().empty()) return;
  suiteDatabase() = std::make_unique<TempDatabase>();
}

void PgTest::TearDownTestSuite() { suiteDatabase().reset(); }

void PgTest::SetUp() {
  // Without a server these tests cannot run; failing says so louder than a skip.
  if (!suiteDatabase()) GTEST_FAIL() << "KB_TEST_DSN is not set: these tests need PostgreSQL (run scripts/test)";
}

TempDatabase& PgTest::Database() { return *suiteDatabase(); }

db::DBPtr PgTest::NewDB(const config::DBConfig& config, std::shared_ptr<logs::Logs> logs) {
  if (!logs) logs = logs::NewCaptured(logs::ERROR).logs;
  // The DB holds its logger by reference: keep every registry for the process.
  static std::mutex mu;
  static std::vector<std::shared_ptr<logs::Logs>> kept;
  {
    std::lock_guard lock(mu);
    kept.push_back(logs);
  }
  return postgres::NewPgdirect(config, logs);
}

void SchemaPgTest::SetUpTestSuite() {
  // Static suite hooks hide the base's instead of overriding them, so the database has to be
  // created by an explicit call before it can be migrated.
  PgTest::SetUpTestSuite();
  if (!suiteDatabase()) return;
  auto err = ApplyMigrations(DSN());
  ASSERT_FALSE(err) << err.Message();
}

void SchemaPgTest::SetUp() {
  PgTest::SetUp();
  // A fatal failure in the base SetUp returns only from that function. Without this check
  // Database() would dereference the empty slot.
  if (IsSkipped() || HasFatalFailure()) return;
  // The schema is kept for the whole suite; only rows and sequences are reset, so a test can rely
  // on the ids its first inserts get.
  ASSERT_EQ(Database().Exec("TRUNCATE articles, attachments, quick_replies;"
                            "ALTER SEQUENCE articles_id_seq RESTART;"
                            "ALTER SEQUENCE quick_replies_id_seq RESTART"),
            "");
}

bool Eventually(const std::function<bool()>& pred, std::chrono::steady_clock::duration timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so pred is tried at least once even with a zero timeout, and
  // a condition met during the final sleep still counts.
  return pred();
}

}  // namespace testsupport
