#pragma once
// A fixed set of threads that run handlers, so blocking handlers never hold
// an I/O thread. Tasks beyond the threads wait in a queue, in order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httpd {

class WorkerPool {
 public:
  // maxQueued bounds the tasks waiting for a thread (0: no bound).
  explicit WorkerPool(size_t threads, size_t maxQueued = 0);
  // Runs the queued tasks, then joins the threads. Called from a task (the
  // last owner may be a request), that task's thread finishes on its own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Queues task unless the queue is full; false then, and task is dropped.
  [[nodiscard]] bool TrySubmit(std::function<void()> task);
  size_t Size() const { return threads_.size(); }

 private:
  // Shared with the threads, so that one left running outlives the pool safely.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    size_t maxQueued = 0;
    bool stop = false;
  };
  static void run(state& s);

  std::shared_ptr<state> s_;
  std::vector<std::thread> threads_;
};

// Bytes held at once by many holders, up to a limit.
class ByteBudget {
 public:
  // limit <= 0: no bound.
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  // Takes n bytes when they fit. When nothing is held, any n fits, so that
  // one holder larger than the whole budget still gets through, alone.
  [[nodiscard]] bool TryTake(int64_t n);
  void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_acq_rel); }
  int64_t Held() const { return held_.load(std::memory_order_acquire); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

}  // namespace httpd
