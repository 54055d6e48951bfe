#pragma once
// Text forms of values, the printf-style formatter (%v %s %d %q) and the
// ${...} placeholder formatter.
//
// Arg is a view of one argument, valid for the duration of the call that
// received it; it is cheap to build and formats only when asked.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/errs/errs.hpp"

namespace strs {

// The shortest duration text: the largest units first, fractions without
// trailing zeros: 0s, 15ms, 1.5s, 2m3.004s, 1h0m0s, 1.5µs.
std::string DurationString(std::chrono::nanoseconds d);
// Reads a duration text: decimal numbers with units (ns, us/µs, ms, s, m,
// h), summed: 90s, 1.5h, 1h30m, -2ms, 0. DurationString's texts read back.
errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters, so that a log line shows exactly what was there.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class Arg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Null, Error, Stringer, Duration };

  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) : kind_(s ? Kind::Text : Kind::Null), text_(s ? s : "") {}
  Arg(std::nullptr_t) : kind_(Kind::Null) {}
  Arg(bool b) : kind_(Kind::Bool), i_(b) {}
  Arg(const errs::Error& e) : kind_(e ? Kind::Error : Kind::Null), err_(&e) {}
  template <class D, class P>
  Arg(std::chrono::duration<D, P> d)
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Arg(T v) : kind_(Kind::Int), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Arg(T v) : kind_(Kind::Uint), u_(v) {}
  template <class T>
    requires std::is_floating_point_v<T>
  Arg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  template <class T>
    requires(HasStringMethod<T> && !std::is_convertible_v<T, std::string_view>)
  Arg(const T& v) : kind_(Kind::Stringer), obj_(&v), str_(+[](const void* p) -> std::string {
                      return static_cast<const T*>(p)->String();
                    }) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text; }
  // The ordinary text form (%v).
  void AppendTo(std::string& out) const;
  std::string String() const;
  std::string_view text() const { return text_; }
  int64_t Int() const { return i_; }

 private:
  friend void AppendVerb(std::string& out, char verb, const Arg& a);
  Kind kind_;
  std::string_view text_{};
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const errs::Error* err_ = nullptr;
  const void* obj_ = nullptr;
  std::string (*str_)(const void*) = nullptr;
};

using Args = std::span<const Arg>;

// printf-style formatting with %v %s %d %q and %%.
void AppendFormat(std::string& out, std::string_view format, Args args);
std::string Sprintf(std::string_view format, Args args);
// Arguments joined, a blank between two neighbours only when neither is a text.
void AppendJoin(std::string& out, Args args);
std::string Sprint(Args args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return Sprintf(format, Args(list, sizeof...(A)));
}
template <class... A>
std::string Join(const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(nullptr)};
  return Sprint(Args(list, sizeof...(A)));
}
// errs::New with a formatted text.
template <class... A>
errs::Error Errorf(std::string_view format, const A&... args) {
  return errs::New(Format(format, args...));
}

// The ${name} placeholder formatter.
struct FormatNode {
  bool isParam = false;
  std::string s;
};

std::vector<FormatNode> parseFormatNodes(std::string_view text);

class Formatter {
 public:
  explicit Formatter(std::string_view text) : nodes_(parseFormatNodes(text)) {}
  // Placeholders absent from values show nothing.
  std::string Format(const std::map<std::string, Arg, std::less<>>& values) const;
  std::vector<std::string> Params() const;
  const std::vector<FormatNode>& Nodes() const { return nodes_; }

 private:
  std::vector<FormatNode> nodes_;
};

// Pool of reusable text buffers shared by all threads.
class BufferPool {
 public:
  std::string Get();
  void Put(std::string&& s);
};
BufferPool& Buffers();

// A pooled buffer returned on every way out.
class PooledBuffer {
 public:
  PooledBuffer() : s_(Buffers().Get()) {}
  ~PooledBuffer() { Buffers().Put(std::move(s_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& operator*() { return s_; }
  std::string* operator->() { return &s_; }

 private:
  std::string s_;
};

}  // namespace strs
