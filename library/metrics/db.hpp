#pragma once
// The database families: transactions by kind and outcome, retries,
// statements prepared, and the pool's connections and waits (read from the
// pool when scraped).
#include <functional>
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

  // Where the pool figures come from; set once the database exists.
  void SetPool(std::function<PoolFigures()> source);

  void Collect(Writer& w) const;

 private:
  ShardedCells tx_{6};
  ShardedCells retries_{3};
  mutable std::mutex mu_;
  std::function<PoolFigures()> pool_;
};

// The process-wide database families (registered with Default() on first use).
DB& db();

}  // namespace metrics
