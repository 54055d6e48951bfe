// PostgreSQL going away under the daemon, on a cluster of the test's own:
// stopped under load and started again, and restarted under an idle pool.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tests/faults/fixture.hpp"
#include "tests/support/pg_fixture.hpp"

namespace faults {
namespace {

class RestartFaultsTest : public testsupport::PgTest {};

// PostgreSQL stopped under load and started again: every write answered 200
// is stored, failures are answered (never a hang), the pool recovers without
// a restart (the first requests after the start succeed), and the log stays
// proportionate: a bounded number of records per failed request, no more.
TEST_F(RestartFaultsTest, PostgresStoppedAndStartedUnderLoad) {
  Cluster pg;
  ASSERT_TRUE(pg.Ok());
  ASSERT_FALSE(testsupport::ApplyMigrations(pg.DSN()));
  Daemon d(pg.DSN(), "restart");
  ASSERT_TRUE(d);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int64_t> acknowledged;
  std::atomic<int> failed{0}, other{0};
  std::vector<std::thread> load;
  struct joinAll {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~joinAll() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joinLoad{stop, load};
  for (int w = 0; w < 4; ++w) {
    load.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        std::string title = "load-" + std::to_string(w) + "-" + std::to_string(i);
        Answer a = Post(d.Port(), "/api/articles/article", Article(title));
        if (int64_t id = CreatedId(a)) {
          std::lock_guard lock(mu);
          acknowledged.insert(id);
        } else if (a.status == 500) {
          ++failed;
          std::this_thread::sleep_for(20ms);
        } else {
          ++other;  // no answer at all
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(pg.Stop());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(pg.Start());
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_GT(failed.load(), 0) << "no request failed while the database was down";
  EXPECT_EQ(other.load(), 0) << "requests without an answer";

  // The pool holds no dead connection now: requests succeed at once.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Post(d.Port(), "/api/articles/article", Article("after-" + std::to_string(i))).status, 200) << i;
  }

  PGconn* c = PQconnectdb(pg.DSN().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  std::set<int64_t> stored;
  PGresult* r = PQexec(c, "SELECT id FROM articles");
  for (int i = 0; i < PQntuples(r); ++i) stored.insert(std::atoll(PQgetvalue(r, i, 0)));
  PQclear(r);
  PQfinish(c);
  for (int64_t id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged article " << id << " not stored";
  EXPECT_FALSE(acknowledged.empty());

  // Each failed request names its failure a bounded number of times: one
  // record per connection attempt (reconnect_max 2: three attempts) and one
  // for its answer; a request cut off in flight names the connection that
  // died under it once, with a stack. No storm beyond that. The requests
  // under way when the server came back may have retried and succeeded:
  // two records each, four clients.
  constexpr int kRetriedAndServed = 2 * 4;
  std::string log = d.Log();
  int connects = CountRecords(log, "Failed to connect to database");
  int answered = CountRecords(log, "Internal server error") + CountRecords(log, "\tPanic ");
  int panics = CountRecords(log, "\tPanic ");
  int records = CountRecords(log, "\tERROR\t") + CountRecords(log, "\tWARN\t");
  EXPECT_LE(connects, 3 * failed.load() + kRetriedAndServed) << log;
  EXPECT_LE(answered, failed.load()) << log;
  // Four clients, one request each at a time: the pool held four connections at most.
  EXPECT_LE(panics, 4) << "more than one record per connection cut off in flight\n" << log;
  // Besides those, only the start-up lines.
  EXPECT_LE(records, 4 * failed.load() + kRetriedAndServed + 10) << log;
  int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  int infos = CountRecords(log, "\tINFO\t");
  // A record may carry libpq's message of up to three lines ("server closed
  // the connection unexpectedly" and its explanation).
  EXPECT_LE(lines - infos - records, panics * 200 + 2 * records) << "lines beyond the records' stacks\n" << log;
}

// PostgreSQL restarted under a pool of idle connections: the pool finds the
// dead ones and drops them before a request is charged for them, so every
// request after the restart succeeds at its first attempt.
TEST_F(RestartFaultsTest, IdleConnectionsDroppedAfterRestart) {
  constexpr int kIdle = 4;
  Cluster pg;
  ASSERT_TRUE(pg.Ok());
  ASSERT_FALSE(testsupport::ApplyMigrations(pg.DSN()));
  // A connection per read, so that reads held at once open as many.
  DaemonOptions one;
  one.db = "  shared_reads: 1\n";
  Daemon d(pg.DSN(), "idle", one);
  ASSERT_TRUE(d);
  ASSERT_EQ(Post(d.Port(), "/api/articles/article", Article("first")).status, 200);

  // kIdle reads held at once behind a table lock: the pool opens kIdle
  // connections, all idle once the lock is gone.
  {
    Locker locker(pg.DSN(), "LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(locker.Ok());
    std::vector<std::thread> reads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kIdle; ++i) {
      reads.emplace_back([&] {
        ok += Post(d.Port(), "/api/articles/article_by_id", R"({"articleId":1})").status == 200;
      });
    }
    EXPECT_TRUE(Eventually([&] { return LockWaiters(pg.DSN()) == kIdle; }));
    locker.Release();
    for (auto& t : reads) t.join();
    ASSERT_EQ(ok.load(), kIdle);
  }
  ASSERT_EQ(Sessions(pg.DSN()), kIdle);

  ASSERT_TRUE(pg.Restart());
  size_t before = d.Log().size();
  for (int i = 0; i < kIdle; ++i) {
    Answer a = i % 2 ? Post(d.Port(), "/api/articles/article_by_id", R"({"articleId":1})")
                     : Post(d.Port(), "/api/articles/article", Article("after-" + std::to_string(i)));
    EXPECT_EQ(a.status, 200) << i << " " << a.body;
  }
  // No start retried, no statement failed.
  std::string after = d.Log().substr(before);
  EXPECT_EQ(CountRecords(after, "\tWARN\t") + CountRecords(after, "\tERROR\t"), 0) << after;
  EXPECT_EQ(Sessions(pg.DSN()), 1) << "dead connections kept, or new ones opened beyond need";
}

}  // namespace
}  // namespace faults
