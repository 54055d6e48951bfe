/*
 * Hands tasks to a fixed set of threads through one locked queue. A task runs outside the queue's
 * lock, so tasks start in order but may finish in another. Separately, held bytes are counted
 * against a limit with an atomic instead of a lock.
 */
#include "daemons/httpd/pool.hpp"

namespace httpd {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : s_(std::make_shared<state>()) {
  s_->maxQueued = maxQueued;
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([s = s_] { run(*s); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(s_->mu);
    // Set under the lock, or a thread about to wait could miss the wake-up and the join would
    // hang.
    s_->stop = true;
  }
  s_->cv.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(s_->mu);
    s_->tasks.push_back(std::move(task));
  }
  s_->cv.notify_one();
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->maxQueued > 0 && s_->tasks.size() >= s_->maxQueued) return false;
    s_->tasks.push_back(std::move(task));
  }
  s_->cv.notify_one();
  return true;
}

void WorkerPool::run(state& s) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.stop || !s.tasks.empty(); });
      if (s.tasks.empty()) return;
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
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
    // With a limit of 100 and 60 held, 40 fits and 50 is refused. A failed exchange reloads cur,
    // so the test runs again on the new total.
    if (cur > 0 && cur + n > limit_) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel));
  return true;
}

}  // namespace httpd
