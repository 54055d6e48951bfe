#pragma once
// Prometheus metrics: sharded counters that a request thread bumps without a
// lock or an allocation, a registry of collectors, and the text exposition
// format 0.0.4 that a scrape writes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Observations go to one of kShards slots picked per thread, so threads do
// not fight over one cache line; a scrape adds the slots up.
constexpr size_t kShards = 16;

// This thread's slot (assigned round robin on first use).
size_t shard();

// Whether observations are recorded at all (a switch for measurements and
// for operators who do not scrape). On by default.
void SetEnabled(bool on);
inline std::atomic<bool>& enabledFlag() {
  static std::atomic<bool> on{true};
  return on;
}
inline bool Enabled() { return enabledFlag().load(std::memory_order_relaxed); }

// n cells of 64-bit counts, one copy per shard; each shard's copy starts on a
// cache line of its own.
class ShardedCells {
 public:
  explicit ShardedCells(size_t n);
  ShardedCells(const ShardedCells&) = delete;
  ShardedCells& operator=(const ShardedCells&) = delete;

  void Add(size_t i, int64_t v) {
    cells_[first_ + shard() * stride_ + i].fetch_add(v, std::memory_order_relaxed);
  }
  // The sum over the shards.
  int64_t Sum(size_t i) const;
  size_t Size() const { return n_; }

 private:
  size_t n_;
  size_t stride_;
  std::unique_ptr<std::atomic<int64_t>[]> cells_;
  size_t first_ = 0;  // the first cell on a cache-line boundary
};

// One counter or gauge without labels.
class Counter {
 public:
  Counter() : cells_(1) {}
  void Add(int64_t v = 1) { cells_.Add(0, v); }
  int64_t Value() const { return cells_.Sum(0); }

 private:
  ShardedCells cells_;
};

// Histogram bucket bounds, in the observed unit, ascending; +Inf is implied.
using Buckets = std::vector<double>;

// Builds the text exposition: families in the order written, each with
// HELP and TYPE before its samples.
class Writer {
 public:
  struct Label {
    std::string_view name;
    std::string_view value;
  };
  // type: "counter", "gauge", "histogram", "untyped".
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, const std::vector<Label>& labels, double value);
  void SampleInt(std::string_view name, const std::vector<Label>& labels, int64_t value);
  // The _bucket, _sum and _count samples of one histogram series; counts are
  // per bucket (not cumulative), the last one for +Inf.
  void Histogram(std::string_view name, const std::vector<Label>& labels, const Buckets& bounds,
                 const std::vector<int64_t>& counts, double sum);

  const std::string& Text() const { return out_; }

 private:
  void labels(const std::vector<Label>& labels, const Label* extra);
  std::string out_;
};

// Formats a sample value: integers without a fraction, +Inf, -Inf, NaN.
std::string FormatValue(double v);

// Collectors write their families into a scrape. Registration happens at
// set-up; a scrape takes the list's lock only to copy it.
using Collector = std::function<void(Writer&)>;

class Registry {
 public:
  // Returns an id for Remove.
  uint64_t Add(Collector c);
  void Remove(uint64_t id);
  std::string Scrape() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<Collector>>> collectors_;
};

// The process-wide registry; the HTTP, database and process families are in it.
Registry& Default();

// The content type of a scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
