/*
 * Starts the server binary and a private PostgreSQL cluster for the fault tests, and gives them
 * the means to load and observe both. Requests go from RequestText through Call, which reads the
 * answer from a raw socket, and CreatedId takes the id out of it. The database probes rest on
 * Scalar, which connects anew for each query, while Locker keeps its connection open to hold a
 * lock. Daemon writes a configuration, starts the process and counts as started only once it
 * reports that it listens; Cluster works through the scripts/pg command.
 */
#include "tests/faults/fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "library/json/json.hpp"
#include "tests/support/http_client.hpp"

namespace faults {

std::string RequestText(std::string_view method, std::string_view path, std::string_view body,
                        std::string_view headers) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  // Call reads until the connection closes, so it depends on this Connection: close.
  out += "Host: 127.0.0.1\r\nConnection: close\r\n";
  out += headers;
  // These two headers make an OPTIONS request a CORS preflight.
  if (method == "OPTIONS") out += "Origin: http://example.test\r\nAccess-Control-Request-Method: POST\r\n";
  if (!body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The answer ends where the server closes the connection; Content-Length is not looked at. The
// deadline covers connecting, sending and reading together.
Answer Call(uint16_t port, std::string_view method, std::string_view path, std::string_view body,
            Clock::duration timeout, std::string_view headers) {
  Answer a;
  auto start = Clock::now();
  auto deadline = start + timeout;
  int fd = testsupport::ConnectTo(port);
  if (fd < 0) return a;
  std::string req = RequestText(method, path, body, headers);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most a second at a time; a timeout or an interrupted poll goes back to the deadline
    // check above.
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  a.took = Clock::now() - start;
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters: the status takes three, from index 9. An answer completed
  // past the deadline counts as none, so status stays 0, though took is set.
  if (raw.size() < 12 || end == std::string::npos || Clock::now() >= deadline) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.body = raw.substr(end + 4);
  return a;
}

// The title is pasted in unescaped, so it must not hold quotes or backslashes.
std::string Article(const std::string& title) {
  return R"({"Title":")" + title + R"(","Content":"text","ProjectId":1})";
}

// Each level is checked before the next is entered, so an unexpected shape gives 0 instead of an
// exception.
int64_t CreatedId(const Answer& a) {
  if (a.status != 200) return 0;
  auto [j, err] = json::ParseFirst(a.body);
  if (err || !j.is_object()) return 0;
  const auto* data = j.as_object().if_contains("Data");
  if (!data || !data->is_object()) return 0;
  const auto* article = data->as_object().if_contains("Article");
  if (!article || !article->is_object()) return 0;
  const auto* id = article->as_object().if_contains("Id");
  return id && id->is_int64() ? id->as_int64() : 0;
}

bool Eventually(const std::function<bool()>& pred, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    // A last look after the deadline, so a condition that came true during the final sleep still
    // counts. pred runs at least once, even with a zero timeout.
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Counts lines, not occurrences: a record holding text twice counts once, and text found only on a
// stack line does not count.
int CountRecords(const std::string& log, std::string_view text) {
  int n = 0;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // A last line without a newline runs to the end of the log; pos then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + pos, end - pos);
    // A record starts with its date (2026/12/15 ...); stack lines do not.
    bool record = line.size() > 5 && line.substr(0, 2) == "20" && line[4] == '/';
    if (record && line.find(text) != std::string_view::npos) ++n;
    pos = end + 1;
  }
  return n;
}

std::string Scalar(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    out = std::string("error: ") + PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    // A command without rows, such as an UPDATE, is a success too and gives "".
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(r);
    } else if (PQntuples(r) > 0 && PQnfields(r) > 0) {
      // Copied into out before PQclear, which frees the value. An SQL NULL reads as "".
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
  }
  // libpq wants PQfinish even after a failed connection.
  PQfinish(c);
  return out;
}

int LockWaiters(const std::string& dsn) {
  return std::atoi(Scalar(dsn,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'")
                       .c_str());
}

// The backend_type condition leaves out background processes such as autovacuum workers, which can
// be attached to the same database.
int Sessions(const std::string& dsn) {
  return std::atoi(Scalar(dsn,
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid() AND backend_type = 'client backend'")
                       .c_str());
}

Locker::Locker(const std::string& dsn, const std::string& sql) : c_(PQconnectdb(dsn.c_str())) {
  if (PQstatus(c_) != CONNECTION_OK) return;
  // Both statements go in one PQexec, which returns the result of the last one run, so ok_ tells
  // whether sql itself succeeded: LOCK TABLE gives COMMAND_OK, SELECT ... FOR UPDATE gives
  // TUPLES_OK.
  PGresult* r = PQexec(c_, ("BEGIN; " + sql).c_str());
  ok_ = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
}

Locker::~Locker() { Release(); }

// May be called twice: the tests release early, and the destructor then finds c_ null.
void Locker::Release() {
  if (!c_) return;
  if (ok_) PQclear(PQexec(c_, "COMMIT"));
  ok_ = false;
  PQfinish(c_);
  c_ = nullptr;
}

namespace {

// In a single-quoted YAML string only the quote needs escaping, by doubling: it's becomes 'it''s'.
std::string yamlQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

// A file that cannot be opened reads as "", so Log() can be polled while the log does not exist.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Daemon::Daemon(const std::string& dsn, const std::string& name, const DaemonOptions& o) {
  dir_ = fs::temp_directory_path() / ("kb-faults-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "var/log");
  const rlim_t limit = o.fileSizeLimit;
  std::function<void()> inChild;
  if (limit > 0) {
    inChild = [limit] {
      rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    };
  }
  // FreePort only finds a port and the daemon binds it later, so a lost port is worth up to three
  // tries.
  for (int attempt = 0; attempt < 3 && !proc_; ++attempt) {
    port_ = testsupport::FreePort();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts. Order matters: o.db continues the db section and o.httpd the httpd section.
    std::ofstream(dir_ / "config.yaml") << testsupport::DBSection(o.connect.empty() ? dsn : o.connect,
                                                                  "  retry_millis: 5\n")
                                        << o.db
                                        << "logs:\n  console:\n    enabled: true\n    level: INFO\n"
                                           "  file:\n    enabled: true\n    level: INFO\n    path: var/log/kb.log\n"
                                           "migrations:\n  path: "
                                        << yamlQuote(testsupport::SourceDir() + "/migrations")
                                        << "\nhttpd:\n  listen: 127.0.0.1:" << port_ << "\n"
                                        << o.httpd;
    auto p = std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::BinaryPath(), "run", "--config", (dir_ / "config.yaml").string()},
        dir_.string(), inChild);
    if (p->WaitForStderr("HTTP listening to", 60s)) {
      proc_ = std::move(p);
    } else {
      p->Signal(SIGKILL);
      p->Wait();
      // Another process may have taken the port in between: try another one.
      if (p->Stderr().find("Failed to listen") == std::string::npos || attempt == 2) {
        ADD_FAILURE() << "the server did not start:\n" << p->Stderr();
        break;
      }
    }
  }
}

Daemon::~Daemon() {
  // After Stop the exit status belongs to the test; otherwise a clean exit is expected here.
  if (proc_ && !stopped_) {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(60s), 0) << proc_->Stderr().substr(0, 20000);
  }
  proc_.reset();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

std::string Daemon::Log() const { return readFile(LogPath()); }

int Daemon::Stop(Clock::duration timeout) {
  stopped_ = true;
  proc_->Signal(SIGTERM);
  return proc_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

Cluster::Cluster() {
  dir_ = fs::temp_directory_path() / ("kb-faults-pg-" + std::to_string(::getpid()));
  port_ = testsupport::FreePort();
  fs::create_directories(dir_);
  // The server may run as another user: it must reach its directory.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  if (run("start " + dir_.string() + " " + std::to_string(port_)) != 0) return;
  std::string url = testsupport::SourceDir() + "/scripts/pg url " + dir_.string() + " " + std::to_string(port_);
  // run() discards output, so the DSN is read through a pipe of its own.
  FILE* f = ::popen(url.c_str(), "r");
  if (!f) return;
  char buf[1024] = {};
  if (std::fgets(buf, sizeof buf, f)) dsn_ = buf;
  ::pclose(f);
  while (!dsn_.empty() && (dsn_.back() == '\n' || dsn_.back() == '\r')) dsn_.pop_back();
  ok_ = !dsn_.empty();
}

// Also runs when the constructor returned early, so a half-made cluster is removed too.
Cluster::~Cluster() { (void)run("remove " + dir_.string()); }

int Cluster::run(const std::string& args) const {
  return std::system((testsupport::SourceDir() + "/scripts/pg " + args + " >/dev/null 2>&1").c_str());
}

bool Cluster::Stop() { return run("stop " + dir_.string()) == 0; }

// Same directory and port as in the constructor, the two values dsn_ was obtained from.
bool Cluster::Start() { return run("start " + dir_.string() + " " + std::to_string(port_)) == 0; }

bool Cluster::Restart() { return Stop() && Start(); }

}  // namespace faults
