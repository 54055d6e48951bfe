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
struct CancelState;
struct Node;
}  // namespace detail

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// Unregisters an OnCancel callback when destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  Registration(Registration&& o) noexcept : st_(std::move(o.st_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> st_;
  uint64_t id_ = 0;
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
