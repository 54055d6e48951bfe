/*
 * Runs the built server as a child process for a suite. Start writes the config, launches the
 * binary and keeps the process only once its stderr announces the listener, so a non-null process_
 * marks a daemon that came up. Stop ends it and then deletes the directory that Start made.
 */
#include "tests/support/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/support/http_client.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void SuiteDaemon::Start(std::string_view name, const std::function<std::string(uint16_t)>& config) {
  dir_ = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::create_directories(dir_);
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = FreePort();
    std::ofstream(dir_ / "config.yaml") << config(port_);
    auto p = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath(), "run", "--config", (dir_ / "config.yaml").string()}, dir_.string());
    if (p->WaitForStderr("HTTP listening to", std::chrono::seconds(30))) {
      process_ = std::move(p);
    } else {
      p->Signal(SIGKILL);
      ADD_FAILURE() << "the server did not start:\n" << p->Stderr();
    }
  }
}

void SuiteDaemon::Stop() {
  if (process_) {
    process_->Signal(SIGTERM);
    int status = process_->Wait(std::chrono::seconds(30));
    EXPECT_EQ(status, 0) << process_->Stderr().substr(0, 20000);
    process_.reset();
  }
  // dir_ is still empty if Start never ran. The error_code overload keeps a failed removal from
  // throwing during teardown.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string ConsoleLogsAndMigrations(std::string_view level) {
  return "logs:\n  console:\n    enabled: true\n    level: " + std::string(level) +
         "\n  file:\n    enabled: false\nmigrations:\n  path: " + YAMLQuote(SourceDir() + "/migrations") + "\n";
}

}  // namespace testsupport
