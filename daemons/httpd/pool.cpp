#include "daemons/httpd/pool.hpp"

namespace httpd {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : s_(std::make_shared<state>()) {
  s_->maxQueued = maxQueued;
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) s_->slots.push_back(std::make_unique<slot>());
  for (size_t i = 0; i < threads; i++) {
    threads_.emplace_back([s = s_, me = s_->slots[i].get()] { run(*s, *me); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
    s_->idle.clear();
  }
  for (auto& sl : s_->slots) sl->cv.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool WorkerPool::put(state& s, std::function<void()>& task, bool bounded) {
  slot* to = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      to = s.idle.back();
      s.idle.pop_back();
      to->task = std::move(task);
    } else {
      if (bounded && s.maxQueued > 0 && s.tasks.size() >= s.maxQueued) return false;
      s.tasks.push_back(std::move(task));
    }
  }
  // The slot lives as long as the state: waking it after the unlock is safe,
  // and the woken thread does not wait for the lock we held.
  if (to) to->cv.notify_one();
  return true;
}

void WorkerPool::Submit(std::function<void()> task) { (void)put(*s_, task, false); }

bool WorkerPool::TrySubmit(std::function<void()> task) { return put(*s_, task, true); }

void WorkerPool::run(state& s, slot& me) {
  std::unique_lock lock(s.mu);
  while (true) {
    std::function<void()> task;
    if (me.task) {
      task = std::move(me.task);
      me.task = nullptr;
    } else if (!s.tasks.empty()) {
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
    } else if (s.stop) {
      return;
    } else {
      s.idle.push_back(&me);
      me.cv.wait(lock, [&] { return me.task || s.stop; });
      continue;
    }
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks answer their own faults; this only keeps the thread alive.
    }
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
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

}  // namespace httpd
