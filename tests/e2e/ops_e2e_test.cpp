// The operations side through the built binary: service-manager
// notifications, probes while the database goes away and comes back, the
// Prometheus scrape checked by promtool after mixed traffic, and bounded
// label values under many unknown paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::ConnectTo;
using testsupport::ReadAnswer;
using testsupport::Request;
using testsupport::SendAll;

// A TCP proxy in front of PostgreSQL's socket that the test can switch to
// refuse every connection (a stopped server) or to hold every byte (a hung one).
class Proxy {
 public:
  enum Mode { Forward, Refuse, Hang };
  explicit Proxy(std::string upstream) : upstream_(std::move(upstream)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses listen_ and Port must be valid as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Proxy() {
    // The order matters: the threads see stop_ within one poll or sleep, and the descriptors are
    // closed only once all have ended. Closing earlier could let a pump work on a number the
    // system has already given to something else.
    stop_ = true;
    acceptor_.join();  // after it no pump is added
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
  }
  uint16_t Port() const { return port_; }
  void Set(Mode m) {
    mode_ = m;
    // Hang and Forward leave open connections alone; each pump picks up the new mode on its next
    // round.
    if (m != Refuse) return;
    // A stopped server drops every connection.
    std::lock_guard lock(mu_);
    // Shut down, not closed: the pumps still use these numbers. Their recv then returns 0 and they
    // leave by themselves.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      // The kernel has already completed the TCP handshake, so the client sees a connection that
      // opens and is dropped at once.
      if (mode_ == Refuse) {
        ::close(c);
        continue;
      }
      int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un ua{};
      ua.sun_family = AF_UNIX;
      std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", upstream_.c_str());
      if (::connect(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      {
        // Set walks fds_ from the test's thread while this one adds to it.
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        fds_.push_back(u);
      }
      // In Hang mode new connections get this far as well: they open normally, but no byte passes.
      pumps_.emplace_back([this, c, u] { pump(c, u); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      // Nothing is read here, so pending bytes wait in the socket buffers and are delivered when
      // the mode goes back to Forward.
      if (mode_ == Hang) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are let through as well, so that recv reports them and the pump ends
        // instead of spinning on poll.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // The test on n comes first, so a negative n is never turned into a length. Whatever
        // arrives on one side goes to the other, p[1 - i]. When either fails both are shut down,
        // and closing is left to the destructor.
        if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::string upstream_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Forward};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Both ends of every connection made so far, guarded by mu_. Entries stay after their pump has
  // ended and are closed only in the destructor.
  std::vector<int> fds_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // added by the acceptor only
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() : path_((fs::temp_directory_path() / ("kb-notify-" + std::to_string(::getpid()))).string()) {
    // A file left at this path would make bind fail, so it is unlinked first.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  // The next datagram within timeout, or "".
  std::string Receive(std::chrono::milliseconds timeout) {
    // One recv takes exactly one datagram, so two notifications sent in quick succession still
    // come back as two results.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The file name of the last migration this tree carries.
std::string latestMigration() {
  std::string last;
  for (const auto& e : fs::directory_iterator(testsupport::SourceDir() + "/migrations/postgres")) {
    std::string n = e.path().filename().string();
    // Directory order is unspecified, so the greatest name is kept. This takes the names to sort
    // as text in the order the migrations apply. An empty result means there was no .sql file.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sql") == 0 && n > last) last = n;
  }
  return last;
}

// The value of key in a connection string, as libpq reads it.
std::string dsnValue(const std::string& dsn, const std::string& key) {
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), nullptr);
  std::string v;
  // The array ends with an entry whose keyword is null, and options the string does not set have a
  // null val. A string that cannot be parsed gives a null array and so an empty result.
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (key == o->keyword && o->val) v = o->val;
  }
  PQconninfoFree(opts);
  return v;
}

class OpsE2ETest : public testsupport::PgTest {};

TEST_F(OpsE2ETest, ProbesMetricsAndNotifications) {
  std::string host = dsnValue(DSN(), "host"), pgPort = dsnValue(DSN(), "port"), dbname = dsnValue(DSN(), "dbname");
  // libpq takes a host that begins with a slash as a socket directory. The proxy connects to the
  // socket file in it: /run/postgresql and 5432 give /run/postgresql/.s.PGSQL.5432.
  if (host.empty() || host[0] != '/' || pgPort.empty()) GTEST_SKIP() << "needs a DSN with a socket directory";
  Proxy proxy(host + "/.s.PGSQL." + pgPort);
  NotifySocket notify;
  auto dir = fs::temp_directory_path() / ("kb-ops-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  uint16_t port = testsupport::FreePort(), admin = testsupport::FreePort();
  // The binary gets the proxy's TCP port instead of the fixture's DSN, so its database traffic can
  // be cut or held from here.
  std::string connect = "host=127.0.0.1 port=" + std::to_string(proxy.Port()) + " user=postgres dbname=" + dbname;
  // The checks below rest on two of these values: 500ms bounds the readiness probe, and 4096 makes
  // the 5000-byte body too large.
  std::ofstream(dir / "config.yaml") << testsupport::DBSection(connect, "  retry_millis: 5\n  reconnect_max: 1\n")
                                     << "logs:\n  console:\n    level: INFO\n  file:\n    enabled: false\n"
                                        "migrations:\n  path: "
                                     << testsupport::YAMLQuote(testsupport::SourceDir() + "/migrations")
                                     << "\nhttpd:\n  listen: 127.0.0.1:" << port << "\n  admin_listen: 127.0.0.1:" << admin
                                     << "\n  readiness_timeout: 500ms\n  max_body_bytes: 4096\n";
  ::setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
  // NOTIFY_SOCKET is set only around this start: the child inherits it, and commands the test runs
  // later do not.
  testsupport::Process p({testsupport::BinaryPath(), "run", "--config", (dir / "config.yaml").string()}, dir.string());
  ::unsetenv("NOTIFY_SOCKET");

  // READY=1 comes once the main listener accepts.
  ASSERT_EQ(notify.Receive(30s), "READY=1") << p.Stderr();
  // The line is written before READY=1; the pipe may hand it over a moment later.
  EXPECT_TRUE(p.WaitForStderr("HTTP listening to", 5s)) << "ready only after the listener is up";
  EXPECT_TRUE(p.WaitForStderr("Version, version=0.2.0, commit=", 5s)) << p.Stderr();

  Answer health = Request(admin, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  Answer ready = Request(admin, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  // The expected name is read from the source tree, so a new migration needs no change here.
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"database\":\"ok\",\"migration\":\"" + latestMigration() + "\"}\n");
  // This 404 is counted too: it is the one on top of the ten thousand in the unmatched total
  // below.
  EXPECT_EQ(Request(port, "GET", "/metrics").status, 404) << "with an admin address the probes live there only";
  EXPECT_EQ(Request(port, "GET", "/openapi.json").status, 200);

  // Mixed traffic: answers of every class, a refused body, unknown paths.
  EXPECT_EQ(Request(port, "POST", "/api/articles/article", R"({"Title":"t","Content":"c","ProjectId":1})").status, 200);
  EXPECT_EQ(Request(port, "POST", "/api/articles/article_by_id", R"({"articleId":1})").status, 200);
  // The only 5xx on this route; the counter check below expects exactly 1, so another failing
  // request here would break it.
  EXPECT_EQ(Request(port, "POST", "/api/articles/article", R"({"Title":""})").status, 500);
  EXPECT_EQ(Request(port, "GET", "/api/articles/article").status, 405);
  EXPECT_EQ(Request(port, "OPTIONS", "/api/articles/article").status, 200);
  EXPECT_EQ(Request(port, "POST", "/api/articles/article", std::string(5000, ' ')).status, 413);
  // Unmatched as well, but not a GET, so it stays out of the 10001.
  EXPECT_EQ(Request(port, "BREW", "/coffee").status, 404);

  // Ten thousand distinct unknown paths over one keep-alive connection.
  {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    std::string buf;
    for (int i = 0; i < 10000; ++i) {
      // Path and query both differ each time, so either one leaking into a label would show up as
      // new series.
      std::string req = "GET /unknown-" + std::to_string(i) + "?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_TRUE(SendAll(fd, req));
      ASSERT_EQ(ReadAnswer(fd, buf).status, 404) << i;
    }
    ::close(fd);
  }

  Answer scrape = Request(admin, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape.head;
  const std::string& m = scrape.body;
  std::set<std::string> routes;
  std::regex route("route=\"([^\"]*)\"");
  // Capture group 1 is the label value alone, and the set keeps each route once however many
  // series carry it.
  for (std::sregex_iterator it(m.begin(), m.end(), route), end; it != end; ++it) routes.insert((*it)[1]);
  EXPECT_LE(routes.size(), 20u) << m;
  EXPECT_TRUE(routes.count("unmatched"));
  EXPECT_TRUE(routes.count("/api/articles/article"));
  // One series per unknown path would take at least ten thousand lines.
  EXPECT_LT(std::count(m.begin(), m.end(), '\n'), 600) << "series stay bounded";
  // The unknown paths and the /metrics asked of the main listener.
  EXPECT_NE(m.find("knowledgebase_http_requests_total{route=\"unmatched\",method=\"GET\",code=\"4xx\"} 10001\n"),
            std::string::npos);
  EXPECT_NE(m.find("knowledgebase_http_requests_total{route=\"/api/articles/article\",method=\"POST\",code=\"5xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(m.find("knowledgebase_http_rejected_requests_total{reason=\"body_too_large\"} 1\n"), std::string::npos);
  EXPECT_NE(m.find("knowledgebase_db_transactions_total{kind=\"write\",outcome=\"commit\"}"), std::string::npos);
  EXPECT_NE(m.find("knowledgebase_build_info{version=\"0.2.0\",commit=\""), std::string::npos);
  // Searches the whole scrape, so a path in any label or metric name would be found, not just one
  // in route.
  EXPECT_EQ(m.find("unknown-"), std::string::npos);

  // The real tool reads the scrape.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    // The temporary stream closes the file at the end of this statement, before the shell command
    // opens it.
    std::ofstream(dir / "scrape.txt") << m;
    std::string cmd = "promtool check metrics < '" + (dir / "scrape.txt").string() + "' > '" +
                      (dir / "promtool.txt").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(dir / "promtool.txt");
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << out;
  } else {
    // A missing tool fails the test instead of skipping this check.
    ADD_FAILURE() << "promtool is missing (Debian package prometheus)";
  }

  // PostgreSQL stops: not ready within the deadline, still alive.
  proxy.Set(Proxy::Refuse);
  auto t0 = std::chrono::steady_clock::now();
  Answer down = Request(admin, "GET", "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"status\":\"unavailable\",\"database\":\"unreachable\",\"migration\":\"unknown\"}\n");
  // The readiness timeout of 500 ms plus a second of slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // Liveness must not depend on the database, or a service manager would restart a healthy process
  // during an outage.
  EXPECT_EQ(Request(admin, "GET", "/healthz").status, 200);

  // PostgreSQL hangs: the answer still comes within the deadline.
  proxy.Set(Proxy::Hang);
  // Repeated so that a check stuck on the silent connection would show if it held up the probes
  // after it.
  for (int i = 0; i < 3; ++i) {
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(admin, "GET", "/readyz").status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }

  // Back again: ready without a restart.
  proxy.Set(Proxy::Forward);
  int status = 0;
  // Recovery takes an unknown time, so the probe is polled for up to 20 s, and status keeps the
  // last answer for the check below.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if ((status = Request(admin, "GET", "/readyz").status) == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);

  // The stop: STOPPING=1, then an orderly exit.
  p.Signal(SIGTERM);
  // Receive returns the oldest datagram waiting, so any other notification sent since READY=1
  // would fail this.
  EXPECT_EQ(notify.Receive(10s), "STOPPING=1");
  EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
  fs::remove_all(dir);
}

TEST(VersionE2ETest, PrintsVersionAndCommitWithoutAConfig) {
  auto dir = fs::temp_directory_path() / ("kb-version-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The last case names a config that does not exist, so it passes only if the version is printed
  // without loading one.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, std::vector<std::string>{"--version"},
                                        std::vector<std::string>{"--config", "/nonexistent.yaml", "version"}}) {
    auto r = testsupport::RunBinary(args, dir.string());
    EXPECT_EQ(r.status, 0) << r.err;
    // regex_match has to cover the whole output, so an extra line fails too. The commit is 7 to 40
    // hex digits, perhaps with -dirty, or the word unknown.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("knowledgebase 0\\.2\\.0 \\(commit ([0-9a-f]{7,40}(-dirty)?|unknown)\\)\n")))
        << r.out;
  }
  EXPECT_FALSE(fs::exists(dir / "var")) << "nothing was started";
  fs::remove_all(dir);
}

TEST(SystemdUnitTest, VerifiesWhenSystemdAnalyzeIsPresent) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  std::string unit = testsupport::SourceDir() + "/deploy/knowledgebase.service";
  auto dir = fs::temp_directory_path() / ("kb-unit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The unit names the installed binary; verify it against the built one.
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // systemd-analyze verify also checks that the executable exists, and the installed path need not
  // exist on a build machine.
  text = std::regex_replace(text, std::regex("/usr/local/bin/knowledgebase"), testsupport::BinaryPath());
  std::ofstream(dir / "knowledgebase.service") << text;
  std::string cmd = "SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no '" + (dir / "knowledgebase.service").string() +
                    "' > '" + (dir / "out.txt").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream o(dir / "out.txt");
  std::string out((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
  // A warning about the unit can come with exit status 0, so the output is searched for its name
  // as well.
  EXPECT_EQ(out.find("knowledgebase.service:"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
