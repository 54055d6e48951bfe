#pragma once
// Runs the built binary as a child process for end-to-end tests: arguments,
// working directory, captured standard output and error, signals, exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Path of the knowledgebase binary (set by CTest as KB_BINARY).
inline std::string BinaryPath() {
  const char* p = std::getenv("KB_BINARY");
  // Absolute, since the child may run in another working directory.
  return std::filesystem::absolute(p ? p : "build/knowledgebase").string();
}

// Path of the source tree (set by CTest as KB_SOURCE_DIR).
inline std::string SourceDir() {
  const char* p = std::getenv("KB_SOURCE_DIR");
  return p ? p : ".";
}

class Process {
 public:
  // inChild runs in the child just before exec (limits, signal dispositions):
  // async-signal-safe calls only.
  Process(std::vector<std::string> args, const std::string& workdir = "",
          const std::function<void()>& inChild = nullptr) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child dies with the test, even when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
      if (inChild) inChild();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    reader_ = std::thread([this] { readAll(); });
  }
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Exit status (128 + signal when killed by one); -1 when timeout passes first.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until standard error holds text; false on timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void readAll() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, err_;
};

// Runs the binary to its end.
struct RunResult {
  int status;
  std::string out, err;
};
inline RunResult RunBinary(std::vector<std::string> args, const std::string& workdir = "") {
  args.insert(args.begin(), BinaryPath());
  Process p(args, workdir);
  int st = p.Wait();
  return {st, p.Stdout(), p.Stderr()};
}

}  // namespace testsupport
