#include "daemons/httpd/pool.hpp"

namespace server {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (maxQueued_ > 0 && tasks_.size() >= maxQueued_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Tasks answer their own faults; this only keeps the thread alive.
    }
  }
}

bool ByteBudget::TryTake(int64_t n) {
  if (limit_ <= 0 || n <= 0) {
    held_.fetch_add(n > 0 ? n : 0, std::memory_order_acq_rel);
    return true;
  }
  int64_t cur = held_.load(std::memory_order_acquire);
  do {
    if (cur > 0 && cur + n > limit_) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel));
  return true;
}

}  // namespace server
