#pragma once
// Long-running components with a start/stop lifecycle, built from loop
// functions, and the group that starts and stops several as one.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ctx/context.hpp"
#include "library/errs/errs.hpp"

namespace async {

// A one-shot event: signalled once, never reset; any number of waiters.
// A copyable handle; copies share the event.
class Event {
 public:
  Event();
  // Signals the event unless it is signalled already (closeOrDefault).
  void Signal() const;
  bool IsSet() const;
  void Wait() const;
  // True when signalled within d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs fn once when signalled (at once when already signalled); the
  // returned handle unregisters it.
  using Registration = ctx::Registration;
  [[nodiscard]] Registration OnSignal(std::function<void()> fn) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

inline void closeOrDefault(const Event& e) { e.Signal(); }

// Blocks until ev is signalled or c is cancelled. True when ev is signalled.
bool WaitEventOrDone(const Event& ev, const ctx::Context& c);

// Runs until its context is cancelled or it fails; signals started at most
// once, when ready to serve. An error before started is a start failure,
// one after it a stop failure.
using ServiceLoop = std::function<errs::Error(const ctx::Context&, const Event& started)>;

class Service {
 public:
  virtual ~Service() = default;
  virtual Event Start() = 0;
  virtual errs::Error StartAndWait() = 0;
  virtual errs::Error StartError() = 0;
  virtual Event Started() = 0;
  virtual Event Stop() = 0;
  virtual errs::Error StopAndWait() = 0;
  virtual errs::Error StopError() = 0;
  virtual Event Stopped() = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// One loop gives a service over it; several give one service over their group.
// No loop: fault "async: empty service loops"; a null loop: "async: nil service loop".
ServicePtr NewService(std::vector<ServiceLoop> loops);
ServicePtr NewService(ServiceLoop loop);

// A loop that starts, supervises and stops the services as one.
ServiceLoop Group(std::vector<ServicePtr> services);

}  // namespace async
