#pragma once
// Streaming standbys for read transactions. Each standby has a pool of its
// own; a watcher thread samples the primary's WAL position and each standby's
// replay position a few times a second, and a standby is used only while it
// is in recovery and has replayed what the primary had at most maxLag ago.
// A standby that fails a request is skipped until the watcher sees it sound
// again, so a failing standby costs reads nothing but the way to the primary.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "database/postgres/pool.hpp"
#include "library/logs/logs.hpp"

namespace postgres {

// A WAL position ("16/B374D848") as a number; false when the text is not one.
bool ParseLSN(std::string_view text, uint64_t& out);

class Standbys {
 public:
  using Clock = std::chrono::steady_clock;

  struct Target {
    std::string name;  // "standby1", "standby2", ... in the order configured
    size_t index = 0;  // 1-based, as in the metrics
    std::shared_ptr<Pool> pool;
    std::atomic<bool> usable{false};
    std::atomic<bool> judged{false};  // a first verdict was logged
    std::atomic<int64_t> lagMillis{-1};  // -1: unknown
  };

  // Pools are made like the primary's (same limits); the watcher starts at
  // once unless watch is false (then checks run only through CheckNow).
  Standbys(const config::DBConfig& config, logs::Log& log, bool watch = true);
  ~Standbys();
  Standbys(const Standbys&) = delete;
  Standbys& operator=(const Standbys&) = delete;

  // The next usable standby, round robin; null when none is.
  Target* Pick();
  // A request failed on t: skip it until the watcher finds it sound.
  void MarkDown(Target& t, const errs::Error& err);
  const std::vector<std::unique_ptr<Target>>& Targets() const { return targets_; }
  // Runs one round of checks now and waits for it (tests).
  void CheckNow();
  // Stops the watcher and closes the pools.
  void Close();

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t lsn;
  };
  void watch();
  void checkRound();
  // Usable or not, with the reason logged when the state changes.
  void setUsable(Target& t, bool usable, const std::string& why);

  const std::string primaryDSN_;
  const Clock::duration maxLag_;
  const Clock::duration interval_;
  logs::Log& log_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::atomic<size_t> next_{0};
  std::deque<Sample> samples_;  // the primary's WAL position over time (checks only)
  struct Probes;
  std::unique_ptr<Probes> probes_;  // the checks' own connections

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t roundsAsked_ = 0;
  uint64_t roundsDone_ = 0;
  std::thread watcher_;
};

}  // namespace postgres
