#pragma once
// The built daemon run for a whole test suite: its config file in a directory
// of its own, started on a free port, stopped with SIGTERM at the end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace testsupport {

class SuiteDaemon {
 public:
  // Writes config(port) as the config file and starts the daemon, until it
  // says it listens; another process may take the free port meanwhile, so a
  // start that fails is tried twice more on other ports. A daemon that never
  // starts is a test failure; Running() then stays false.
  void Start(std::string_view name, const std::function<std::string(uint16_t port)>& config);
  // SIGTERM, then expects exit status 0; removes the directory.
  void Stop();

  bool Running() const { return process_ != nullptr; }
  uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  Process& Proc() { return *process_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// The logs section (console only, at level) and the migrations section of
// the source tree, as the suites' config files write them.
std::string ConsoleLogsAndMigrations(std::string_view level);

}  // namespace testsupport
