#pragma once
// Loggers for tests: a writer that keeps lines in memory, and a registry that
// writes to one.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library/logs/logs.hpp"

namespace logs {

// A writer that keeps lines in memory.
class MemoryWriter : public Writer {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain needle.
  std::vector<std::string> Grep(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A registry with one sink at level over a memory writer, default layout and
// the keys "id", "actor", "ip", "ua".
struct Captured {
  std::shared_ptr<Logs> logs;
  std::shared_ptr<MemoryWriter> writer;
};

inline Captured NewCaptured(logs::Level level = logs::Level(0)) {
  auto w = std::make_shared<MemoryWriter>();
  LoggerConfig cfg;
  cfg.Level = level;
  cfg.Context = {"id", "actor", "ip", "ua"};
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<Sink>(level, cfg, w.get()));
  // The registry alone keeps its writer alive.
  auto reg = std::make_shared<Logs>(std::move(sinks), std::vector<std::shared_ptr<Writer>>{w});
  return {reg, w};
}

}  // namespace logs
