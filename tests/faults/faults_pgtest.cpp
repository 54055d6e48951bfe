// Faults from outside, through the built binary: a client that leaves while
// its request waits on the database, the log file removed while running, and
// PostgreSQL stopped and started again under load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "library/json/json.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string requestText(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(uint16_t port, std::string_view path, std::string_view body) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = requestText(path, body);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.body = raw.substr(end + 4);
  return a;
}

int64_t createdId(const Answer& a) {
  if (a.status != 200) return 0;
  auto [j, err] = json::ParseFirst(a.body);
  if (err || !j.is_object()) return 0;
  const auto* id = j.as_object().at("Data").as_object().at("Article").as_object().if_contains("Id");
  return id && id->is_int64() ? id->as_int64() : 0;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string yamlQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

// The daemon on dsn in a directory of its own, logging to var/log/kb.log there.
struct Daemon {
  fs::path dir;
  uint16_t port = 0;
  std::unique_ptr<testsupport::Process> proc;

  Daemon(const std::string& dsn, const std::string& name) {
    dir = fs::temp_directory_path() / ("kb-faults-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir / "var/log");
    for (int attempt = 0; attempt < 3 && !proc; ++attempt) {
      port = freePort();
      std::ofstream(dir / "config.yaml") << "db:\n  type: pgdirect\n  connect: " << yamlQuote(dsn) << testsupport::DBConfigYAML()
                                         << "\n  retry_millis: 5\n"
                                            "logs:\n  console:\n    enabled: true\n    level: INFO\n"
                                            "  file:\n    enabled: true\n    level: INFO\n    path: var/log/kb.log\n"
                                            "migrations:\n  path: "
                                         << yamlQuote(testsupport::SourceDir() + "/migrations")
                                         << "\nhttpd:\n  listen: 127.0.0.1:" << port << "\n";
      auto p = std::make_unique<testsupport::Process>(
          std::vector<std::string>{testsupport::BinaryPath(), "run", "--config", (dir / "config.yaml").string()},
          dir.string());
      if (p->WaitForStderr("HTTP listening to", 60s)) {
        proc = std::move(p);
      } else {
        p->Signal(SIGKILL);
        ADD_FAILURE() << "the server did not start:\n" << p->Stderr();
      }
    }
  }
  ~Daemon() {
    if (proc) {
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(60s), 0) << proc->Stderr().substr(0, 20000);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string logFile() const {
    std::ifstream in(dir / "var/log/kb.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::string article(const std::string& title) {
  return R"({"Title":")" + title + R"(","Content":"text","ProjectId":1})";
}

class FaultsTest : public testsupport::PgTest {};

// A client that goes away while its write waits for a table lock leaves no
// transaction of the daemon open once the lock is gone.
TEST_F(FaultsTest, ClientLeavingMidRequestLeavesNoTransactionOpen) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "leave");
  ASSERT_TRUE(d.proc);
  ASSERT_EQ(post(d.port, "/api/articles/article", article("warm")).status, 200);

  PGconn* locker = PQconnectdb(DSN().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE;"));

  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    int fd = connectTo(d.port);
    ASSERT_GE(fd, 0);
    std::string req = requestText("/api/articles/article", article("left-" + std::to_string(i)));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the requests now wait on the lock
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(300ms);
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);

  // Whatever the daemon did with the abandoned writes, it leaves no
  // transaction open behind them.
  std::string open;
  for (int i = 0; i < 100; ++i) {
    open = Database().Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND state LIKE 'idle in transaction%'");
    if (open == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(open, "0");
  EXPECT_EQ(post(d.port, "/api/articles/article", article("after")).status, 200);
}

// The log file removed while running: the daemon keeps serving, and its
// next lines land in a file at the configured path again.
TEST_F(FaultsTest, LogFileRemovedWhileRunning) {
  ASSERT_FALSE(testsupport::ApplyMigrations(DSN()));
  Daemon d(DSN(), "logs");
  ASSERT_TRUE(d.proc);
  ASSERT_EQ(post(d.port, "/api/articles/article", article("before")).status, 200);
  ASSERT_NE(d.logFile().find("Created article"), std::string::npos);
  fs::remove(d.dir / "var/log/kb.log");
  // The writer looks at the path at most once a second.
  for (int i = 0; i < 30 && d.logFile().find("Created article") == std::string::npos; ++i) {
    ASSERT_EQ(post(d.port, "/api/articles/article", article("after-" + std::to_string(i))).status, 200);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(d.logFile().find("Created article"), std::string::npos)
      << "no log file at the configured path after it was removed";
}

// PostgreSQL stopped under load and started again: every write answered 200
// is stored, failures are answered (never a hang), and the pool recovers
// without a restart: the first request after the restart succeeds.
TEST_F(FaultsTest, PostgresStoppedAndStartedUnderLoad) {
  std::string pg = testsupport::SourceDir() + "/scripts/pg";
  fs::path cluster = fs::temp_directory_path() / ("kb-faults-pg-" + std::to_string(::getpid()));
  uint16_t pgPort = freePort();
  auto sh = [&](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  fs::create_directories(cluster);
  fs::permissions(cluster, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(sh(pg + " start " + cluster.string() + " " + std::to_string(pgPort)), 0);
  struct cleanup {
    std::string cmd;
    ~cleanup() { (void)std::system((cmd + " >/dev/null 2>&1").c_str()); }
  } removeCluster{pg + " remove " + cluster.string()};
  std::string dsn = "host=" + cluster.string() + " port=" + std::to_string(pgPort) + " user=postgres dbname=postgres";
  {
    FILE* f = ::popen((pg + " url " + cluster.string() + " " + std::to_string(pgPort)).c_str(), "r");
    ASSERT_TRUE(f);
    char buf[1024] = {};
    if (std::fgets(buf, sizeof buf, f)) dsn = buf;
    ::pclose(f);
    while (!dsn.empty() && (dsn.back() == '\n' || dsn.back() == '\r')) dsn.pop_back();
  }
  ASSERT_FALSE(testsupport::ApplyMigrations(dsn));
  Daemon d(dsn, "restart");
  ASSERT_TRUE(d.proc);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int64_t> acknowledged;
  std::atomic<int> failed{0}, other{0};
  std::vector<std::thread> load;
  for (int w = 0; w < 4; ++w) {
    load.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        Answer a = post(d.port, "/api/articles/article", article("load-" + std::to_string(w) + "-" + std::to_string(i)));
        if (int64_t id = createdId(a)) {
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
  ASSERT_EQ(sh(pg + " stop " + cluster.string()), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(sh(pg + " start " + cluster.string() + " " + std::to_string(pgPort)), 0);
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_GT(failed.load(), 0) << "no request failed while the database was down";
  EXPECT_EQ(other.load(), 0) << "requests without an answer";

  // The pool holds no dead connection now: requests succeed at once.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(post(d.port, "/api/articles/article", article("after-" + std::to_string(i))).status, 200) << i;
  }

  PGconn* c = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  std::set<int64_t> stored;
  PGresult* r = PQexec(c, "SELECT id FROM articles");
  for (int i = 0; i < PQntuples(r); ++i) stored.insert(std::atoll(PQgetvalue(r, i, 0)));
  PQclear(r);
  PQfinish(c);
  for (int64_t id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged article " << id << " not stored";
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
