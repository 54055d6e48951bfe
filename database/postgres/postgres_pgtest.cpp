/*
 * Runs the PostgreSQL layer against a real server and judges it from three sides: the errors and
 * faults that come out, the captured log lines, and the fixture's own connection, Database(),
 * which sets up tables and looks at them directly. The server tests open a DB of their own, and so
 * a pool of their own, through the fixture's open(). Server errors are made on demand with
 * raise(), and faults are collected with FaultOf. The last test needs no server and checks how
 * construction fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/database.hpp"
#include "database/postgres/postgres.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

using namespace std::chrono_literals;

// jsonb values compare by content, not by spacing.
std::string jsonNormal(const std::string& s) {
  // Drops spaces inside string values too, and key order still counts. That is enough for the
  // values used here: {"a": [1, 2]} and {"a":[1,2]} both become the second form.
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The code is pasted into the SQL text unescaped, so it has to be a plain SQLSTATE. The message is
// the fixed word boom, which the tests look for in errors and log lines.
std::string raise(std::string_view code) {
  return "DO $$ BEGIN RAISE EXCEPTION 'boom' USING ERRCODE = '" + std::string(code) + "'; END $$";
}

// Gives each test a DB together with its captured log. Nothing is shared between two open() calls,
// so the statistics and log lines a test reads come from its own DB.
class PostgresPgTest : public testsupport::PgTest {
 protected:
  // The order of the members matters: DB holds its log by reference, and db, declared last, is
  // destroyed before the captured log.
  struct opened {
    logs::Captured cap;
    std::shared_ptr<DB> db;
  };
  static opened open(config::DBConfig cfg) {
    // Level 0 lets the TRACE lines through, which StatementOperations searches for.
    opened o{logs::NewCaptured(logs::Level(0)), nullptr};
    // The cast gives null if the constructor returned another kind of DB, so a wrong type shows up
    // at the first use in a test.
    o.db = std::dynamic_pointer_cast<DB>(NewPgdirect(cfg, o.cap.logs));
    return o;
  }
  static opened open() { return open(testsupport::DBConfigFor(DSN())); }
  static ctx::Context bg() { return ctx::New(ctx::Context::Background()); }
};

// Argument for the template check in StatementOperations. On is true, so the conditional part of
// the template is rendered; it has no field called Missing, which the broken template asks for.
struct F {
  bool On = true;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"On"}, self.On);
  }
};

// One field for each kind of value the layer converts, with the plain, optional and list forms
// side by side. Fields ties each member to its column name, which serves both the :name parameters
// of the insert and the columns of a SELECT.
struct Kinds {
  int64_t Id = 0;
  int32_t I4 = 0;
  int16_t I2 = 0;
  // PostgreSQL has no one-byte integer, so this goes into an integer column and has to be narrowed
  // again when read.
  int8_t Level = 0;
  bool B = false;
  std::string T;
  std::optional<int64_t> OI;
  std::optional<std::vector<int64_t>> Ids;
  std::vector<int64_t> Plain;
  fields::Timestamp Ts;
  std::optional<fields::Timestamp> OTs;
  fields::Bytes Js;
  std::optional<std::string> OT;
  std::vector<Kinds> Nested;  // no column form: ignored both ways

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v(fields::Info{"Id", "", "id"}, self.Id);
    v(fields::Info{"I4", "", "i4"}, self.I4);
    v(fields::Info{"I2", "", "i2"}, self.I2);
    v(fields::Info{"Level", "", "lvl"}, self.Level);
    v(fields::Info{"B", "", "b"}, self.B);
    v(fields::Info{"T", "", "t"}, self.T);
    v(fields::Info{"OI", "", "oi"}, self.OI);
    v(fields::Info{"Ids", "", "ids"}, self.Ids);
    v(fields::Info{"Plain", "", "plain"}, self.Plain);
    v(fields::Info{"Ts", "", "ts"}, self.Ts);
    v(fields::Info{"OTs", "", "ots"}, self.OTs);
    v(fields::Info{"Js", "", "js"}, self.Js);
    v(fields::Info{"OT", "", "ot"}, self.OT);
    v(fields::Info{"Nested", "", ""}, self.Nested);
  }
  // Js is left out because the server rewrites the spacing of jsonb, so an exact comparison could
  // fail on equal content; the test compares it through jsonNormal. A new column field has to be
  // added here too, or its round trip goes unchecked.
  friend bool operator==(const Kinds& a, const Kinds& b) {
    return a.Id == b.Id && a.I4 == b.I4 && a.I2 == b.I2 && a.Level == b.Level && a.B == b.B && a.T == b.T &&
           a.OI == b.OI && a.Ids == b.Ids && a.Plain == b.Plain && a.Ts == b.Ts && a.OTs == b.OTs && a.OT == b.OT;
  }
};

// Writes two rows, one with a value in every field and one mostly NULL or empty, reads them back
// into structs, and then reads the server's text forms. The second look is needed because a
// mistake made the same way in writing and reading would cancel out in the first.
TEST_F(PostgresPgTest, EveryTypeSurvivesTheRoundTrip) {
  ASSERT_EQ(Database().Exec("CREATE TABLE kinds (id bigint primary key, i4 integer, i2 smallint, lvl integer, "
                            "b boolean, t text, oi bigint, ids bigint[], plain bigint[], ts timestamp, "
                            "ots timestamp, js jsonb, ot text, bin bytea)"),
            "");
  auto o = open();
  Kinds full;
  full.Id = 1;
  // The numbers sit at or near the ends of their types: this one is one above the smallest int32,
  // -128 is the smallest int8, and 3000000000 in Ids does not fit in 32 bits.
  full.I4 = -2147483647;
  full.I2 = 32000;
  full.Level = -128;
  full.B = true;
  // Quotes, a backslash and non-ASCII letters would be damaged by any missing or doubled escaping.
  full.T = "it's \"quoted\" \\ ünïcode";
  full.OI = -9223372036854775807LL;
  full.Ids = std::vector<int64_t>{1, -2, 3000000000};
  full.Plain = {7};
  full.Ts = fields::Timestamp{fields::Timestamp::TimePoint(std::chrono::microseconds(1709622489123456))};
  // One millisecond before the epoch, 1969-12-31 23:59:59.999, so the count is negative and has a
  // fractional second. Rounding towards zero would move it into 1970.
  full.OTs = fields::Timestamp::FromUnixMilli(-1);
  full.Js = R"({"a": [1, 2]})";
  // An empty string has to stay apart from NULL, which is what the other row stores in this
  // column.
  full.OT = "";
  Kinds empty;  // NULLs and empty lists
  empty.Id = 2;
  // A list that is present but empty is stored as {} and not as NULL; the text form of the second
  // row is checked for this below.
  empty.Ids = std::vector<int64_t>{};
  empty.Js = "{}";

  const char* insert =
      "INSERT INTO kinds (id, i4, i2, lvl, b, t, oi, ids, plain, ts, ots, js, ot) VALUES "
      "(:id, :i4, :i2, :lvl, :b, :t, :oi, :ids, :plain, :ts, :ots, :js, :ot)";
  ASSERT_FALSE(o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
    for (const auto* k : {&full, &empty}) {
      auto [n, err] = tx.ExecNamed(bg(), insert, *k);
      if (err) return err;
      EXPECT_EQ(n, 1);
    }
    // Only row 1 gets a bin value, so the column is NULL in row 2. The doubled backslash reaches
    // the server as \x00ff41, the three bytes 00, ff and 41.
    return tx.Exec(bg(), "UPDATE kinds SET bin = '\\x00ff41'::bytea WHERE id = $1", int64_t{1}).err;
  }));

  auto [tx, err] = o.db->Read(bg());
  ASSERT_FALSE(err) << err.Message();
  for (const auto* want : {&full, &empty}) {
    Kinds got;
    // Both optionals are filled beforehand, so for the second row the read has to clear them on
    // NULL. A read that merely skipped NULL columns would leave these values behind and fail the
    // comparison.
    got.OTs = fields::Timestamp{};
    got.OT = "stale";
    // The result also carries bin and unmatched, which have no field in Kinds; such columns must
    // be passed over without an error.
    ASSERT_FALSE(tx->Get(bg(), got, "SELECT *, 'extra' AS unmatched FROM kinds WHERE id = $1", want->Id));
    EXPECT_TRUE(got == *want) << want->Id;
    EXPECT_EQ(jsonNormal(got.Js), jsonNormal(want->Js));
  }
  // The stored text forms, as the server sees them.
  std::string ids, ts, js, bin;
  auto [rows, qerr] = tx->Query(bg(), "SELECT ids::text, ts::text, js::text, bin FROM kinds ORDER BY id");
  ASSERT_FALSE(qerr);
  ASSERT_TRUE(rows.Next());
  ASSERT_FALSE(rows.ScanValues(ids, ts, js, bin));
  EXPECT_EQ(ids, "{1,-2,3000000000}");
  // The microsecond count above, 1709622489123456, read as UTC: a shift by a time zone or a loss
  // of digits would show here.
  EXPECT_EQ(ts, "2024-03-05 07:08:09.123456");
  EXPECT_EQ(js, R"({"a": [1, 2]})");
  // The literal is split because the A would otherwise be read as another hex digit of \xff. The
  // length is given because the first byte is a NUL, which would end a plain C string at once.
  EXPECT_EQ(bin, std::string("\0\xff" "A", 3));
  ASSERT_TRUE(rows.Next());
  std::optional<std::string> nullIds;
  std::string s2, s3;
  // Optional because bin was never set for this row.
  std::optional<std::string> b2;
  ASSERT_FALSE(rows.ScanValues(nullIds, s2, s3, b2));
  EXPECT_EQ(nullIds, "{}");
  EXPECT_FALSE(rows.Next());
  ASSERT_FALSE(rows.Close());

  // The session runs in UTC: now() is the current instant read as a UTC wall time.
  fields::Timestamp now;
  ASSERT_FALSE(tx->Get(bg(), now, "SELECT now()::timestamp"));
  EXPECT_LT(std::chrono::abs(now.t - fields::Timestamp::Now().t), 5s);
  ASSERT_FALSE(tx->Rollback());
}

// Feeds maybePanic one error of each sort and checks which of three ways it takes: returned as it
// is, turned into ErrCanceled, or raised as a fault. The second part checks that the statement
// calls of a transaction go the same way.
TEST_F(PostgresPgTest, ErrorSorting) {
  auto o = open();
  auto& drv = o.db->drv();
  // Errors straight from the server, taken through the client transaction (unsorted).
  auto serverError = [&](std::string_view code) {
    errs::Error got;
    // The callback keeps the error and returns success, so Readf neither sorts nor reports it.
    // Each code gets a transaction of its own, since an error leaves the current one aborted on
    // the server.
    EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
      got = tx.Delegate().value->Exec(bg(), raise(code)).err;
      return {};
    }));
    return got;
  };
  enum Class { Returned, Canceled, Fault };
  struct Case {
    std::string name;
    errs::Error err;
    Class want;
  };
  auto pg40001 = serverError("40001");
  std::vector<Case> cases = {
      {"40001", pg40001, Returned},
      {"40000", serverError("40000"), Returned},
      {"40002", serverError("40002"), Returned},
      {"40P01", serverError("40P01"), Returned},
      {"23505", serverError("23505"), Returned},
      {"57014", serverError("57014"), Canceled},
      {"23503", serverError("23503"), Fault},
      {"42P01", serverError("42P01"), Fault},
      {"P0001", serverError("P0001"), Fault},
      {"wrapped 40001", errs::Wrap(pg40001, "in a callback"), Returned},
      {"no rows", errs::ErrNoRows, Returned},
      {"tx done", errs::ErrTxDone, Returned},
      {"canceled", errs::ErrCanceled, Returned},
      {"deadline", errs::ErrDeadlineExceeded, Canceled},
      {"quick replies", errs::New("relation \"quick_reply_folders\" does not exist"), Returned},
      {"rollback", errs::New("commit unexpectedly resulted in rollback"), Returned},
      {"wrapped no rows", errs::Wrap(errs::ErrNoRows, "x"), Fault},  // only the error itself
      {"other", errs::New("something else"), Fault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table: if the server had raised nothing, the checks below would run on an empty
    // error.
    ASSERT_TRUE(c.err);
    errs::Error got;
    auto fault = testsupport::FaultOf([&] { got = drv.maybePanic(c.err); });
    EXPECT_EQ(c.want == Fault, static_cast<bool>(fault));
    // In a fault the assignment to got never happens, so got stays empty and differs from c.err,
    // just as a converted error does.
    EXPECT_EQ(c.want == Returned, got == c.err);
    // ErrCanceled itself is expected back unchanged, so got equals it although the case is listed
    // as Returned; the check below would wrongly fail.
    if (c.err != errs::ErrCanceled) {
      EXPECT_EQ(c.want == Canceled, got == errs::ErrCanceled);
    }
    if (c.want == Fault) {
      // The fault carries the original error, so whoever catches it can still read its SQLSTATE.
      EXPECT_EQ(fault, c.err);
    }
  }
  // No error stays no error, so the result of a call can be passed through without a test first.
  EXPECT_FALSE(drv.maybePanic({}));
  EXPECT_EQ(errs::AsAny<PgError>(pg40001)->Code, "40001");
  EXPECT_EQ(errs::AsAny<PgError>(pg40001)->Msg, "boom");

  // The statement operations sort their errors the same way.
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
    EXPECT_EQ(SQLState(tx.Exec(bg(), raise("40001")).err), "40001");
    return {};
  }));
  // A misspelt statement is an error no caller handles, so it leaves Readf as a fault and not as a
  // returned error.
  auto fault = testsupport::FaultOf([&] {
    (void)o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error { return tx.Exec(bg(), "SELEC 1").err; });
  });
  EXPECT_EQ(SQLState(fault), "42601");
  EXPECT_EQ(o.db->Stats().InUse, 0);  // the faulted transaction was rolled back
}

// Goes through the calls of a transaction in turn: positional and named parameters, one row or
// many, templates and tracing. It also fixes which failures are returned and which become faults.
TEST_F(PostgresPgTest, StatementOperations) {
  auto o = open();
  ASSERT_EQ(Database().Exec("CREATE TABLE items (id bigint primary key, name text)"), "");
  ASSERT_FALSE(o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
    auto [n, err] = tx.Exec(bg(), "INSERT INTO items VALUES ($1, $2), ($3, $4)", 1, "a", 2, "b");
    EXPECT_EQ(n, 2);
    if (err) return err;
    db::NamedArgs args{{"id", db::Arg(3)}, {"name", db::Arg("it's")}};
    return tx.ExecNamed(bg(), "INSERT INTO items VALUES (:id, :name)", args).err;
  }));

  auto [tx, err] = o.db->Read(bg());
  ASSERT_FALSE(err);
  std::string name;
  // Get needs a row and reports ErrNoRows without one. For Select below, an empty result is a
  // normal outcome and gives no error.
  EXPECT_EQ(tx->Get(bg(), name, "SELECT name FROM items WHERE id = $1", 99), errs::ErrNoRows);
  // Starts with an element so that the check shows Select replacing the old content even when no
  // row comes back.
  std::vector<int64_t> none{5};
  EXPECT_FALSE(tx->Select(bg(), none, "SELECT id FROM items WHERE id > $1", 99));
  EXPECT_TRUE(none.empty());
  // Pointer elements make Select create a value for each row; reading the third one back shows
  // they were filled.
  std::vector<std::shared_ptr<int64_t>> ids;
  ASSERT_FALSE(tx->Select(bg(), ids, "SELECT id FROM items ORDER BY id"));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(*ids[2], 3);
  ASSERT_FALSE(tx->GetNamed(bg(), name, "SELECT name FROM items WHERE id = :id", db::NamedArgs{{"id", db::Arg(3)}}));
  EXPECT_EQ(name, "it's");
  // A name the argument lacks fails the call; as a database-layer error it is a fault.
  EXPECT_TRUE(testsupport::FaultOf([&] { (void)tx->GetNamed(bg(), name, "SELECT :nope", db::NamedArgs{}); }));
  // So is a row that does not fit its destination.
  EXPECT_TRUE(testsupport::FaultOf([&] { (void)tx->Get(bg(), name, "SELECT id, name FROM items LIMIT 1"); }));

  // Templates through the transaction; a broken one is a fault.
  EXPECT_EQ(tx->Sql("SELECT 1{{- if .On }} + 1{{- end }}", F{}), "SELECT 1 + 1");
  EXPECT_TRUE(testsupport::FaultOf([&] { (void)tx->Sql("{{ .Missing }}", F{}); }));
  ASSERT_FALSE(tx->Rollback());

  // Every statement is written at TRACE, the text as the whole message.
  EXPECT_FALSE(o.cap.writer->Grep("\tTRACE\tpostgres:pgdirect\tSELECT name FROM items WHERE id = $1\t").empty());
  // No call in this test runs a bare SELECT 1, and the tab after it rules out the rendered SELECT
  // 1 + 1. The line therefore shows that statements issued by the layer itself are traced too.
  EXPECT_FALSE(o.cap.writer->Grep("\tTRACE\tpostgres:pgdirect\tSELECT 1\t").empty());
}

// Changes a table under a statement that may already be prepared on the only connection. One
// failure is accepted, but it must not stick to the connection.
TEST_F(PostgresPgTest, PreparedStatementsSurviveSchemaChanges) {
  auto cfg = testsupport::DBConfigFor(DSN());
  cfg.MaxOpen = 1;  // one connection, so its statement cache is the one in use
  auto o = open(cfg);
  ASSERT_EQ(Database().Exec("CREATE TABLE shape (a int); INSERT INTO shape VALUES (1)"), "");
  // Reads into a list of single numbers, so it works only while the table has exactly one column.
  auto read = [&] {
    return o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
      std::vector<int64_t> a;
      return tx.Select(bg(), a, "SELECT * FROM shape");
    });
  };
  ASSERT_FALSE(read());
  ASSERT_EQ(Database().Exec("ALTER TABLE shape ADD COLUMN b int"), "");
  // The old plan is refused once; the next transaction prepares again.
  errs::Error first;
  auto fault = testsupport::FaultOf([&] { first = read(); });
  // Either form of failure will do: first is set when read() returns an error, fault when it does
  // not return at all.
  EXPECT_TRUE(first || fault);
  // With b still there, even a freshly prepared statement would give two columns and not fit the
  // list. Dropping it leaves a stale statement as the thing that could still break the read.
  ASSERT_EQ(Database().Exec("ALTER TABLE shape DROP COLUMN b"), "");
  EXPECT_FALSE(testsupport::FaultOf([&] { EXPECT_FALSE(read()); }));
}

// Checks how often Write runs its callback after a conflict, what it logs on the way and what it
// returns in the end. Then come the cases without a retry: an ordinary error, and
// WriteSerializable with its single attempt.
TEST_F(PostgresPgTest, SerializationRetries) {
  for (int64_t retryMax : {0, 5}) {
    SCOPED_TRACE(retryMax);
    auto cfg = testsupport::DBConfigFor(DSN());
    cfg.RetryMax = retryMax;
    // Keeps the waits between attempts short.
    cfg.RetryMillis = 5;
    auto o = open(cfg);
    int runs = 0;
    auto err = o.db->Write(
        bg(),
        [&](db::Tx& tx) -> errs::Error {
          ++runs;
          return tx.Exec(bg(), raise("40001")).err;
        },
        "tests.alwaysConflicts");
    // The first run is not a retry: a RetryMax of 0 gives one run, and 5 gives six runs with five
    // DEBUG lines between them and attempts=6 in the final error.
    EXPECT_EQ(runs, retryMax + 1);
    EXPECT_EQ(err.Message(), strs::Format("Serialization error, attempts=%d, func=tests.alwaysConflicts, "
                                          "err=ERROR: boom (SQLSTATE 40001)",
                                          retryMax + 1));
    auto debug = o.cap.writer->Grep("\tDEBUG\tpostgres:pgdirect\tSerialization error, retrying in ");
    ASSERT_EQ(debug.size(), static_cast<size_t>(retryMax));
    for (int64_t k = 0; k < retryMax; ++k) {
      EXPECT_NE(debug[k].find(strs::Format("attempt=%d, maxRetries=%d, func=tests.alwaysConflicts", k + 1, retryMax)),
                std::string::npos)
          << debug[k];
    }
    // Giving up is logged once, with the same text the caller receives.
    EXPECT_EQ(o.cap.writer->Grep("\tERROR\tpostgres:pgdirect\t" + err.Message()).size(), 1u);
  }

  auto cfg = testsupport::DBConfigFor(DSN());
  cfg.RetryMillis = 0;  // an empty range waits nothing
  auto o = open(cfg);
  // A unique violation is retried like a serialization failure.
  int runs = 0;
  EXPECT_FALSE(o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
    // Runs 1 and 2 raise the violation and run 3 succeeds, so Write returns no error after two
    // retries.
    return ++runs < 3 ? tx.Exec(bg(), raise("23505")).err : errs::Error{};
  }));
  EXPECT_EQ(runs, 3);
  // The default name is the callback's type.
  EXPECT_FALSE(o.cap.writer->Grep("func=postgres::").empty());

  // An ordinary error runs once, comes back unchanged, and the rollback hooks run.
  auto plain = errs::New("plain");
  runs = 0;
  int rolledBack = 0;
  EXPECT_EQ(o.db->Write(bg(),
                        [&](db::Tx& tx) -> errs::Error {
                          ++runs;
                          tx.OnRollback([&] { ++rolledBack; return errs::Error{}; });
                          return plain;
                        }),
            plain);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(rolledBack, 1);

  // One attempt: the conflict is reported, not hidden, and nothing is stored.
  ASSERT_EQ(Database().Exec("CREATE TABLE once (v int)"), "");
  runs = 0;
  auto err = o.db->WriteSerializable(bg(), [&](db::Tx& tx) -> errs::Error {
    ++runs;
    if (auto e = tx.Exec(bg(), "INSERT INTO once VALUES (1)").err) return e;
    return tx.Exec(bg(), raise("40001")).err;
  });
  EXPECT_EQ(runs, 1);
  // The server's error comes back with its SQLSTATE still readable, so the caller can decide on a
  // retry.
  EXPECT_EQ(SQLState(err), "40001");
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM once"), "0");
}

// Nothing is expected to listen on port 1, so every start fails. A ReconnectMax of 2 means three
// attempts: two WARN lines with attempts 1 and 2, then one ERROR line with attempts=3.
TEST_F(PostgresPgTest, StartRetriesAgainstADeadServer) {
  for (int64_t reconnectMax : {0, 2}) {
    SCOPED_TRACE(reconnectMax);
    auto cfg = testsupport::DBConfigFor("host=127.0.0.1 port=1 connect_timeout=2 dbname=none user=none");
    cfg.ReconnectMax = reconnectMax;
    cfg.RetryMillis = 20;
    auto o = open(cfg);
    auto [tx, err] = o.db->Read(bg());
    EXPECT_TRUE(err);
    EXPECT_EQ(tx, nullptr);
    auto warns = o.cap.writer->Grep("\tWARN\tpostgres:pgdirect\tFailed to connect to database, retrying in ");
    ASSERT_EQ(warns.size(), static_cast<size_t>(reconnectMax));
    if (reconnectMax == 2) {
      // The first retry comes without a wait. For the second, only the attempt count is checked,
      // not the length of the wait.
      EXPECT_NE(warns[0].find("retrying in 0ms, attempts=1, err="), std::string::npos) << warns[0];
      EXPECT_NE(warns[1].find("attempts=2, err="), std::string::npos) << warns[1];
    }
    auto errors = o.cap.writer->Grep("\tERROR\tpostgres:pgdirect\tFailed to connect to database, attempts=");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(strs::Format("attempts=%d, err=", reconnectMax + 1)), std::string::npos) << errors[0];
  }
}

// Ends a context at three points: before the start, during a statement, and between the callback
// and the commit. After each the pool must have no connection left in use or be able to serve the
// next read.
TEST_F(PostgresPgTest, Cancellation) {
  auto o = open();
  // An already cancelled context: no start, no log line.
  auto [done, cancel] = bg().WithCancel();
  cancel();
  // Empties the log so that the check for no lines covers only the Read that follows.
  o.cap.writer->Clear();
  auto [none, err] = o.db->Read(done);
  EXPECT_EQ(err, errs::ErrCanceled);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(o.cap.writer->Lines().empty());
  // The pool did not even open a connection for the cancelled call.
  EXPECT_EQ(o.db->Stats().OpenConnections, 0);

  // A running statement is stopped when its context ends.
  for (bool deadline : {false, true}) {
    // The first round cancels from another thread after 200 ms, the second lets a 200 ms deadline
    // run out. Both have to give ErrCanceled, so a caller need not tell them apart.
    SCOPED_TRACE(deadline);
    auto [c, stop] = deadline ? bg().WithTimeout(200ms) : bg().WithCancel();
    std::thread canceller;
    if (!deadline) canceller = std::thread([stop = stop] { std::this_thread::sleep_for(200ms); stop(); });
    auto start = std::chrono::steady_clock::now();
    int hooks = 0;
    auto [tx, rerr] = o.db->Read(c);
    ASSERT_FALSE(rerr);
    tx->OnRollback([&] { ++hooks; return errs::Error{}; });
    auto serr = tx->Exec(c, "SELECT pg_sleep(10)").err;
    EXPECT_EQ(serr, errs::ErrCanceled);
    // The sleep would take 10 seconds, so finishing within 3 shows the statement was cut short,
    // with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (canceller.joinable()) canceller.join();
    // The transaction ended with its context: no hooks, Commit reports it finished.
    EXPECT_EQ(testsupport::FaultOf([&] { (void)tx->Commit(); }).Message(),
              "postgres: Tried to commit a read-only transaction");
    // Ending a transaction that is already over gives no error and does not run the hook
    // registered above.
    EXPECT_FALSE(tx->Rollback());
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(o.db->Stats().InUse, 0);
  }
  // A write whose context ends: Commit after that is the finished-transaction error.
  auto [c, stop] = bg().WithCancel();
  // The callback reports success, so the error can only come from the commit that follows it. A
  // read transaction would not show this, since its Commit faults for being read-only.
  auto werr = o.db->Write(c, [&](db::Tx&) -> errs::Error {
    stop();
    return {};
  });
  EXPECT_EQ(werr, errs::ErrTxDone);
  // The pool is still usable.
  int64_t one = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), one, "SELECT 1"); }));
  EXPECT_EQ(one, 1);
}

// Checks when hooks run and what their errors do, then how a transaction behaves when it is ended
// wrongly, twice, or by a fault.
TEST_F(PostgresPgTest, HooksAndEnds) {
  auto o = open();
  ASSERT_EQ(Database().Exec("CREATE TABLE hooked (v int)"), "");
  std::vector<std::string> order;
  auto second = errs::New("second hook");
  auto err = o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
    // Write may run the callback again after a conflict, and the names noted by an earlier run
    // must not remain.
    order.clear();
    tx.OnCommit([&] { order.push_back("c1"); return errs::Error{}; });
    // This failure stops the chain, so c3 never runs, and its error becomes the result of Write
    // although the row is already stored.
    tx.OnCommit([&] { order.push_back("c2"); return second; });
    tx.OnCommit([&] { order.push_back("c3"); return errs::Error{}; });
    tx.OnRollback([&] { order.push_back("r"); return errs::Error{}; });
    return tx.Exec(bg(), "INSERT INTO hooked VALUES (1)").err;
  });
  EXPECT_EQ(err, second);
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2"}));  // no rollback hooks after the commit
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM hooked"), "1");  // committed all the same

  auto [tx, rerr] = o.db->Read(bg());
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(tx->IsReadOnly());
  EXPECT_EQ(testsupport::FaultOf([&] { tx->OnCommit(nullptr); }).Message(), "nil listener");
  EXPECT_EQ(testsupport::FaultOf([&] { tx->OnRollback(nullptr); }).Message(), "nil listener");
  EXPECT_EQ(testsupport::FaultOf([&] { (void)tx->Commit(); }).Message(),
            "postgres: Tried to commit a read-only transaction");
  ASSERT_FALSE(tx->Rollback());
  EXPECT_FALSE(tx->Rollback());  // a second end does nothing

  // A fault inside a write passes on after the rollback.
  int rolled = 0;
  // The fault must reach the caller unchanged, but only after the rollback hook has run and the
  // connection is back in the pool.
  auto fault = testsupport::FaultOf([&] {
    (void)o.db->Write(bg(), [&](db::Tx& t) -> errs::Error {
      t.OnRollback([&] { ++rolled; return errs::Error{}; });
      errs::Panic("boom");
    });
  });
  EXPECT_EQ(fault.Message(), "boom");
  EXPECT_EQ(rolled, 1);
  EXPECT_EQ(o.db->Stats().InUse, 0);
}

// Eight threads share a pool of two connections while a ninth counts the sessions on the server.
// Afterwards the sessions are killed, once while idle and once inside a transaction, to see what a
// caller notices.
TEST_F(PostgresPgTest, PoolBoundsAndBrokenConnections) {
  // The application name marks the sessions of this pool, so the count and the kill leave the
  // fixture's own connection alone.
  auto cfg = testsupport::DBConfigFor(DSN() + " application_name=kb_pool_test");
  cfg.MaxOpen = 2;
  auto o = open(cfg);
  std::atomic<bool> running{true};
  std::atomic<int> most{0}, finished{0}, failures{0};
  // Database() is used by this thread alone until it is joined; the workers go through the pool.
  std::thread monitor([&] {
    while (running) {
      int n = std::stoi(Database().Scalar(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_pool_test'"));
      // Only this thread writes most, so a separate load and store cannot lose an update.
      most = std::max(most.load(), n);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // Forty reads of 10 ms on two connections keep them busy for at least 200 ms. This gives
        // the monitor time to look and makes the other workers wait.
        auto err = o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Exec(bg(), "SELECT pg_sleep(0.01)").err; });
        if (err) ++failures;
      }
      ++finished;
    });
  }
  for (auto& t : workers) t.join();
  running = false;
  monitor.join();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(failures, 0);
  // Behind a pooler, server sessions are the pooler's: only the pool's own figures count.
  if (!testsupport::ThroughPooler()) {
    EXPECT_LE(most.load(), 2);
    // Shows that the monitor saw the sessions at all; with a wrong name in its query the upper
    // bound would hold for nothing.
    EXPECT_GE(most.load(), 1);
  }
  auto st = o.db->Stats();
  EXPECT_LE(st.OpenConnections, 2);
  EXPECT_EQ(st.InUse, 0);
  EXPECT_GT(st.WaitCount, 0);

  // A backend killed while idle in the pool costs no call: the start retries.
  if (testsupport::ThroughPooler()) return;
  auto killAll = [&] {
    ASSERT_EQ(Database().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE application_name = 'kb_pool_test'"),
              "");
    // Gives the closed sessions a moment to become visible on the client side.
    std::this_thread::sleep_for(50ms);
  };
  killAll();
  int64_t one = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), one, "SELECT 1"); }));
  // Killed in the middle of a transaction (its first statement ran): that
  // one call fails, the next works. Before its first statement a transaction
  // has not begun on the server, and a dead connection is simply replaced.
  auto [tx, err] = o.db->Read(bg());
  ASSERT_FALSE(err);
  ASSERT_FALSE(tx->Get(bg(), one, "SELECT 3"));
  killAll();
  // The lost connection is not one of the errors passed to callers, so it comes out as a fault.
  EXPECT_TRUE(testsupport::FaultOf([&] { (void)tx->Exec(bg(), "SELECT 1"); }));
  (void)tx->Rollback();
  tx.reset();
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& t) { return t.Get(bg(), one, "SELECT 2"); }));
  // The variable still held 3 from the read before the kill, so a 2 proves that the new statement
  // ran.
  EXPECT_EQ(one, 2);
  EXPECT_EQ(o.db->Stats().InUse, 0);
}

// Checks that bad settings end the process with code 1 and a message on stderr. EXPECT_EXIT runs
// its statement in a child process, so the exits do not stop the test run.
TEST(PostgresConstruction, FatalPaths) {
  auto logs = logs::NewCaptured(logs::ERROR).logs;
  config::DBConfig cfg;
  EXPECT_EXIT(database::newDB(cfg, logs), testing::ExitedWithCode(1), "Unsupported db type \"\"");
  cfg.Type = "mysql";
  EXPECT_EXIT(database::newDB(cfg, logs), testing::ExitedWithCode(1), "Unsupported db type \"mysql\"");
  cfg.Type = "pgdirect";
  // The type is valid by now, so the negative size is what fails.
  cfg.TemplateCacheSize = -1;
  EXPECT_EXIT(database::newDB(cfg, logs), testing::ExitedWithCode(1), "must provide a positive size");
  cfg.TemplateCacheSize = 0;
  auto database = database::newDB(cfg, logs);  // registers "pgdirect"; makes no connection
  ASSERT_NE(std::dynamic_pointer_cast<DB>(database), nullptr);
  EXPECT_FALSE(database->Init(ctx::Context{}));
  // Depends on the newDB call above, which has already registered the name; without it this would
  // be the first registration.
  EXPECT_EXIT(db::Register("pgdirect", NewPgdirect), testing::ExitedWithCode(1),
              "Duplicate database constructor for type=pgdirect");
}

}  // namespace
}  // namespace postgres
