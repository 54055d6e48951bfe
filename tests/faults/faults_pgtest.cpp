// Faults from outside, through the built binary: a client that leaves while
// its request waits on the database, the log file removed while running, and
// the log's disk full.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/faults/fixture.hpp"
#include "tests/support/http_client.hpp"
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
    int fd = testsupport::ConnectTo(d.Port());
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

// The log's disk full, as a file size limit on the daemon (RLIMIT_FSIZE):
// unlike a full file system it needs no privileges and hits only this
// process, and it is the harsher case, since a write past the limit also
// raises SIGXFSZ, whose default action ends the process. The daemon keeps
// serving while its lines are lost, and logs again once the file has room
// (here: truncated, as copytruncate rotation or an operator would).
TEST_F(FaultsTest, LogDiskFull) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  constexpr rlim_t kLimit = 32 * 1024;
  DaemonOptions o;
  o.fileSizeLimit = kLimit;
  Daemon d(DSN(), "full", o);
  ASSERT_TRUE(d);
  // Every line of a request carries its User-Agent: long ones fill the file fast.
  auto headers = [](const std::string& tag) { return "User-Agent: " + tag + std::string(2000, 'x') + "\r\n"; };
  for (int i = 0; i < 40; ++i) {
    Answer a = Call(d.Port(), "POST", "/api/articles/article", Article("fill"), 30s, headers("fill-"));
    ASSERT_EQ(a.status, 200) << i << "\n" << d.Proc().Stderr().substr(0, 4000);
  }
  ASSERT_GE(fs::file_size(d.LogPath()), kLimit - 4096) << "the log never filled up";
  for (int i = 0; i < 5; ++i) {
    Answer a = Call(d.Port(), "POST", "/api/articles/article", Article("full"), 30s, headers("lost-"));
    EXPECT_EQ(a.status, 200) << "no answer with the log full";
  }
  EXPECT_EQ(d.Log().find("lost-"), std::string::npos);

  fs::resize_file(d.LogPath(), 0);
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(Call(d.Port(), "POST", "/api/articles/article", Article("room"), 30s, headers("resumed-")).status, 200);
    return d.Log().find("resumed-") != std::string::npos;
  }, 10s)) << "no line logged once the file had room again";
}

}  // namespace
}  // namespace faults
