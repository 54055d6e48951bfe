#pragma once
// Named loggers, the registry that hands them out, and the sinks.
//
// Every operation takes the caller's context first; its "id", "ip", "ua" and
// "actor" values appear at the end of each line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ctx/context.hpp"
#include "library/logs/level.hpp"
#include "library/strs/strs.hpp"

namespace logs {

// One sink's configuration.
struct LoggerConfig {
  std::string Type;  // "console" (or empty) or "file"
  logs::Level Level;
  std::string Message;  // line format; empty selects the default
  std::string Time;     // strftime time layout; empty selects the default
  std::vector<std::string> Context;
  std::string File;
  int64_t FileMaxSize = 0;
  int64_t FileMaxAge = 0;
  int64_t FileMaxBackups = 0;
};
using Config = std::vector<LoggerConfig>;

inline constexpr std::string_view kDefaultLineFormat = "\t${Level}\t${Log}\t${Message}\t${Context}";
inline constexpr std::string_view kDefaultTimeFormat = "%d-%m-%Y %H:%M:%S";

struct Record {
  std::string_view Log;
  std::chrono::system_clock::time_point Time;
  logs::Level Level;
  std::string_view Message;  // empty for the forms without a format
  strs::Args Args;
};

// A line writer: puts its prefix in front and a line break after, in one write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// The standard error writer shared by the console sink and the fatal path:
// prefix "YYYY/MM/DD HH:MM:SS ".
Writer& Stderr();

// A sink: drops records below its level, lays the rest out as one line.
class Sink {
 public:
  Sink(Level level, const LoggerConfig& cfg, Writer* writer);
  virtual ~Sink() = default;
  void log(const ctx::Context& c, const Record& r);
  Level level() const { return level_; }

 private:
  enum class Field { Literal, Log, Time, Level, Message, Context, None };
  struct Node {
    Field field;
    std::string text;
  };
  Level level_;
  std::vector<Node> nodes_;
  std::string timeFormat_;
  std::vector<std::string> contextKeys_;
  Writer* writer_;
};

class Logs;

// A named logger. Cheap to hold by reference; lives as long as its registry.
class Log {
 public:
  Log(Logs* logs, std::string name) : logs_(logs), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  template <class... A> void Trace(const ctx::Context& c, const A&... a) { put(c, TRACE, {}, a...); }
  template <class... A> void Tracef(const ctx::Context& c, std::string_view f, const A&... a) { put(c, TRACE, f, a...); }
  template <class... A> void Debug(const ctx::Context& c, const A&... a) { put(c, DEBUG, {}, a...); }
  template <class... A> void Debugf(const ctx::Context& c, std::string_view f, const A&... a) { put(c, DEBUG, f, a...); }
  template <class... A> void Info(const ctx::Context& c, const A&... a) { put(c, INFO, {}, a...); }
  template <class... A> void Infof(const ctx::Context& c, std::string_view f, const A&... a) { put(c, INFO, f, a...); }
  template <class... A> void Warn(const ctx::Context& c, const A&... a) { put(c, WARN, {}, a...); }
  template <class... A> void Warnf(const ctx::Context& c, std::string_view f, const A&... a) { put(c, WARN, f, a...); }
  template <class... A> void Error(const ctx::Context& c, const A&... a) { put(c, ERROR, {}, a...); }
  template <class... A> void Errorf(const ctx::Context& c, std::string_view f, const A&... a) { put(c, ERROR, f, a...); }
  template <class... A> void Print(const ctx::Context& c, Level l, const A&... a) { put(c, l, {}, a...); }
  template <class... A> void Printf(const ctx::Context& c, Level l, std::string_view f, const A&... a) { put(c, l, f, a...); }

  // ERROR record: the text, a line break and a dump of the calling thread's stack.
  template <class... A> void Stack(const ctx::Context& c, const A&... a) {
    const strs::Arg list[] = {strs::Arg(a)..., strs::Arg(nullptr)};
    stack(c, strs::Sprint(strs::Args(list, sizeof...(A))));
  }
  template <class... A> void Stackf(const ctx::Context& c, std::string_view f, const A&... a) {
    const strs::Arg list[] = {strs::Arg(a)..., strs::Arg(nullptr)};
    stack(c, strs::Sprintf(f, strs::Args(list, sizeof...(A))));
  }
  // As Error / Errorf, then the process ends at once with status 1.
  template <class... A> [[noreturn]] void Fatal(const ctx::Context& c, const A&... a) {
    put(c, ERROR, {}, a...);
    exit1();
  }
  template <class... A> [[noreturn]] void Fatalf(const ctx::Context& c, std::string_view f, const A&... a) {
    put(c, ERROR, f, a...);
    exit1();
  }

  // Whether any sink would write a record of this level.
  bool Enabled(Level l) const;
  void Write(const ctx::Context& c, Level l, std::string_view format, strs::Args args) const;

 private:
  template <class... A>
  void put(const ctx::Context& c, Level l, std::string_view f, const A&... a) {
    if (!Enabled(l)) return;
    const strs::Arg list[] = {strs::Arg(a)..., strs::Arg(nullptr)};
    Write(c, l, f, strs::Args(list, sizeof...(A)));
  }
  void stack(const ctx::Context& c, const std::string& text) const;
  [[noreturn]] static void exit1();

  Logs* logs_;
  std::string name_;
};

// The registry: one logger per name, one set of sinks for all.
class Logs {
 public:
  // Builds one sink per configuration, in order. A file that cannot be
  // opened or created ends the process on the start-up fatal path.
  static std::shared_ptr<Logs> New(const Config& config);
  // A registry over ready-made sinks (tests); keep holds writers of those
  // sinks that the registry alone keeps alive.
  explicit Logs(std::vector<std::unique_ptr<Sink>> sinks, std::vector<std::shared_ptr<Writer>> keep = {});

  Log& Get(std::string_view name);
  Log& operator()(std::string_view name) { return Get(name); }

  const std::vector<std::unique_ptr<Sink>>& sinks() const { return sinks_; }
  Level minLevel() const { return minLevel_; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Log>> logs_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::vector<std::shared_ptr<Writer>> sharedWriters_;
  Level minLevel_{100};
  friend class Log;
};

// The stack dump of the calling thread.
std::string StackTrace();

// The start-up fatal path: one line on standard error with the local date and
// time and the text, then exit status 1 without clean-up.
[[noreturn]] void FatalExit(std::string_view text);

}  // namespace logs
