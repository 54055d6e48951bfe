// The pool of reusable text buffers.
#include <mutex>

#include "library/strs/strs.hpp"

namespace strs {

namespace {
std::mutex poolMu;
std::vector<std::string> pool;
}  // namespace

std::string BufferPool::Get() {
  std::lock_guard lock(poolMu);
  if (pool.empty()) return std::string();
  std::string s = std::move(pool.back());
  pool.pop_back();
  return s;
}

void BufferPool::Put(std::string&& s) {
  // Oversized buffers are dropped so one huge line does not pin memory.
  if (s.capacity() > (1 << 20)) return;
  s.clear();
  std::lock_guard lock(poolMu);
  if (pool.size() < 256) pool.push_back(std::move(s));
}

BufferPool& Buffers() {
  static BufferPool p;
  return p;
}

}  // namespace strs
