// Reads of one statement carried several at once on one connection: each
// reader gets its own answer, whatever happens to the reads around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "database/postgres/postgres.hpp"
#include "library/fiber/fiber.hpp"
#include "tests/support/pg_fixture.hpp"

namespace postgres {
namespace {

using namespace std::chrono_literals;

class SharedReadsPgTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    testsupport::PgTest::SetUp();
    if (IsSkipped()) return;
    // Behind a transaction pooler statements go unnamed and reads are never shared.
    if (testsupport::ThroughPooler()) GTEST_SKIP() << "reads are not shared through a transaction pooler";
    auto cfg = testsupport::DBConfigFor(DSN());
    cfg.SharedReads = 4;
    cfg.MaxWait = 30s;
    cfg.Connect = DSN() + " application_name=kb_shared_test";
    cap_ = logs::NewCaptured(logs::Level(0));
    db_ = std::dynamic_pointer_cast<DB>(NewPgdirect(cfg, cap_.logs));
    loop_ = std::thread([this] { ioc_.run(); });
    lane_ = std::make_unique<fiber::Lane>(ioc_, 16, 0);
  }
  void TearDown() override {
    lane_.reset();
    work_.reset();
    if (loop_.joinable()) loop_.join();
    testsupport::PgTest::TearDown();
  }

  // Runs the reads at once, each on a fiber of the lane, and waits for all.
  void runAll(std::vector<std::function<void()>> reads) {
    std::atomic<size_t> finished{0};
    for (auto& r : reads) {
      ASSERT_TRUE(lane_->TrySubmit([&finished, r] {
        r();
        ++finished;
      }));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return finished == reads.size(); }, 60s));
  }

  // A read of one statement: the value, or its failure.
  template <class... A>
  errs::Error read(const ctx::Context& c, int64_t& out, const std::string& sql, const A&... args) {
    return testsupport::FaultOf([&] {
      return db_->Readf(c, [&](db::Tx& tx) {
        tx.LastStatementNext();
        return tx.Get(c, out, sql, args...);
      });
    });
  }

  // Reads through pooled connections that were opened and prepared already,
  // as on a server that has run for a while.
  void warmUp(int n) {
    std::vector<int64_t> got(n);
    std::vector<std::function<void()>> reads;
    for (int k = 0; k < n; ++k) reads.push_back([&, k] { (void)read(bg(), got[k], "SELECT 1::bigint"); });
    runAll(std::move(reads));
  }

  static ctx::Context bg() { return ctx::New(ctx::Context::Background()); }

  logs::Captured cap_;
  std::shared_ptr<DB> db_;
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::thread loop_;
  std::unique_ptr<fiber::Lane> lane_;
};

// Eight reads at once on one thread: a statement that fails in the middle
// fails alone, a statement first prepared by one read serves the next ones
// by name, and once the pool holds connections two of them carry all eight.
TEST_F(SharedReadsPgTest, ReadsShareConnectionsAndFailAlone) {
  constexpr int kReads = 8;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<int64_t> got(kReads, -1);
    std::vector<errs::Error> errs(kReads);
    std::vector<std::function<void()>> reads;
    for (int k = 0; k < kReads; ++k) {
      reads.push_back([&, k] {
        // The second divides by zero; reads follow it on its connection.
        errs[k] = read(bg(), got[k], "SELECT 10 / $1::bigint + $2::bigint FROM pg_sleep(0.02)",
                       int64_t{k == 1 ? 0 : 1}, int64_t{k});
      });
    }
    runAll(std::move(reads));
    for (int k = 0; k < kReads; ++k) {
      if (k == 1) {
        EXPECT_EQ(SQLState(errs[k]), "22012") << errs[k].Message();
        continue;
      }
      EXPECT_FALSE(errs[k]) << k << ": " << errs[k].Message();
      EXPECT_EQ(got[k], 10 + k);
    }
    EXPECT_EQ(db_->Stats().InUse, 0);
  }
  // The reads behind the failed one began at their first try: its failure
  // did not leave its transaction open for them.
  EXPECT_TRUE(cap_.writer->Grep("Failed to connect to database").empty());

  std::vector<int64_t> pids(kReads, -1);
  std::vector<std::function<void()>> reads;
  for (int k = 0; k < kReads; ++k) {
    reads.push_back([&, k] { (void)read(bg(), pids[k], "SELECT pg_backend_pid()::bigint FROM pg_sleep(0.02)"); });
  }
  runAll(std::move(reads));
  std::sort(pids.begin(), pids.end());
  EXPECT_GT(pids.front(), 0);
  EXPECT_LE(std::unique(pids.begin(), pids.end()) - pids.begin(), 2);
  // Every connection is back, idle outside a transaction.
  EXPECT_EQ(db_->Stats().InUse, 0);
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_shared_test' "
                              "AND state <> 'idle'"),
            "0");
}

// The server ends a connection with reads queued on it: the read it was
// running fails, and the reads behind it, of which nothing ran, start again
// on another connection and succeed.
TEST_F(SharedReadsPgTest, AConnectionLostWithReadsQueued) {
  constexpr int kReads = 4;
  std::vector<int64_t> got(kReads, -1);
  std::vector<errs::Error> errs(kReads);
  std::vector<std::function<void()>> reads;
  for (int k = 0; k < kReads; ++k) {
    reads.push_back([&, k] {
      errs[k] = k == 0 ? read(bg(), got[k], "SELECT 0::bigint FROM pg_sleep(30)")
                       : read(bg(), got[k], "SELECT $1::bigint", int64_t{k});
    });
  }
  std::thread killer([&] {
    testsupport::Eventually([&] {
      return Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_shared_test' "
                               "AND query LIKE '%pg_sleep(30)%' AND state = 'active'") == "1";
    });
    (void)Database().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = 'kb_shared_test' AND query LIKE '%pg_sleep(30)%'");
  });
  runAll(std::move(reads));
  killer.join();
  EXPECT_TRUE(errs[0]);
  for (int k = 1; k < kReads; ++k) {
    EXPECT_FALSE(errs[k]) << k << ": " << errs[k].Message();
    EXPECT_EQ(got[k], k);
  }
  EXPECT_EQ(db_->Stats().InUse, 0);
}

// A reader whose context ends leaves at once, whether its turn has come or
// not; the reads around it get their answers, and the statement nobody waits
// for is stopped on the server.
TEST_F(SharedReadsPgTest, ReadersWhoseContextEndsLeaveAtOnce) {
  // The first read runs long and is given up; the second waits behind it and
  // is given up too (both before the third would leave the connection for
  // another); the third, behind both, gets its answer.
  warmUp(3);
  auto [c0, cancel0] = bg().WithCancel();
  auto [c1, cancel1] = bg().WithCancel();
  std::vector<int64_t> got(3, -1);
  std::vector<errs::Error> errs(3);
  std::vector<std::chrono::steady_clock::time_point> ended(3);
  std::vector<std::function<void()>> reads;
  reads.push_back([&, c = c0] {
    errs[0] = read(c, got[0], "SELECT 0::bigint FROM pg_sleep(2)");
    ended[0] = std::chrono::steady_clock::now();
  });
  reads.push_back([&, c = c1] {
    errs[1] = read(c, got[1], "SELECT 1::bigint");
    ended[1] = std::chrono::steady_clock::now();
  });
  reads.push_back([&] {
    errs[2] = read(bg(), got[2], "SELECT 2::bigint");
    ended[2] = std::chrono::steady_clock::now();
  });
  auto t0 = std::chrono::steady_clock::now();
  std::thread canceller([&, cancel0 = cancel0, cancel1 = cancel1] {
    std::this_thread::sleep_for(30ms);
    cancel1();
    std::this_thread::sleep_for(30ms);
    cancel0();
  });
  runAll(std::move(reads));
  canceller.join();
  EXPECT_TRUE(errs::Is(errs[0], errs::ErrCanceled)) << errs[0].Message();
  EXPECT_TRUE(errs::Is(errs[1], errs::ErrCanceled)) << errs[1].Message();
  EXPECT_LT(ended[1] - t0, 1s);
  EXPECT_LT(ended[0] - t0, 1s);
  EXPECT_FALSE(errs[2]) << errs[2].Message();
  EXPECT_EQ(got[2], 2);
  EXPECT_LT(ended[2] - t0, 1s);

  // Alone on its connection, a read given up is cancelled on the server.
  auto [c3, cancel3] = bg().WithCancel();
  errs::Error err;
  std::atomic<bool> done{false};
  ASSERT_TRUE(lane_->TrySubmit([&, c = c3] {
    int64_t v = 0;
    err = read(c, v, "SELECT 0::bigint FROM pg_sleep(30)");
    done = true;
  }));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_shared_test' "
                             "AND query LIKE '%pg_sleep(30)%' AND state = 'active'") == "1";
  }));
  cancel3();
  ASSERT_TRUE(testsupport::Eventually([&] { return done.load(); }, 2s));
  EXPECT_TRUE(errs::Is(err, errs::ErrCanceled)) << err.Message();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_shared_test' "
                             "AND query LIKE '%pg_sleep(30)%' AND state = 'active'") == "0";
  }));
  EXPECT_TRUE(testsupport::Eventually([&] { return db_->Stats().InUse == 0; }));
}

// A read queued behind one that does not end leaves that connection for
// another after a while; with none to be had it waits no longer than for a
// connection: past the pool's max_wait it fails as a start that found the
// pool full.
TEST_F(SharedReadsPgTest, AReadHeldUpMovesOrMeetsThePoolsDeadline) {
  struct Case {
    int64_t maxOpen;
    bool fails;
  };
  for (const Case& k : {Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(k.maxOpen);
    auto cfg = testsupport::DBConfigFor(DSN());
    cfg.SharedReads = 4;
    cfg.MaxOpen = k.maxOpen;
    cfg.MaxWait = 300ms;
    cfg.Connect = DSN() + " application_name=kb_shared_test";
    auto cap = logs::NewCaptured(logs::Level(0));
    db_ = std::dynamic_pointer_cast<DB>(NewPgdirect(cfg, cap.logs));
    warmUp(1);
    auto [c0, cancel0] = bg().WithCancel();
    std::vector<int64_t> got(2, -1);
    std::vector<errs::Error> errs(2);
    std::chrono::steady_clock::duration took{};
    std::vector<std::function<void()>> reads;
    reads.push_back([&, c = c0] { errs[0] = read(c, got[0], "SELECT 0::bigint FROM pg_sleep(30)"); });
    reads.push_back([&, cancel0 = cancel0] {
      auto t0 = std::chrono::steady_clock::now();
      errs[1] = read(bg(), got[1], "SELECT 1::bigint");
      took = std::chrono::steady_clock::now() - t0;
      cancel0();  // the first read is given up once the second has ended
    });
    runAll(std::move(reads));
    EXPECT_LT(took, 3s);
    if (k.fails) {
      EXPECT_EQ(errs[1], ErrPoolTimeout) << errs[1].Message();
      EXPECT_GE(took, 300ms);
      EXPECT_EQ(cap.writer->Grep("Failed to get a database connection").size(), 1u);
    } else {
      EXPECT_FALSE(errs[1]) << errs[1].Message();
      EXPECT_EQ(got[1], 1);
      EXPECT_TRUE(cap.writer->Grep("Failed to").empty());
    }
    EXPECT_TRUE(errs::Is(errs[0], errs::ErrCanceled)) << errs[0].Message();
    EXPECT_TRUE(testsupport::Eventually([&] { return db_->Stats().InUse == 0; }));
    // Nothing is left running on the server.
    EXPECT_TRUE(testsupport::Eventually([&] {
      return Database().Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kb_shared_test' "
                               "AND query LIKE '%pg_sleep(30)%' AND state = 'active'") == "0";
    }));
  }
}

}  // namespace
}  // namespace postgres
