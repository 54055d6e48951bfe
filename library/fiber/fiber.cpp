#include "library/fiber/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>
#include <thread>
#include <vector>

// Stack switches are announced to the sanitizers, which otherwise take a
// fiber's stack for a corrupted thread stack.
#if defined(__SANITIZE_ADDRESS__)
#define KB_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KB_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KB_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KB_FIBER_TSAN 1
#endif
#endif
#ifdef KB_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef KB_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace fiber {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

// Stacks are mapped once with a guard page below them and then reused, so a
// request costs no mapping calls.
class stackCache {
 public:
  explicit stackCache(size_t bytes) : bytes_(roundUp(bytes)) {}
  ~stackCache() {
    for (auto& s : free_) unmap(s);
  }
  bctx::stack_context take() {
    if (!free_.empty()) {
      auto s = free_.back();
      free_.pop_back();
#ifdef KB_FIBER_ASAN
      // Frames left by an unwinding of the fiber before are not this one's.
      __asan_unpoison_memory_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
      return s;
    }
    void* p = ::mmap(nullptr, bytes_ + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(p, kGuard, PROT_NONE);
    bctx::stack_context s;
    s.size = bytes_;
    s.sp = static_cast<char*>(p) + kGuard + bytes_;
#ifdef KB_FIBER_ASAN
    // What a suspended fiber holds is reachable, not leaked.
    __lsan_register_root_region(static_cast<char*>(p) + kGuard, bytes_);
#endif
    return s;
  }
  void give(bctx::stack_context s) {
    if (free_.size() < kKeep) {
      free_.push_back(s);
    } else {
      unmap(s);
    }
  }

 private:
  static constexpr size_t kKeep = 64;
  // Wide enough that a large frame cannot step over it into other memory.
  static constexpr size_t kGuard = 64 * 1024;
  static size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
  static size_t roundUp(size_t n) {
    const size_t page = pageSize();
    if (n < 16 * page) n = 16 * page;
    return (n + page - 1) / page * page;
  }
  void unmap(const bctx::stack_context& s) {
    char* base = static_cast<char*>(s.sp) - s.size;
#ifdef KB_FIBER_ASAN
    __lsan_unregister_root_region(base, s.size);
    // The frames' poison outlives the mapping: whatever is mapped here next
    // (the symboliser's memory, say) would read as a stack overflow.
    __asan_unpoison_memory_region(base, s.size);
#endif
    ::munmap(base - kGuard, s.size + kGuard);
  }
  size_t bytes_;
  std::vector<bctx::stack_context> free_;
};

struct task;
thread_local task* current = nullptr;

[[noreturn]] void parkOffFiber() {
  std::fprintf(stderr, "fiber: Park called off a fiber\n");
  std::abort();
}

}  // namespace

struct Lane::state : std::enable_shared_from_this<Lane::state> {
  state(asio::io_context& i, size_t c, size_t q, size_t stack) : ioc(i), concurrency(c), maxQueued(q), stacks(stack) {}

  asio::io_context& ioc;
  const size_t concurrency;
  const size_t maxQueued;
  // Tasks admitted and not finished, running or queued: bounds TrySubmit.
  std::atomic<size_t> admitted{0};
  // The rest is touched on the lane's thread only.
  size_t running = 0;
  std::deque<std::function<void()>> queue;
  stackCache stacks;
  // Descriptors registered through a Watch: released when the lane goes,
  // before its event loop does.
  std::mutex watchMu;
  std::unordered_set<Watch::impl*> watches;

  void admit(std::function<void()> fn);
  void start(std::function<void()> fn);
  void resume(task* t);
};

namespace {

// One running task and the two sides of its stack switch.
struct task {
  Lane::state* lane = nullptr;
  std::shared_ptr<Lane::state> keep;  // the lane outlives its tasks
  std::function<void()> fn;
  bctx::fiber self;    // the task, while it is suspended
  bctx::fiber caller;  // the event loop, while the task runs
#ifdef KB_FIBER_ASAN
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
#endif
#ifdef KB_FIBER_TSAN
  void* tsanSelf = nullptr;
  void* tsanCaller = nullptr;
#endif

  // On the task's stack: back to the event loop until resumed.
  void yield() {
#ifdef KB_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, callerBottom, callerSize);
#endif
#ifdef KB_FIBER_TSAN
    __tsan_switch_to_fiber(tsanCaller, 0);
#endif
    caller = std::move(caller).resume();
#ifdef KB_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, &callerBottom, &callerSize);
#endif
  }
};

// Hands the lane's cached stacks to boost::context.
struct stackAllocator {
  stackCache* cache;
  task* owner;
  bctx::stack_context allocate() {
    auto s = cache->take();
#ifdef KB_FIBER_ASAN
    owner->stackBottom = static_cast<char*>(s.sp) - s.size;
    owner->stackSize = s.size;
#endif
    return s;
  }
  void deallocate(bctx::stack_context& s) noexcept { cache->give(s); }
};

}  // namespace

void Lane::state::admit(std::function<void()> fn) {
  if (running < concurrency) {
    start(std::move(fn));
  } else {
    queue.push_back(std::move(fn));
  }
}

void Lane::state::start(std::function<void()> fn) {
  ++running;
  auto* t = new task;
  t->lane = this;
  t->keep = shared_from_this();
  t->fn = std::move(fn);
  try {
    t->self = bctx::fiber(std::allocator_arg, stackAllocator{&stacks, t}, [t](bctx::fiber&& caller) {
#ifdef KB_FIBER_ASAN
      __sanitizer_finish_switch_fiber(nullptr, &t->callerBottom, &t->callerSize);
#endif
      t->caller = std::move(caller);
      try {
        t->fn();
      } catch (...) {
        // Tasks answer their own faults; this only keeps the lane running.
      }
      // Whatever the task holds goes while its stack is still there.
      t->fn = nullptr;
#ifdef KB_FIBER_ASAN
      __sanitizer_start_switch_fiber(nullptr, t->callerBottom, t->callerSize);
#endif
#ifdef KB_FIBER_TSAN
      __tsan_switch_to_fiber(t->tsanCaller, 0);
#endif
      return std::move(t->caller);
    });
  } catch (...) {
    // No stack for it: the task runs here, blocking the thread while it waits.
    delete t;
    --running;
    try {
      fn();
    } catch (...) {
    }
    admitted.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  resume(t);
}

void Lane::state::resume(task* t) {
  task* outer = current;
  current = t;
#ifdef KB_FIBER_TSAN
  t->tsanCaller = __tsan_get_current_fiber();
  if (!t->tsanSelf) t->tsanSelf = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(t->tsanSelf, 0);
#endif
#ifdef KB_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, t->stackBottom, t->stackSize);
#endif
  t->self = std::move(t->self).resume();
#ifdef KB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer;
  if (t->self) return;  // waiting: a completion resumes it
#ifdef KB_FIBER_TSAN
  __tsan_destroy_fiber(t->tsanSelf);
#endif
  auto keep = std::move(t->keep);
  delete t;
  --running;
  admitted.fetch_sub(1, std::memory_order_acq_rel);
  if (!queue.empty()) {
    auto next = std::move(queue.front());
    queue.pop_front();
    start(std::move(next));
  }
}

struct Watch::impl {
  std::weak_ptr<Lane::state> lane;
  std::optional<asio::posix::stream_descriptor> d;
  int fd = -1;
  // Under the lane's watchMu.
  void releaseLocked() {
    if (d) d->release();
    d.reset();
    fd = -1;
  }
};

Watch::Watch() : p_(std::make_unique<impl>()) {}
Watch::~Watch() { Reset(); }

void Watch::Reset() {
  if (auto l = p_->lane.lock()) {
    std::lock_guard lock(l->watchMu);
    p_->releaseLocked();
    l->watches.erase(p_.get());
  }
  p_->lane.reset();
}

Lane::Lane(asio::io_context& ioc, size_t concurrency, size_t maxQueued, size_t stackBytes)
    : s_(std::make_shared<state>(ioc, concurrency > 0 ? concurrency : 1, maxQueued, stackBytes)) {}

Lane::~Lane() {
  std::lock_guard lock(s_->watchMu);
  for (auto* w : s_->watches) {
    w->releaseLocked();
    w->lane.reset();
  }
  s_->watches.clear();
}

size_t Lane::Concurrency() const { return s_->concurrency; }

bool Lane::TrySubmit(std::function<void()> fn) {
  size_t n = s_->admitted.load(std::memory_order_acquire);
  do {
    if (s_->maxQueued > 0 && n >= s_->concurrency + s_->maxQueued) return false;
  } while (!s_->admitted.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  asio::post(s_->ioc, [s = s_, fn = std::move(fn)]() mutable { s->admit(std::move(fn)); });
  return true;
}

bool Active() { return current != nullptr; }

int Poll(int fd, bool write, std::chrono::milliseconds timeout, Watch* watch) {
  task* t = current;
  if (!t) {
    // A registration left by a fiber would wake its loop at every piece
    // that arrives while this thread waits for it.
    if (watch) watch->Reset();
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    return n < 0 ? -1 : n > 0 ? 1 : 0;
  }
  auto& ioc = t->lane->ioc;
  boost::system::error_code ec;
  std::optional<asio::posix::stream_descriptor> own;
  asio::posix::stream_descriptor* dp = nullptr;
  if (watch) {
    auto& w = *watch->p_;
    auto held = w.lane.lock();
    if (held.get() != t->lane || w.fd != fd) {
      watch->Reset();
      auto self = t->lane->shared_from_this();
      std::lock_guard lock(self->watchMu);
      w.d.emplace(ioc);
      w.d->assign(fd, ec);
      if (ec) {
        w.d.reset();
        errno = ec.value();
        return -1;
      }
      w.fd = fd;
      w.lane = self;
      self->watches.insert(&w);
    }
    dp = &*w.d;
  } else {
    own.emplace(ioc);
    own->assign(fd, ec);
    if (ec) {
      errno = ec.value();
      return -1;
    }
    dp = &*own;
  }
  auto& d = *dp;
  // The fiber goes on once every handler has run: none may outlive this frame.
  int pending = 0;
  bool fired = false;
  int result = -1;
  int err = 0;
  asio::steady_timer timer(ioc);
  auto done = [&] {
    if (--pending == 0) t->lane->resume(t);
  };
  ++pending;
  d.async_wait(write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
               [&](const boost::system::error_code& e) {
                 if (!fired && e != asio::error::operation_aborted) {
                   fired = true;
                   if (e) {
                     err = e.value();
                   } else {
                     result = 1;
                   }
                   timer.cancel();
                 }
                 done();
               });
  if (timeout.count() >= 0) {
    ++pending;
    timer.expires_after(timeout);
    timer.async_wait([&](const boost::system::error_code& e) {
      if (!fired && !e) {
        fired = true;
        result = 0;
        d.cancel();
      }
      done();
    });
  }
  t->yield();
  if (own) own->release();
  if (result < 0) errno = err ? err : EIO;
  return result;
}

void Sleep(std::chrono::milliseconds d) {
  task* t = current;
  if (!t) {
    std::this_thread::sleep_for(d);
    return;
  }
  asio::steady_timer timer(t->lane->ioc, d);
  timer.async_wait([t](const boost::system::error_code&) { t->lane->resume(t); });
  t->yield();
}

struct Parking::impl {
  std::optional<asio::steady_timer> timer;
  bool woken = false;
};

Parking::Parking() : p_(std::make_unique<impl>()) {}
Parking::~Parking() = default;

bool Parking::Park(std::chrono::milliseconds timeout) {
  task* t = current;
  if (!t) parkOffFiber();
  p_->woken = false;
  p_->timer.emplace(t->lane->ioc, timeout);
  // Woken or timed out, the one handler resumes the fiber once.
  p_->timer->async_wait([t](const boost::system::error_code&) { t->lane->resume(t); });
  t->yield();
  p_->timer.reset();
  return std::exchange(p_->woken, false);
}

void Parking::Wake() {
  if (!p_->timer || p_->woken) return;
  p_->woken = true;
  p_->timer->cancel();
}

bool SleepUntil(const std::function<bool()>& done, std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLook{5};
  const bool bounded = d.count() >= 0;
  const auto until = bounded ? Clock::now() + d : Clock::time_point::max();
  while (!done()) {
    auto now = Clock::now();
    if (bounded && now >= until) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    Sleep(bounded ? std::min(left, kLook) : kLook);
  }
  return true;
}

}  // namespace fiber
