#pragma once
// What the fault tests share: the daemon run from its binary in a directory
// of its own, plain HTTP requests with a deadline, a private PostgreSQL
// cluster that a test may stop and restart, and a few database probes.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

struct pg_conn;

namespace faults {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An answer; status 0 when none came (refused, closed, or past the deadline).
struct Answer {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

// A request that closes its connection; body is sent as JSON when not empty;
// headers are more header lines, each ending in CRLF.
std::string RequestText(std::string_view method, std::string_view path, std::string_view body,
                        std::string_view headers = {});
// One request on a connection of its own, answered within timeout.
Answer Call(uint16_t port, std::string_view method, std::string_view path, std::string_view body = {},
            Clock::duration timeout = 60s, std::string_view headers = {});
inline Answer Post(uint16_t port, std::string_view path, std::string_view body, Clock::duration timeout = 60s) {
  return Call(port, "POST", path, body, timeout);
}

// The body of an article create.
std::string Article(const std::string& title);
// The id of the article an article create answered, 0 when it failed.
int64_t CreatedId(const Answer& a);

// Polls pred every 50ms until it holds or timeout passes; its last value.
bool Eventually(const std::function<bool()>& pred, Clock::duration timeout = 30s);

// Log records (lines that start with a date) holding text.
int CountRecords(const std::string& log, std::string_view text);

// The first column of the first row of sql on a connection of its own; ""
// for no row, "error: ..." on failure.
std::string Scalar(const std::string& dsn, const std::string& sql);
// Sessions of the database at dsn other than the asking one that wait for a lock.
int LockWaiters(const std::string& dsn);
// Client sessions of the database at dsn other than the asking one.
int Sessions(const std::string& dsn);

// A connection that holds a lock in an open transaction until Release.
class Locker {
 public:
  // Runs BEGIN and then sql (a LOCK TABLE or a SELECT ... FOR UPDATE).
  Locker(const std::string& dsn, const std::string& sql);
  ~Locker();
  bool Ok() const { return ok_; }
  // Commits, which lets the waiters go, and closes the connection.
  void Release();

 private:
  ::pg_conn* c_ = nullptr;
  bool ok_ = false;
};

struct DaemonOptions {
  std::string db;     // more keys under db:, each line indented by two spaces
  std::string httpd;  // more keys under httpd:
  std::string connect;  // db.connect when set, instead of the DSN given
  rlim_t fileSizeLimit = 0;  // RLIMIT_FSIZE of the daemon in bytes (0: inherited)
};

// The daemon on dsn in a directory of its own, logging to var/log/kb.log
// there (INFO and up) and to standard error. Stopped with SIGTERM at the end.
class Daemon {
 public:
  Daemon(const std::string& dsn, const std::string& name, const DaemonOptions& options = {});
  ~Daemon();

  explicit operator bool() const { return proc_ != nullptr; }
  uint16_t Port() const { return port_; }
  const fs::path& Dir() const { return dir_; }
  fs::path LogPath() const { return dir_ / "var/log/kb.log"; }
  std::string Log() const;
  testsupport::Process& Proc() { return *proc_; }
  // SIGTERM and the exit status (-1 when still running after timeout);
  // the end of the test then expects nothing more.
  int Stop(Clock::duration timeout = 60s);

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proc_;
  bool stopped_ = false;
};

// A PostgreSQL cluster of the test's own (scripts/pg), removed at the end.
class Cluster {
 public:
  Cluster();
  ~Cluster();
  bool Ok() const { return ok_; }
  const std::string& DSN() const { return dsn_; }
  bool Stop();
  bool Start();
  // A fast stop (every session ends) and a start.
  bool Restart();

 private:
  int run(const std::string& args) const;
  fs::path dir_;
  uint16_t port_ = 0;
  std::string dsn_;
  bool ok_ = false;
};

}  // namespace faults
