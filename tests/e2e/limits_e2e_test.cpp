// What a stranger can make the server hold, through the built binary: body
// caps, the bound on queued work, deadlines, the connection cap, and a client
// that half-closes. Limits are checked by behaviour: answers, closed
// connections, rows stored, the process alive and its peak memory.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <libpq-fe.h>

#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PostText;

// Result of Conn::read. With status 0, closed tells an ended connection from a wait that ran out.
// After a complete answer closed stays false even if the server hangs up right behind it, so tests
// ask closedByPeer for that.
struct Answer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  bool closed = false;  // the server ended the connection
};

// One connection over loopback; every wait is bounded.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(testsupport::ConnectTo(port)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time in its destructor.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False once the server no longer takes bytes.
  bool send(std::string_view data) { return testsupport::SendAll(fd_, data); }
  // Ends only the sending side: the server sees end of input, while read can still receive the
  // answer.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer with a Content-Length body.
  Answer read(std::chrono::milliseconds timeout = 10s) {
    Answer a;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Total bytes of head and body, unknown until the blank line has arrived. A head of 100 bytes
    // with Content-Length 22 gives 122, and the loop keeps filling until buf_ holds that many.
    size_t need = std::string::npos;
    for (;;) {
      size_t headEnd = buf_.find("\r\n\r\n");
      if (headEnd != std::string::npos && need == std::string::npos) {
        a.head = buf_.substr(0, headEnd + 4);
        need = headEnd + 4;
        // Header names are case-insensitive, hence the lower-cased search. Lower-casing keeps
        // every position, so p is valid in a.head too, and 18 is the length of the searched text.
        // Without the header the body counts as empty.
        auto p = lower(a.head).find("\r\ncontent-length: ");
        if (p != std::string::npos) need += std::stoul(a.head.substr(p + 18));
      }
      if (need != std::string::npos && buf_.size() >= need) {
        // The status code follows the nine characters of "HTTP/1.1 ".
        a.status = std::stoi(a.head.substr(9, 3));
        a.body = buf_.substr(a.head.size(), need - a.head.size());
        // Bytes past this answer stay in buf_ for the next read.
        buf_.erase(0, need);
        return a;
      }
      if (!fill(deadline)) {
        // A partial answer is not lost on a timeout: its bytes stay in buf_, and a later read goes
        // on from there. The flood test reads the same connections twice and depends on this.
        a.closed = eof_;
        return a;
      }
    }
  }
  // True when the server ends the connection in time (what it still sends is dropped).
  bool closedByPeer(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) buf_.clear();
    // The loop also stops at the deadline or without a valid descriptor; eof_ is what separates a
    // real close from those.
    return eof_;
  }

  static std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

 private:
  // Appends what arrives; false at the end of the stream or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    // The time left is worked out anew from a fixed deadline, so a peer that trickles bytes cannot
    // stretch the wait. Less than one millisecond counts as over, and a timeout of 0 ms therefore
    // uses only what buf_ already holds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as the server ending the
    // connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A read that any running server answers 200.
constexpr std::string_view kTree = R"({"ProjectIds":[1]})";

// An article create whose body is about n bytes.
std::string articleOfSize(size_t n, std::string_view title = "big") {
  std::string pre = R"({"Title":")" + std::string(title) + R"(","ProjectId":1,"Content":")";
  // The 2 stands for the closing quote and brace. With the title "big" the prefix is 40 bytes, so
  // n = 70000 gives 69958 x's and exactly 70000 bytes. The comparison keeps the unsigned
  // subtraction from wrapping when n is too small; the content is then empty.
  return pre + std::string(n > pre.size() + 2 ? n - pre.size() - 2 : 0, 'x') + "\"}";
}

// The server's peak resident memory in KiB (VmHWM).
long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The rfind from position 0 is a prefix test. std::stol skips the blanks after the label and
    // stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class LimitsE2ETest : public testsupport::SchemaPgTest {
 protected:
  void TearDown() override {
    // The server has to exit before the base fixture takes down what it set up, since the process
    // still has database sessions.
    stop();
    SchemaPgTest::TearDown();
  }

  // Starts the binary with these extra httpd keys (YAML lines, two-space indented).
  void start(const std::string& httpd) {
    dir_ = fs::temp_directory_path() / ("kb-limits-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Another process may take the free port before the server binds it, so each attempt picks a
    // new one. If all three fail, server_ stays null, which is why each test asserts it after
    // start.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
      port_ = testsupport::FreePort();
      std::ofstream(dir_ / "config.yaml") << testsupport::DBSection(DSN(), "  retry_millis: 5\n")
                                          << "logs:\n  console:\n    enabled: true\n    level: INFO\n"
                                             "  file:\n    enabled: false\n"
                                             "migrations:\n  path: "
                                          << testsupport::YAMLQuote(testsupport::SourceDir() + "/migrations")
                                          << "\nhttpd:\n  listen: 127.0.0.1:" << port_ << "\n"
                                          << httpd;
      auto p = std::make_unique<testsupport::Process>(
          std::vector<std::string>{testsupport::BinaryPath(), "run", "--config", (dir_ / "config.yaml").string()},
          dir_.string());
      if (p->WaitForStderr("HTTP listening to", 30s)) {
        server_ = std::move(p);
      } else {
        p->Signal(SIGKILL);
        ADD_FAILURE() << "the server did not start:\n" << p->Stderr();
      }
    }
  }
  void stop() {
    // With no server running only the directory is removed, so this also works after a failed
    // start.
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << server_->Stderr().substr(0, 20000);
      server_.reset();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool alive() {
    // Opens a connection of its own, so it yields false when the connection cap leaves no room, as
    // well as when the server is down.
    Conn c(port_);
    c.send(PostText("/api/articles/get_articles_tree", kTree));
    return c.read().status == 200;
  }
  std::string articles() { return Database().Scalar("SELECT count(*) FROM articles"); }

  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> server_;
};

TEST_F(LimitsE2ETest, OversizedBodiesAreRefusedAndNothingIsStored) {
  start("  max_body_bytes: 65536\n  max_import_body_bytes: 262144\n");
  ASSERT_TRUE(server_);
  {
    Conn c(port_);
    // 70000 bytes against a cap of 65536.
    c.send(PostText("/api/articles/article", articleOfSize(70000)));
    Answer a = c.read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "Request Entity Too Large\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  // Each row is a little over 100000 bytes. Three exceed the import cap of 262144, while one fits
  // it although it is above the general cap of 65536.
  std::string rows = R"({"ArticleId":0,"Title":"imported","Text":")" + std::string(100000, 'y') + R"(","ProjectId":1})";
  {
    Conn c(port_);
    c.send(PostText("/api/articles/import", R"({"articles":[)" + rows + "," + rows + "," + rows + "]}"));
    EXPECT_EQ(c.read().status, 413);
  }
  EXPECT_EQ(articles(), "0");
  {
    SCOPED_TRACE("the import has a cap of its own");
    Conn c(port_);
    c.send(PostText("/api/articles/import", R"({"articles":[)" + rows + "]}"));
    Answer a = c.read();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(articles(), "1");
  }
}

TEST_F(LimitsE2ETest, FloodIsAnswered503WithBoundedMemory) {
  start("  workers: 2\n  max_queued_requests: 2\n  max_queued_body_bytes: 4194304\n  max_connections: 512\n");
  ASSERT_TRUE(server_);
  // Has to run before the lock is taken, because ACCESS EXCLUSIVE blocks plain reads of the table
  // too.
  ASSERT_TRUE(alive());
  // Every writer waits on this lock until the flood is over.
  PGconn* lock = PQconnectdb(DSN().c_str());
  ASSERT_EQ(PQstatus(lock), CONNECTION_OK) << PQerrorMessage(lock);
  // LOCK TABLE lasts until the transaction ends, so the transaction is left open until the
  // ROLLBACK below.
  PQclear(PQexec(lock, "BEGIN; LOCK TABLE articles IN ACCESS EXCLUSIVE MODE"));

  // VmHWM is a high-water mark, so growth from here on is the flood's even if the memory is freed
  // again before the second reading.
  long before = peakKiB(server_->Pid());
  // 160 bodies of 1 MiB: far more than the 4 MiB that may be held at once.
  std::vector<std::unique_ptr<Conn>> conns;
  // Four bodies of 1000000 bytes fit into the 4194304 allowed; a fifth would not.
  std::string body = articleOfSize(1000000, "flood");
  for (int i = 0; i < 160; i++) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->ok());
    // The result is ignored, as the server may refuse and hang up before it has taken the whole
    // body.
    c->send(PostText("/api/articles/article", body));
    conns.push_back(std::move(c));
  }
  int busy = 0, waiting = 0;
  for (auto& c : conns) {
    Answer a = c->read(200ms);
    // No answer within 200 ms means the request is held up behind the lock. A connection closed
    // without an answer would land here too and push waiting past its limit.
    if (a.status == 0) {
      waiting++;
      continue;
    }
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Service Unavailable\n");
    EXPECT_NE(Conn::lower(a.head).find("\r\nretry-after: 1\r\n"), std::string::npos) << a.head;
    busy++;
  }
  long after = peakKiB(server_->Pid());
  RecordProperty("peak_kib_before", std::to_string(before));
  RecordProperty("peak_kib_after", std::to_string(after));
  EXPECT_GT(busy, 140);
  EXPECT_LE(waiting, 4);  // two handled, two queued
  // All 160 bodies together are 156250 KiB, so a server that kept them would go far beyond these
  // 65536 KiB.
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";

  PQclear(PQexec(lock, "ROLLBACK"));
  PQfinish(lock);
  int stored = 0;
  for (auto& c : conns) {
    // Requests that were held now finish with 200. Refused ones have no second answer, so they add
    // nothing to stored.
    Answer a = c->read(waiting ? 10s : 0ms);
    if (a.status == 200) stored++;
  }
  EXPECT_EQ(stored, waiting);
  EXPECT_EQ(articles(), std::to_string(stored));
  EXPECT_TRUE(alive());
}

TEST_F(LimitsE2ETest, SlowClientsAreCutOffByDeadlines) {
  start("  read_header_timeout: 300ms\n  read_body_timeout: 300ms\n  idle_timeout: 300ms\n");
  ASSERT_TRUE(server_);
  Conn head(port_), body(port_), idle(port_);
  // No blank line follows, so the request head never ends.
  head.send("POST /api/articles/article HTTP/1.1\r\nHost: x\r\n");
  std::string create = PostText("/api/articles/article", articleOfSize(1000, "slow"));
  // The last ten bytes are held back, so the server waits for a body that stays short of its
  // Content-Length.
  body.send(create.substr(0, create.size() - 10));
  idle.send(PostText("/api/articles/get_articles_tree", kTree));
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_TRUE(head.closedByPeer());
  EXPECT_TRUE(body.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ(articles(), "0");
  EXPECT_TRUE(alive());
}

TEST_F(LimitsE2ETest, ConnectionsPastTheCapAreClosed) {
  start("  max_connections: 3\n");
  ASSERT_TRUE(server_);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<Conn>(port_));
    held.back()->send(PostText("/api/articles/get_articles_tree", kTree));
    // Having the answer proves that this connection was accepted and counted before the next one
    // is opened.
    EXPECT_EQ(held.back()->read().status, 200);
  }
  Conn over(port_);
  EXPECT_TRUE(over.closedByPeer());
  held.pop_back();
  bool served = false;
  // The server notices the freed slot with some delay, so a refusal is retried up to 100 times.
  // Two connections are still held, and alive needs the third slot.
  for (int i = 0; i < 100 && !served; i++) served = alive();
  EXPECT_TRUE(served);
}

TEST_F(LimitsE2ETest, HalfClosedClientGetsItsAnswer) {
  start("");
  ASSERT_TRUE(server_);
  Conn c(port_);
  c.send(PostText("/api/articles/article", R"({"Title":"half","Content":"x","ProjectId":1})"));
  // The end of input arrives right behind the request and must not be taken for a client that has
  // left.
  c.halfClose();
  Answer a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("Title":"half")"), std::string::npos) << a.body;
  EXPECT_EQ(Database().Scalar("SELECT count(*) FROM articles WHERE title = 'half'"), "1");
}

}  // namespace
