/*
 * Turns a loop function into a service that runs it on its own thread and reports start and stop
 * through two one-shot events. Start launches the loop once and Stop cancels its context; when the
 * loop returns, its error is filed as a start or a stop failure and both events are signalled.
 * Group builds a loop that drives several services, so a group is itself run as an ordinary
 * service. Errors are stored before run signals the events, so read them after waiting.
 */
#include "library/async/async.hpp"

#include <condition_variable>
#include <map>
#include <thread>

#include "library/fiber/fiber.hpp"

namespace async {

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Event::Event() : st_(std::make_shared<State>()) {}

// Takes the callbacks out under the lock and runs them after releasing it, so a callback may use
// this event without deadlock. Unregistering after the swap no longer stops a callback.
void Event::Signal() const {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(st_->mu);
    if (st_->set) return;
    st_->set = true;
    cbs.swap(st_->callbacks);
  }
  st_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

bool Event::IsSet() const {
  std::lock_guard lock(st_->mu);
  return st_->set;
}

void Event::Wait() const {
  if (fiber::Active()) {
    fiber::SleepUntil([this] { return IsSet(); }, std::chrono::nanoseconds(-1));
    return;
  }
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->set; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  // Wait passes -1 to sleep without a limit, so a negative d is raised to zero here: -5 ms becomes
  // 0.
  if (fiber::Active()) return fiber::SleepUntil([this] { return IsSet(); }, d.count() < 0 ? d.zero() : d);
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, d, [&] { return st_->set; });
}

Event::Registration Event::OnSignal(std::function<void()> fn) const {
  {
    // The test and the insert share one lock, so a signal cannot slip in between and leave fn
    // uncalled.
    std::lock_guard lock(st_->mu);
    if (!st_->set) {
      uint64_t id = st_->nextId++;
      st_->callbacks.emplace(id, std::move(fn));
      return Registration(st_, id, [](void* owner, uint64_t id) {
        auto* state = static_cast<State*>(owner);
        std::lock_guard lock(state->mu);
        state->callbacks.erase(id);
      });
    }
  }
  fn();
  return {};
}

bool WaitEventOrDone(const Event& ev, const ctx::Context& c) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    void fire() {
      {
        std::lock_guard lock(mu);
        fired = true;
      }
      cv.notify_all();
    }
  };
  // Shared with both callbacks, because one may still be running after this function returns.
  auto w = std::make_shared<waiter>();
  auto onSignal = ev.OnSignal([w] { w->fire(); });
  auto onCancel = c.OnCancel([w] { w->fire(); });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->fired; });
  }
  // Asks the event itself, so the answer is true when the signal and the cancellation both came.
  return ev.IsSet();
}

namespace {

class service final : public Service, public std::enable_shared_from_this<service> {
 public:
  explicit service(ServiceLoop loop) : loop_(std::move(loop)) {}

  Event Start() override {
    std::lock_guard lock(mu_);
    if (!hasCtx_) {
      hasCtx_ = true;
      auto [c, cancel] = ctx::Context::Background().WithCancel();
      ctx_ = c;
      cancel_ = cancel;
      // The detached thread holds a reference, so the service stays alive until run ends even if
      // the outside handles are gone.
      auto self = shared_from_this();
      std::thread([self, c = ctx_] { self->run(c); }).detach();
    }
    return started_;
  }

  errs::Error StartAndWait() override {
    Start().Wait();
    return StartError();
  }

  errs::Error StartError() override {
    std::lock_guard lock(mu_);
    return startErr_;
  }

  Event Started() override { return started_; }

  Event Stop() override {
    std::lock_guard lock(mu_);
    if (cancel_) {
      cancel_();
    } else if (!hasCtx_) {
      // Stopped before start: a later Start runs nothing.
      hasCtx_ = true;
      started_.Signal();
      stopped_.Signal();
    }
    return stopped_;
  }

  errs::Error StopAndWait() override {
    Stop().Wait();
    return StopError();
  }

  errs::Error StopError() override {
    std::lock_guard lock(mu_);
    return stopErr_;
  }

  Event Stopped() override { return stopped_; }

 private:
  void run(const ctx::Context& c) {
    errs::Error result = loop_(c, started_);
    {
      std::lock_guard lock(mu_);
      // The loop's own signal decides the slot: a loop that returns an error before signalling
      // started has failed to start. This must be read before started_ is signalled below, which
      // releases those waiting for the start.
      if (started_.IsSet()) {
        stopErr_ = result;
      } else {
        startErr_ = result;
      }
    }
    closeOrDefault(started_);
    stopped_.Signal();
  }

  ServiceLoop loop_;
  std::mutex mu_;
  bool hasCtx_ = false;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  errs::Error startErr_;
  errs::Error stopErr_;
  Event started_;
  Event stopped_;
};

}  // namespace

ServicePtr NewService(std::vector<ServiceLoop> loops) {
  if (loops.empty()) errs::Panic("async: empty service loops");
  for (const auto& l : loops) {
    if (!l) errs::Panic("async: nil service loop");
  }
  if (loops.size() == 1) return std::make_shared<service>(std::move(loops[0]));
  std::vector<ServicePtr> services;
  for (auto& l : loops) services.push_back(std::make_shared<service>(std::move(l)));
  return NewService(Group(std::move(services)));
}

ServicePtr NewService(ServiceLoop loop) {
  std::vector<ServiceLoop> loops;
  loops.push_back(std::move(loop));
  return NewService(std::move(loops));
}

ServiceLoop Group(std::vector<ServicePtr> services) {
  return [services = std::move(services)](const ctx::Context& c, const Event& started) -> errs::Error {
    errs::Error result;
    auto stopAll = [&] {
      // Stops are requested from all members before waiting, so they shut down side by side. An
      // earlier start error is kept; otherwise the first stop error in list order wins.
      for (auto& s : services) (void)s->Stop();
      for (auto& s : services) s->Stopped().Wait();
      if (!result) {
        for (auto& s : services) {
          if (auto e = s->StopError()) {
            result = e;
            break;
          }
        }
      }
      return result;
    };
    for (auto& s : services) (void)s->Start();
    for (auto& s : services) {
      if (WaitEventOrDone(s->Started(), c)) {
        // A failed start signals Started too, so the error has to be checked.
        if (auto e = s->StartError()) {
          result = e;
          return stopAll();
        }
      } else {
        result = {};
        return stopAll();
      }
    }
    started.Signal();
    c.Wait();
    result = {};
    return stopAll();
  };
}

}  // namespace async
