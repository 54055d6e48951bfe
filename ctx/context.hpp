#pragma once
// Request context: an immutable chain of links (cancellation, deadline,
// key/value) shared by value. Cancelling a link cancels everything derived
// from it and runs the callbacks registered with OnCancel.
//
// The request ID travels under the key "id"; the HTTP layer adds "ip" and "ua".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "library/errs/errs.hpp"

namespace ctx {

namespace detail {
struct Node;
}  // namespace detail

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// Unregisters a callback when destroyed or reset: one of Context::OnCancel,
// or of any other registry that hands these out (async::Event::OnSignal).
// unregister removes entry id from owner, and runs only while owner lives.
class Registration {
 public:
  using Unregister = void (*)(void* owner, uint64_t id);

  Registration() = default;
  Registration(std::weak_ptr<void> owner, uint64_t id, Unregister unregister)
      : owner_(std::move(owner)), id_(id), unregister_(unregister) {}
  Registration(Registration&& o) noexcept
      : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)), unregister_(o.unregister_) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<void> owner_;
  uint64_t id_ = 0;
  Unregister unregister_ = nullptr;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Non-blocking test.
  bool Done() const;
  // Null until cancelled; then errs::ErrCanceled or errs::ErrDeadlineExceeded.
  errs::Error Err() const;
  // Blocks until cancelled (forever for a context that cannot be cancelled).
  void Wait() const;
  // Waits at most d; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  std::optional<Clock::time_point> Deadline() const;
  // Newest link first; null when absent.
  const std::string* Value(std::string_view key) const;
  // The request ID, or the empty text.
  std::string ID() const;

  Context WithValue(std::string key, std::string value) const;
  Context WithID(std::string id) const { return WithValue("id", std::move(id)); }
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point when) const;
  std::pair<Context, CancelFunc> WithTimeout(std::chrono::nanoseconds d) const {
    return WithDeadline(Clock::now() + d);
  }

  // Runs fn once, on the cancelling thread, when this context is cancelled;
  // at once on this thread when it already is. Destroying the registration
  // unregisters fn, but a cancellation racing with it may still be running fn:
  // let fn hold shared ownership of whatever it touches.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  bool CanBeCancelled() const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::Node> node_;
};

// A request context over parent carrying a fresh ID under "id".
Context New(const Context& parent);
// A fresh ID: a random UUID, or a time-based one when the random source fails.
std::string NewID();

}  // namespace ctx
