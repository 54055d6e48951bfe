// PostgreSQL answering slowly: a table or a row locked by another session
// while requests need it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/faults/fixture.hpp"
#include "tests/support/pg_fixture.hpp"

namespace faults {
namespace {

class LockFaultsTest : public testsupport::PgTest {};

// Requests in flight, each on a thread of its own. Declared before the lock
// holder, so that on an early way out the lock goes first and they end.
class Pending {
 public:
  ~Pending() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Starts one; its index.
  size_t Post(uint16_t port, std::string path, std::string body) {
    size_t i = answers_.size();
    answers_.push_back(std::make_unique<Answer>());
    done_.push_back(std::make_unique<std::atomic<bool>>(false));
    threads_.emplace_back([a = answers_[i].get(), done = done_[i].get(), port, path = std::move(path),
                           body = std::move(body)] {
      *a = faults::Post(port, path, body, 90s);
      *done = true;
    });
    return i;
  }
  bool Done(size_t i) const { return *done_[i]; }
  // Waits for request i; its answer.
  const Answer& Wait(size_t i) {
    if (threads_[i].joinable()) threads_[i].join();
    return *answers_[i];
  }
  size_t Size() const { return threads_.size(); }

 private:
  std::vector<std::unique_ptr<Answer>> answers_;
  std::vector<std::unique_ptr<std::atomic<bool>>> done_;
  std::vector<std::thread> threads_;
};

// What needs no database answers at once, whatever the database does.
void expectPromptAnswers(uint16_t port, const std::string& when) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& k : {Case{"GET", "/healthz", 200}, Case{"OPTIONS", "/api/articles/article", 200},
                        Case{"GET", "/no/such/path", 404}, Case{"GET", "/api/articles/article", 405},
                        Case{"GET", "/metrics", 200}}) {
    Answer a = Call(port, k.method, k.path, {}, 10s);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.path << " " << when;
    // Generous for a loaded machine and a sanitized build; a queued request
    // would wait for the lock holder instead.
    EXPECT_LT(a.took, 5s) << k.method << " " << k.path << " " << when;
  }
}

// The articles table locked: requests that need it wait up to the pool's
// deadline (for a connection) or the statement deadline (PostgreSQL's
// statement_timeout, here set on the database) and are answered 500 with a log
// record; the rest of the server answers meanwhile; once the lock is gone,
// the same pool serves at once, and nothing failed was stored.
TEST_F(LockFaultsTest, TableLockedRequestsFailWithinDeadlines) {
  DaemonOptions o;
  ASSERT_EQ(Database().SetForSessions("statement_timeout", "6s"), "");
  // The other tests of the group wait on locks without that deadline.
  struct reset {
    ~reset() { (void)Database().SetForSessions("statement_timeout", ""); }
  } resetTimeout;
  o.db = "  max_open: 3\n  max_wait: 1s\n";
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "table", o);
  ASSERT_TRUE(d);
  int64_t id = CreatedId(Post(d.Port(), "/api/articles/article", Article("locked")));
  ASSERT_GT(id, 0);
  const std::string byId = R"({"articleId":)" + std::to_string(id) + "}";

  Pending stuck;
  Locker locker(DSN(), "LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(locker.Ok());
  auto start = Clock::now();
  stuck.Post(d.Port(), "/api/articles/article_by_id", byId);
  stuck.Post(d.Port(), "/api/articles/article", Article("stuck-write"));
  ASSERT_TRUE(Eventually([&] { return LockWaiters(DSN()) == 2; }));
  // A call that needs another table takes the third connection.
  EXPECT_EQ(Post(d.Port(), "/api/quick-replies/list_by_article_id", byId, 10s).status, 200);

  stuck.Post(d.Port(), "/api/articles/article_by_id", byId);
  ASSERT_TRUE(Eventually([&] { return LockWaiters(DSN()) == 3; }));
  // Every connection is taken: the next start waits max_wait and gives up.
  Answer late = Post(d.Port(), "/api/articles/article_by_id", byId, 30s);
  EXPECT_EQ(late.status, 500);
  EXPECT_GE(late.took, 900ms);
  EXPECT_LT(late.took, 4s) << "waited past max_wait";
  EXPECT_EQ(CountRecords(d.Log(), "Failed to get a database connection"), 1);
  expectPromptAnswers(d.Port(), "with the table locked and the pool taken");

  // The statement deadline ends the waits on the lock.
  for (size_t i = 0; i < stuck.Size(); ++i) {
    const Answer& a = stuck.Wait(i);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_GE(a.took, 5s);
  }
  EXPECT_LT(Clock::now() - start, 40s);
  EXPECT_EQ(CountRecords(d.Log(), "canceling statement due to statement timeout"), 3) << d.Log();

  locker.Release();
  // The connections the deadline cut short are fine: three calls in a row
  // succeed, none retried.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(d.Port(), "/api/articles/article_by_id", byId, 10s).status, 200);
  EXPECT_EQ(CountRecords(d.Log(), "Failed to connect to database"), 0) << d.Log();
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles WHERE title = 'stuck-write'"), "0");
}

// The table locked and the daemon told to stop: the stop completes within
// its grace period (ten seconds for requests in flight) although requests
// stay stuck, and the stuck writes are not stored.
TEST_F(LockFaultsTest, GracefulStopWhileRequestsWaitOnALock) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "stop");
  ASSERT_TRUE(d);
  ASSERT_EQ(Post(d.Port(), "/api/articles/article", Article("before-stop")).status, 200);
  Pending stuck;
  Locker locker(DSN(), "LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(locker.Ok());
  for (int i = 0; i < 3; ++i) stuck.Post(d.Port(), "/api/articles/article", Article("stuck-on-stop"));
  ASSERT_TRUE(Eventually([&] { return LockWaiters(DSN()) == 3; }));

  auto start = Clock::now();
  int status = d.Stop(40s);
  auto took = Clock::now() - start;
  EXPECT_EQ(status, 0) << d.Proc().Stderr().substr(0, 20000);
  EXPECT_LT(took, 25s) << "the stop outlasted its grace period";
  for (size_t i = 0; i < stuck.Size(); ++i) EXPECT_NE(stuck.Wait(i).status, 200);

  locker.Release();
  // The daemon's sessions go once their statements find the client gone.
  EXPECT_TRUE(Eventually([&] { return Sessions(DSN()) == 0; }, 20s))
      << Database().Scalar("SELECT string_agg(state || ' ' || coalesce(wait_event_type, '-') || ' ' || query, E'\\n') "
                           "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles WHERE title = 'stuck-on-stop'"), "0");
}

// Every worker blocked by a row lock held elsewhere (two workers, updates of
// one locked article): preflights, routing errors and the probes still
// answer at once; the updates wait, and all of them, the queued one too,
// finish once the lock is released.
TEST_F(LockFaultsTest, AllWorkersBlockedOnARowLock) {
  DaemonOptions o;
  o.httpd = "  workers: 2\n";
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "row", o);
  ASSERT_TRUE(d);
  int64_t id = CreatedId(Post(d.Port(), "/api/articles/article", Article("row")));
  ASSERT_GT(id, 0);

  Pending updates;
  Locker locker(DSN(), "SELECT id FROM articles WHERE id = " + std::to_string(id) + " FOR UPDATE");
  ASSERT_TRUE(locker.Ok());
  for (int i = 0; i < 3; ++i) {
    updates.Post(d.Port(), "/api/articles/update_article",
                 R"({"updatedArticle":{"Id":)" + std::to_string(id) + R"(,"Title":"row-)" + std::to_string(i) +
                     R"(","Content":{"Text":"t"},"ProjectId":1,"Status":"published","EditorId":7}})");
  }
  // Two on the workers, blocked; the third waits for a worker.
  ASSERT_TRUE(Eventually([&] { return LockWaiters(DSN()) == 2; }));
  expectPromptAnswers(d.Port(), "with every worker blocked");
  for (size_t i = 0; i < updates.Size(); ++i) EXPECT_FALSE(updates.Done(i)) << "update " << i << " did not wait";

  locker.Release();
  for (size_t i = 0; i < updates.Size(); ++i) EXPECT_EQ(updates.Wait(i).status, 200) << i;
  std::string title = Database().Scalar("SELECT title FROM articles WHERE id = " + std::to_string(id));
  EXPECT_EQ(title.rfind("row-", 0), 0u) << title;
}

}  // namespace
}  // namespace faults
