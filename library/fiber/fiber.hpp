#pragma once
// Tasks run as fibers on one I/O thread: a task that waits on a socket (the
// database's) lets the thread serve others meanwhile, and nobody has to wake
// a second thread to take a request or to hand back its answer.
//
// Code that waits asks this module how: inside a fiber the wait yields to the
// thread's event loop; anywhere else it blocks the calling thread as before.
// A fiber must not hold a lock across a wait: another fiber of its thread
// could ask for it and nobody would be left to release it.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace fiber {

// A bounded set of fibers on the thread that runs ioc (it must have only one).
class Lane {
 public:
  // Up to concurrency tasks run at once; up to maxQueued more wait for a
  // turn (0: no bound). Each fiber has a stack of stackBytes.
  Lane(boost::asio::io_context& ioc, size_t concurrency, size_t maxQueued, size_t stackBytes = kStackBytes);
  // Call once ioc has stopped running: no fiber is left by then, since each
  // task holds on to the context's work until it ends.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // From any thread: the task runs later on the lane's thread, never inside
  // this call. false when the queue is full; the task is dropped.
  [[nodiscard]] bool TrySubmit(std::function<void()> task);
  size_t Concurrency() const;

  // Handlers and the stack traces of their faults fit with room to spare;
  // only the pages touched take memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t kStackBytes = 8 * 1024 * 1024;
#else
  static constexpr size_t kStackBytes = 2 * 1024 * 1024;
#endif

  struct state;

 private:
  std::shared_ptr<state> s_;
};

// True on a lane's fiber.
bool Active();

// A descriptor kept registered with a lane's event loop between waits, so
// that a wait costs one re-arm instead of a registration and its removal.
// Reset it before the descriptor closes. Used by one thread at a time.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void Reset();

  struct impl;

 private:
  friend int Poll(int, bool, std::chrono::milliseconds, Watch*);
  std::unique_ptr<impl> p_;
};

// Waits until fd can be read (or written), at most timeout (negative: no
// bound). 1: ready, 0: timed out, -1: failed (errno set). One fiber at a
// time may wait on a descriptor. With watch, the registration outlives the
// wait; a wait off a fiber lets a watch's registration go first.
int Poll(int fd, bool write, std::chrono::milliseconds timeout, Watch* watch = nullptr);

// Sleeps without holding the thread when on a fiber.
void Sleep(std::chrono::milliseconds d);

// A fiber waiting for another fiber of its thread to let it go on: Park
// returns when Wake is called or after timeout. Both are called on the lane's
// thread; Park only on a fiber, by one fiber at a time.
class Parking {
 public:
  Parking();
  ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  // true: woken; false: the timeout passed.
  bool Park(std::chrono::milliseconds timeout);
  // Lets the parked fiber go on (later, from the event loop); nothing when
  // none is parked.
  void Wake();

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

// On a fiber: waits until done() holds, looking every few milliseconds, at
// most d (negative: no bound); true when it holds. For waits on things that
// cannot wake a fiber themselves; outside a fiber, use a blocking wait.
bool SleepUntil(const std::function<bool()>& done, std::chrono::nanoseconds d);

}  // namespace fiber
