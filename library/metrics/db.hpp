#pragma once
// The database families: transactions by kind and outcome, retries,
// statements prepared, and the pool's connections and waits (read from the
// pool when scraped).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <mutex>

#include "library/metrics/metrics.hpp"

namespace metrics {

// The pool's figures at one moment.
struct PoolFigures {
  int64_t open = 0;
  int64_t idle = 0;
  int64_t inUse = 0;
  int64_t maxOpen = 0;  // 0: no limit
  int64_t waits = 0;
  double waitSeconds = 0;
};

class DB {
 public:
  enum class Outcome { Commit, Rollback, Error };

  // A transaction ended: committed, rolled back, or failed at its end.
  void TxEnded(bool readOnly, Outcome o) {
    if (Enabled()) tx_.Add((readOnly ? 0 : 3) + static_cast<size_t>(o), 1);
  }
  // A write runs again after a serialization-class failure.
  void SerializationRetry() { retries_.Add(0, 1); }
  // A transaction start is tried again after a failure.
  void StartRetry() { retries_.Add(1, 1); }
  // A statement was prepared on a connection.
  void StatementPrepared() {
    if (Enabled()) retries_.Add(2, 1);
  }

  // A transaction began on a database target: 0 the primary, k the k-th
  // standby (past the last counted one, the last).
  static constexpr size_t kMaxTargets = 16;
  void TargetTx(size_t target, bool readOnly) {
    if (Enabled()) targets_.Add(std::min(target, kMaxTargets - 1) * 2 + (readOnly ? 0 : 1), 1);
  }
  // The standbys' state at one moment, in their order (standby1 first).
  struct StandbyFigures {
    bool usable = false;
    double lagSeconds = -1;  // below 0: unknown
  };
  void SetStandbys(std::function<std::vector<StandbyFigures>()> source);

  // Where the pool figures come from; set once the database exists.
  void SetPool(std::function<PoolFigures()> source);

  void Collect(Writer& w) const;

 private:
  ShardedCells tx_{6};
  ShardedCells retries_{3};
  ShardedCells targets_{kMaxTargets * 2};
  mutable std::mutex mu_;
  std::function<PoolFigures()> pool_;
  std::function<std::vector<StandbyFigures>()> standbys_;
};

// The process-wide database families (registered with Default() on first use).
DB& db();

}  // namespace metrics
