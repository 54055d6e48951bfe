// Faults from outside, through the built binary: a client that leaves while
// its request waits on the database, and the log file removed while running.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/faults/fixture.hpp"
#include "tests/support/pg_fixture.hpp"

namespace faults {
namespace {

class FaultsTest : public testsupport::PgTest {};

// A client that goes away while its write waits for a table lock leaves no
// transaction of the daemon open once the lock is gone.
TEST_F(FaultsTest, ClientLeavingMidRequestLeavesNoTransactionOpen) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "leave");
  ASSERT_TRUE(d);
  ASSERT_EQ(Post(d.Port(), "/api/articles/article", Article("warm")).status, 200);

  Locker locker(DSN(), "LOCK TABLE articles IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(locker.Ok());
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(d.Port());
    ASSERT_GE(fd, 0);
    std::string req = RequestText("POST", "/api/articles/article", Article("left-" + std::to_string(i)));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  EXPECT_TRUE(Eventually([&] { return LockWaiters(DSN()) == 4; })) << "the requests do not wait on the lock";
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(300ms);
  locker.Release();

  // Whatever the daemon did with the abandoned writes, it leaves no
  // transaction open behind them.
  EXPECT_TRUE(Eventually([&] {
    return Database().Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
               "AND state LIKE 'idle in transaction%'") == "0";
  }, 10s));
  EXPECT_EQ(Post(d.Port(), "/api/articles/article", Article("after")).status, 200);
}

// The log file removed while running: the daemon keeps serving, and its
// next lines land in a file at the configured path again.
TEST_F(FaultsTest, LogFileRemovedWhileRunning) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "logs");
  ASSERT_TRUE(d);
  ASSERT_EQ(Post(d.Port(), "/api/articles/article", Article("before")).status, 200);
  ASSERT_NE(d.Log().find("Created article"), std::string::npos);
  fs::remove(d.LogPath());
  // The writer looks at the path at most once a second.
  for (int i = 0; i < 30 && d.Log().find("Created article") == std::string::npos; ++i) {
    ASSERT_EQ(Post(d.Port(), "/api/articles/article", Article("after-" + std::to_string(i))).status, 200);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(d.Log().find("Created article"), std::string::npos)
      << "no log file at the configured path after it was removed";
}

}  // namespace
}  // namespace faults
