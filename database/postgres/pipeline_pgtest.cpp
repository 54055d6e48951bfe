// The failure paths of pipelined transactions, pool waits and connecting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "database/postgres/postgres.hpp"
#include "library/fiber/fiber.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

using namespace std::chrono_literals;

class PipelinePgTest : public testsupport::PgTest {
 protected:
  struct opened {
    logs::Captured cap;
    std::shared_ptr<DB> db;
  };
  static opened open(config::DBConfig cfg) {
    opened o{logs::NewCaptured(logs::Level(0)), nullptr};
    o.db = std::dynamic_pointer_cast<DB>(NewPgdirect(cfg, o.cap.logs));
    return o;
  }
  static config::DBConfig oneConnection() {
    auto cfg = testsupport::DBConfigFor(DSN());
    cfg.MaxOpen = 1;  // every transaction on the same connection
    return cfg;
  }
  static ctx::Context bg() { return ctx::New(ctx::Context::Background()); }
  static std::unique_ptr<Conn> conn() {
    auto [c, err] = Conn::Open(DSN(), 5, ctx::Context{});
    EXPECT_FALSE(err) << err.Message();
    return std::move(c);
  }
  // A raw connection for tests that also run behind a transaction pooler:
  // there a name prepared on one server connection may be missing from, or
  // already taken on, the one handed over next, so statements go unnamed.
  static std::unique_ptr<Conn> pooledConn() {
    auto c = conn();
    c->SetNamedStatements(!testsupport::ThroughPooler());
    return c;
  }
  // Starts the server refuses: a bad BEGIN, and a ping that fails.
  static constexpr const char* kFailingStarts[] = {"BEGIN ISOLATION LEVEL NONSENSE", "SELECT 1/0"};
};

TEST_F(PipelinePgTest, AFailedStartRunsNothingAfterIt) {
  ASSERT_EQ(Database().Exec("CREATE TABLE started (v int)"), "");
  auto c = pooledConn();
  for (const char* begin : kFailingStarts) {
    SCOPED_TRACE(begin);
    TxStart start{begin, true};
    Failed failed = Failed::None;
    auto [res, err] = c->Run("INSERT INTO started VALUES ($1)", db::Params{db::Arg(1)}, &start, &failed);
    EXPECT_TRUE(err);
    EXPECT_EQ(failed, Failed::Begin) << err.Message();
    EXPECT_FALSE(c->Bad());
    // The statement was aborted with the start, and never prepared.
    EXPECT_EQ(c->CachedStatements(), 0u);
  }
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM started"), "0");
  // The connection serves the next transaction.
  TxStart start{"BEGIN", true};
  Failed failed = Failed::None;
  ASSERT_FALSE(c->Run("INSERT INTO started VALUES ($1)", db::Params{db::Arg(2)}, &start, &failed).err);
  ASSERT_FALSE(c->Exec("COMMIT").err);
  EXPECT_EQ(Database().Scalar("SELECT string_agg(v::text, ',') FROM started"), "2");
}

TEST_F(PipelinePgTest, AStatementErrorInThePipeline) {
  ASSERT_EQ(Database().Exec("CREATE TABLE uniq (v int primary key)"), "");
  auto o = open(oneConnection());
  // A write whose second statement fails stores nothing.
  auto fault = testsupport::FaultOf([&] {
    (void)o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
      if (auto err = tx.Exec(bg(), "INSERT INTO uniq VALUES (1)").err) return err;
      return tx.Exec(bg(), "INSERT INTO uniq VALUES (1/0)").err;
    });
  });
  EXPECT_EQ(SQLState(fault), "22012");
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM uniq"), "0");
  // A statement that fails to parse in the first flush is not taken as
  // prepared: once its table exists it runs.
  for (int k = 0; k < 2; ++k) {
    auto f = testsupport::FaultOf([&] {
      (void)o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Exec(bg(), "SELECT * FROM later").err; });
    });
    EXPECT_EQ(SQLState(f), "42P01");
  }
  ASSERT_EQ(Database().Exec("CREATE TABLE later (v int); INSERT INTO later VALUES (5)"), "");
  int64_t v = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), v, "SELECT * FROM later"); }));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(o.db->Stats().OpenConnections, 1);  // the same connection throughout
  EXPECT_EQ(o.db->Stats().InUse, 0);
}

TEST_F(PipelinePgTest, AReadEndsWithItsLastStatement) {
  ASSERT_EQ(Database().Exec("CREATE TABLE lastread (v int); INSERT INTO lastread VALUES (7)"), "");
  auto o = open(oneConnection());
  for (int k = 0; k < 3; ++k) {
    int64_t v = 0;
    errs::Error after;
    ASSERT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
      tx.LastStatementNext();
      if (auto err = tx.Get(bg(), v, "SELECT v::bigint FROM lastread WHERE $1::int > 0", 1)) return err;
      // The transaction ended with it: nothing more runs.
      int64_t more = 0;
      errs::Error fault =
          testsupport::FaultOf([&] { after = tx.Get(bg(), more, "SELECT 1::bigint WHERE $1::int > 0", 1); });
      if (fault) after = fault;
      return {};
    }));
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(errs::Is(after, errs::ErrTxDone)) << after.Message();
  }
  // The backend left no transaction open, and the one connection serves on.
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                              "AND state LIKE 'idle in transaction%'"),
            "0");

  // A last statement that fails: its ROLLBACK was skipped with it, and the
  // read still ends cleanly on the same connection.
  for (int k = 0; k < 2; ++k) {
    auto f = testsupport::FaultOf([&] {
      (void)o.db->Readf(bg(), [&](db::Tx& tx) -> errs::Error {
        tx.LastStatementNext();
        int64_t v = 0;
        return tx.Get(bg(), v, "SELECT (1 / ($1::int - 1))::bigint", 1);
      });
    });
    EXPECT_EQ(SQLState(f), "22012");
  }
  int64_t v = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) {
    tx.LastStatementNext();
    return tx.Get(bg(), v, "SELECT v::bigint FROM lastread WHERE $1::int > 0", 1);
  }));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(o.db->Stats().OpenConnections, 1);
  EXPECT_EQ(o.db->Stats().InUse, 0);

  // Writes ignore the hint: both statements run and commit.
  ASSERT_FALSE(o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
    tx.LastStatementNext();
    if (auto err = tx.Exec(bg(), "INSERT INTO lastread VALUES ($1)", 8).err) return err;
    return tx.Exec(bg(), "INSERT INTO lastread VALUES ($1)", 9).err;
  }));
  EXPECT_EQ(Database().Scalar("SELECT string_agg(v::text, ',' ORDER BY v) FROM lastread"), "7,8,9");
}

TEST_F(PipelinePgTest, AFailedStartSkipsTheRollbackSentWithIt) {
  auto c = pooledConn();
  for (const char* begin : kFailingStarts) {
    SCOPED_TRACE(begin);
    TxStart start{begin, true};
    Failed failed = Failed::None;
    bool rollback = true;
    auto [res, err] = c->Run("SELECT $1::int", db::Params{db::Arg(1)}, &start, &failed, &rollback);
    EXPECT_TRUE(err);
    EXPECT_EQ(failed, Failed::Begin) << err.Message();
    EXPECT_FALSE(rollback);
    EXPECT_FALSE(c->Bad());
    EXPECT_TRUE(c->Clean());
  }
  // Then a read that succeeds leaves its ROLLBACK pending, and the next
  // transaction on the connection collects it first.
  TxStart start{"BEGIN READ ONLY", true};
  Failed failed = Failed::None;
  bool rollback = true;
  ASSERT_FALSE(c->Run("SELECT $1::int", db::Params{db::Arg(2)}, &start, &failed, &rollback).err);
  EXPECT_TRUE(rollback);
  EXPECT_TRUE(c->Alive());
  TxStart again{"BEGIN", true};
  ASSERT_FALSE(c->Run("SELECT $1::int", db::Params{db::Arg(3)}, &again, &failed).err);
  ASSERT_FALSE(c->Exec("COMMIT").err);
}

TEST_F(PipelinePgTest, TheStartIsPreparedOncePerConnection) {
  if (testsupport::ThroughPooler()) GTEST_SKIP() << "behind a pooler the backend changes between transactions";
  // The session's own prepared copies of what every transaction sends.
  auto fixed = [](Conn& c) {
    auto [res, err] = c.Run(
        "SELECT count(*)::int FROM pg_prepared_statements "
        "WHERE statement IN ('BEGIN READ ONLY', 'SELECT 1', 'ROLLBACK', 'COMMIT')",
        db::Params{});
    EXPECT_FALSE(err) << err.Message();
    return err ? -1 : std::stoi(std::string(res->At(0, 0).text));
  };
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto c = conn();
    c->SetNamedStatements(named);
    for (int k = 0; k < 3; ++k) {
      TxStart start{"BEGIN READ ONLY", true};
      Failed failed = Failed::None;
      bool rollback = true;
      auto [res, err] = c->Run("SELECT $1::int", db::Params{db::Arg(k)}, &start, &failed, &rollback);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(res->At(0, 0).text, std::to_string(k));
      EXPECT_TRUE(rollback);
      ASSERT_TRUE(c->Alive());
    }
    // Prepared by the first transaction and used by the later ones; never
    // when statements go unnamed (a pooler may switch server connections).
    EXPECT_EQ(fixed(*c), named ? 4 : 0);
  }
  // A connection that broke before its first start fails as a start does:
  // the transaction may begin afresh elsewhere.
  auto c = conn();
  ASSERT_EQ(Database().Exec("SELECT pg_terminate_backend(" + std::to_string(c->BackendPID()) + ")"), "");
  std::this_thread::sleep_for(50ms);
  TxStart start{"BEGIN", true};
  Failed failed = Failed::None;
  EXPECT_TRUE(c->Run("SELECT 1", db::Params{}, &start, &failed).err);
  EXPECT_EQ(failed, Failed::Begin);
  EXPECT_TRUE(c->Bad());
}

TEST_F(PipelinePgTest, AConnectionDroppedWithItsRollbackPending) {
  if (testsupport::ThroughPooler()) GTEST_SKIP() << "behind a pooler the backend changes between transactions";
  auto cfg = oneConnection();
  cfg.Connect = DSN() + " application_name=kb_pending_test";
  auto o = open(cfg);
  int64_t pid = 0;
  // A read's ROLLBACK is sent and not awaited; the backend then dies.
  ASSERT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), pid, "SELECT pg_backend_pid()"); }));
  ASSERT_EQ(Database().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE application_name = 'kb_pending_test'"),
            "");
  std::this_thread::sleep_for(50ms);
  int64_t next = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), next, "SELECT pg_backend_pid()"); }));
  EXPECT_NE(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_TRUE(o.cap.writer->Grep("Failed to connect").empty());  // no failed start: the dead one was dropped
  // Pending answers are collected before the connection's next use.
  for (int k = 0; k < 3; ++k) {
    int64_t same = 0;
    EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), same, "SELECT pg_backend_pid()"); }));
    EXPECT_EQ(same, next);
  }
  EXPECT_EQ(o.db->Stats().InUse, 0);
}

TEST_F(PipelinePgTest, InvalidatedStatementsArePreparedAnew) {
  if (testsupport::ThroughPooler()) GTEST_SKIP() << "named statements need the same backend throughout";
  ASSERT_EQ(Database().Exec("CREATE TABLE reshaped (a int); INSERT INTO reshaped VALUES (1)"), "");
  auto c = conn();
  auto read = [&] {
    TxStart start{"BEGIN READ ONLY", true};
    auto r = c->Run("SELECT * FROM reshaped", {}, &start);
    EXPECT_FALSE(c->Send("ROLLBACK"));
    return r;
  };
  ASSERT_FALSE(read().err);
  EXPECT_EQ(c->CachedStatements(), 1u);
  ASSERT_EQ(Database().Exec("ALTER TABLE reshaped ADD COLUMN b int"), "");
  auto [bad, err] = read();
  EXPECT_EQ(SQLState(err), "0A000");
  EXPECT_EQ(c->CachedStatements(), 0u);
  auto [good, gerr] = read();
  ASSERT_FALSE(gerr);
  EXPECT_EQ(good->Columns(), 2);
}

TEST_F(PipelinePgTest, AStatementTimeoutIsAFailureNotACancellation) {
  ASSERT_EQ(Database().Exec("CREATE TABLE timed (v int)"), "");
  auto o = open(testsupport::DBConfigFor(DSN()));
  auto fault = testsupport::FaultOf([&] {
    (void)o.db->Write(bg(), [&](db::Tx& tx) -> errs::Error {
      if (auto err = tx.Exec(bg(), "INSERT INTO timed VALUES (1)").err) return err;
      if (auto err = tx.Exec(bg(), "SET LOCAL statement_timeout = 50").err) return err;
      return tx.Exec(bg(), "SELECT pg_sleep(5)").err;
    });
  });
  EXPECT_EQ(SQLState(fault), "57014");
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM timed"), "0");
  // When the caller's own context ended, the same code is a cancellation.
  auto [c, stop] = bg().WithTimeout(100ms);
  auto [tx, err] = o.db->Read(c);
  ASSERT_FALSE(err);
  EXPECT_EQ(tx->Exec(c, "SELECT pg_sleep(5)").err, errs::ErrCanceled);
  EXPECT_EQ(o.db->Stats().InUse, 0);
}

TEST_F(PipelinePgTest, WaitingForAConnectionHasADeadline) {
  auto cfg = oneConnection();
  cfg.MaxWait = 100ms;
  cfg.ReconnectMax = 2;
  auto o = open(cfg);
  auto [held, err] = o.db->Read(bg());
  ASSERT_FALSE(err);
  auto [none, werr] = o.db->Read(bg());
  EXPECT_EQ(werr, ErrPoolTimeout);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(o.cap.writer->Grep("\tERROR\tpostgres:pgdirect\tFailed to get a database connection").size(), 1u);
  EXPECT_TRUE(o.cap.writer->Grep("retrying").empty());  // a full pool is not retried
  ASSERT_FALSE(held->Rollback());
  int64_t one = 0;
  EXPECT_FALSE(o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Get(bg(), one, "SELECT 1"); }));
  EXPECT_EQ(one, 1);
}

TEST_F(PipelinePgTest, ConnectingIsBounded) {
  // A listener that never answers: the connection is accepted by the kernel
  // and the server's greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string dsn = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=x user=x";

  auto start = std::chrono::steady_clock::now();
  auto [c1, err] = Conn::Open(dsn, 1, ctx::Context{});
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("timeout"), std::string::npos) << err.Message();
  // The caller's deadline bounds it too, without a timeout of ours.
  auto [c, stop] = ctx::Context{}.WithTimeout(200ms);
  auto [c2, derr] = Conn::Open(dsn, 0, c);
  EXPECT_EQ(derr, errs::ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(fd);
}

}  // namespace
}  // namespace postgres

namespace postgres {
namespace {

// Transactions on fibers of one thread: a fiber waiting for the server, or
// for a connection of the pool, leaves the thread to the others.
TEST_F(PipelinePgTest, FibersShareTheirThreadWhileTheyWait) {
  auto cfg = testsupport::DBConfigFor(DSN());
  cfg.MaxOpen = 2;
  cfg.MaxWait = 30s;
  cfg.Connect = DSN() + " application_name=kb_fiber_test";
  auto o = open(cfg);
  boost::asio::io_context ioc{1};
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  constexpr int kTasks = 8;
  std::atomic<int> inside{0}, most{0}, finished{0};
  std::vector<int64_t> got(kTasks, -1);
  std::vector<errs::Error> errs(kTasks + 1);
  {
    fiber::Lane lane(ioc, kTasks + 1, 0);
    for (int k = 0; k < kTasks; ++k) {
      ASSERT_TRUE(lane.TrySubmit([&, k] {
        int now = ++inside;
        for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
        }
        errs[k] = o.db->Readf(bg(), [&](db::Tx& tx) {
          return tx.Get(bg(), got[k], "SELECT " + std::to_string(k) + "::bigint FROM pg_sleep(0.1)");
        });
        --inside;
        ++finished;
      }));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return finished == kTasks; }, 30s));
    // Two connections served all eight, every fiber waiting at once.
    EXPECT_EQ(most, kTasks);
    for (int k = 0; k < kTasks; ++k) {
      EXPECT_FALSE(errs[k]) << errs[k].Message();
      EXPECT_EQ(got[k], k);
    }
    EXPECT_LE(o.db->Stats().OpenConnections, 2);

    if (!testsupport::ThroughPooler()) {
      // The server goes away under a waiting fiber: it gets the failure.
      std::atomic<bool> done{false};
      ASSERT_TRUE(lane.TrySubmit([&] {
        errs[kTasks] = testsupport::FaultOf([&] {
          (void)o.db->Readf(bg(), [&](db::Tx& tx) { return tx.Exec(bg(), "SELECT pg_sleep(30)").err; });
        });
        done = true;
      }));
      ASSERT_TRUE(testsupport::Eventually([&] {
        return Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_fiber_test' "
                                 "AND query LIKE '%pg_sleep(30)%' AND state = 'active'") == "1";
      }));
      ASSERT_EQ(Database().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE application_name = 'kb_fiber_test' AND query LIKE '%pg_sleep(30)%'"),
                "");
      ASSERT_TRUE(testsupport::Eventually([&] { return done.load(); }, 10s));
      EXPECT_TRUE(errs[kTasks]);
    }
    EXPECT_EQ(o.db->Stats().InUse, 0);
  }
  work.reset();
  loop.join();
}

// An answer of many megabytes arrives in many pieces, read ahead of parsing:
// every row comes through whole, on a thread of its own and on a fiber.
TEST_F(PipelinePgTest, LargeAnswersAreReadWhole) {
  constexpr int kRows = 200000;
  const std::string sql = "SELECT g, repeat(md5(g::text), 1 + g % 5) FROM generate_series(1, " +
                          std::to_string(kRows) + ") g";
  auto check = [&](Conn& c) {
    auto [res, err] = c.Run(sql, db::Params{});
    ASSERT_FALSE(err) << err.Message();
    PGresult* r = res->get();
    ASSERT_EQ(PQntuples(r), kRows);
    for (int row = 0; row < kRows; row += 997) {
      ASSERT_EQ(std::atoi(PQgetvalue(r, row, 0)), row + 1);
      ASSERT_EQ(PQgetlength(r, row, 1), 32 * (1 + (row + 1) % 5));
    }
    EXPECT_EQ(std::atoi(PQgetvalue(r, kRows - 1, 0)), kRows);
  };
  auto plain = pooledConn();
  check(*plain);

  auto onFiber = pooledConn();
  boost::asio::io_context ioc{1};
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  std::atomic<bool> done{false};
  {
    fiber::Lane lane(ioc, 1, 0);
    ASSERT_TRUE(lane.TrySubmit([&] {
      check(*onFiber);
      done = true;
    }));
    ASSERT_TRUE(testsupport::Eventually([&] { return done.load(); }, 30s));
  }
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace postgres
