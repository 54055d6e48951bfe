#pragma once
// Error values and faults shared by every layer.
//
// An Error is a cheap, copyable, nullable handle: null means success. Shared
// instances (ErrNoRows, ErrCanceled, ...) are compared by identity; typed
// errors are recognised with As<T>(); Is() and AsAny<T>() walk the chain of
// wrapped causes.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <exception>

namespace errs {

class Error;

// Base of every error implementation. Derive from it for typed errors.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, null when there is none.
  virtual Error Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNull() const { return impl_ == nullptr; }
  // The error's text; "<nil>" for the null error.
  std::string Message() const;
  Error Unwrap() const;
  const ErrorBase* Get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorBase>& Ptr() const { return impl_; }

  // Identity: two handles are equal when they share one instance.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  // This error itself is of type T (no unwrapping).
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(impl_.get());
  }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain error with a text.
Error New(std::string text);
// An error with its own text that wraps a cause: Is and AsAny still find the
// cause through it.
Error Wrap(Error cause, std::string text);

// True when err is target or wraps it, by identity.
bool Is(const Error& err, const Error& target);

// The first error in the chain (err itself first) that is of type T.
template <class T>
const T* AsAny(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = e.As<T>()) return p;
  }
  return nullptr;
}

// A value and an error, taken apart where called: auto [v, err] = f();
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Platform-level shared errors.
extern const Error ErrNoRows;            // "sql: no rows in result set"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrTxDone;            // "sql: transaction has already been committed or rolled back"

// True when err is, or wraps, the cancellation or deadline of a context.
bool IsCancellation(const Error& err);

// The one exception type: carries a value, usually an Error, otherwise a text.
class Fault : public std::exception {
 public:
  explicit Fault(Error err);
  explicit Fault(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }
  // The carried error, null when the value is a text.
  const Error& Err() const { return err_; }
  bool HoldsError() const { return static_cast<bool>(err_); }
  // The value in its ordinary text form.
  const std::string& Text() const { return text_; }

 private:
  Error err_;
  std::string text_;
};

// Raises a fault carrying err (or text).
[[noreturn]] void Panic(Error err);
[[noreturn]] void Panic(std::string text);

// The value of a caught fault as an error: the value itself when it is an
// error, otherwise an error whose text is the value. Call inside a catch block
// with the current exception.
Error Recovered(std::exception_ptr ep);
// Text form of the value of a caught exception.
std::string FaultText(std::exception_ptr ep);

}  // namespace errs
