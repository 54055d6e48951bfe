/*
 * Adds up counts from many threads and turns them into exposition text. A thread writes to the
 * slot shard() gave it and Sum reads across all slots, so combining them costs the scrape, not the
 * writer. Scrape passes one Writer through the registered collectors in turn, and the text grows
 * in exactly the order of their calls.
 */
#include "library/metrics/metrics.hpp"

#include <charconv>
#include <cmath>

namespace metrics {

// The count wraps at kShards: the 17th thread shares slot 0 with the first, so cells must stay
// atomic even within one shard.
size_t shard() {
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

void SetEnabled(bool on) { enabledFlag().store(on, std::memory_order_relaxed); }

namespace {
constexpr size_t kLine = 64 / sizeof(std::atomic<int64_t>);
}

// Rounds n up to whole cache lines of 8 cells: 3 cells take a stride of 8, 9 cells take 16.
// stride_ must stay declared before cells_, whose size is computed from it.
ShardedCells::ShardedCells(size_t n)
    : n_(n), stride_((n + kLine - 1) / kLine * kLine), cells_(new std::atomic<int64_t>[kShards * stride_ + kLine]) {
  for (size_t i = 0; i < kShards * stride_ + kLine; ++i) cells_[i].store(0, std::memory_order_relaxed);
  // Shards start on a cache line of their own: the spare line of cells
  // leaves room to skip to the first boundary.
  auto addr = reinterpret_cast<uintptr_t>(cells_.get());
  // With addr % 64 == 16 this skips 48 bytes, or 6 cells; the largest skip is 7 cells, which the
  // spare line covers.
  first_ = (64 - addr % 64) % 64 / sizeof(std::atomic<int64_t>);
}

// One shard's cell may be negative when a gauge goes up on one thread and down on another; just
// the total has a meaning. Adds made while the loop runs may be missed.
int64_t ShardedCells::Sum(size_t i) const {
  int64_t s = 0;
  for (size_t k = 0; k < kShards; ++k) s += cells_[first_ + k * stride_ + i].load(std::memory_order_relaxed);
  return s;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  (void)ec;
  return std::string(buf, end);
}

void Writer::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // Help text escapes only backslash and newline.
  for (char c : help) {
    if (c == '\\') out_ += "\\\\";
    else if (c == '\n') out_ += "\\n";
    else out_ += c;
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Writer::labels(const std::vector<Label>& ls, const Label* extra) {
  if (ls.empty() && !extra) return;
  out_ += '{';
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    for (char c : l.value) {
      if (c == '\\') out_ += "\\\\";
      else if (c == '"') out_ += "\\\"";
      else if (c == '\n') out_ += "\\n";
      else out_ += c;
    }
    out_ += '"';
  };
  for (const auto& l : ls) one(l);
  if (extra) one(*extra);
  out_ += '}';
}

void Writer::Sample(std::string_view name, std::initializer_list<Label> ls, double value) {
  Sample(name, std::vector<Label>(ls), value);
}

void Writer::Sample(std::string_view name, const std::vector<Label>& ls, double value) {
  out_ += name;
  labels(ls, nullptr);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

// Printed as an integer, because a double would round counts above 2^53.
void Writer::SampleInt(std::string_view name, const std::vector<Label>& ls, int64_t value) {
  out_ += name;
  labels(ls, nullptr);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void Writer::Histogram(std::string_view name, const std::vector<Label>& ls, const Buckets& bounds,
                       const std::vector<int64_t>& counts, double sum) {
  std::string bucket = std::string(name) + "_bucket";
  int64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    // l holds a view of le, so the string has to live until labels has run.
    Label l{"le", le};
    out_ += bucket;
    labels(ls, &l);
    out_ += ' ';
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", ls, sum);
  SampleInt(std::string(name) + "_count", ls, cumulative);
}

uint64_t Registry::Add(Collector c) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  collectors_.emplace_back(id, std::make_shared<Collector>(std::move(c)));
  return id;
}

void Registry::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(collectors_, [id](const auto& p) { return p.first == id; });
}

std::string Registry::Scrape() const {
  // The copied pointers keep a collector alive if Remove runs meanwhile, so it may still be called
  // after Remove returns. Calling outside the lock lets a collector use the registry itself.
  std::vector<std::shared_ptr<Collector>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : collectors_) list.push_back(c);
  }
  Writer w;
  for (const auto& c : list) (*c)(w);
  return w.Text();
}

Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace metrics
