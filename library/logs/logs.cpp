/*
 * Carries a log record from a named logger to its sinks and on to standard error or a file. The
 * registry owns the loggers, sinks and file writers, and the loggers and sinks hold plain pointers
 * into it, so it must outlive their use. A logger stamps the record once and offers it to each
 * sink in turn; a sink filters by level, lays out one line from a format parsed at construction,
 * and its writer adds a date prefix and a line break. All of this happens in the calling thread,
 * with no queue.
 */
#include "library/logs/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "library/fiber/fiber.hpp"
#include "library/logs/rotating.hpp"

namespace logs {

// ---- Level ----

namespace {
// The index is the level number, so the order must match the constants TRACE to ERROR.
const char* const kNames[] = {"", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
}

std::string Level::String() const { return v >= 1 && v <= 5 ? kNames[v] : ""; }

// The search starts at 1, so an empty name does not match the empty entry by accident but falls
// through to 0.
Level Level::Parse(std::string_view name) {
  std::string up(name);
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (int i = 1; i <= 5; i++) {
    if (up == kNames[i]) return Level(i);
  }
  return Level(0);
}

// The names are plain letters, so quoting them needs no escaping.
std::string Level::MarshalJSON() const { return "\"" + String() + "\""; }

// Each quote is optional: "warn" gives WARN with or without them. Emptiness is tested twice
// because a lone quote leaves nothing after the first removal.
Level Level::UnmarshalJSON(std::string_view raw) {
  if (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  if (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  return Parse(raw);
}

// ---- writers ----

namespace {

void appendLocalPrefix(std::string& out, std::chrono::system_clock::time_point now, bool micros) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  if (micros) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // The remainder keeps the sign of a time before 1970, so -1 is shifted to 999999 to stay
    // within six digits.
    n = std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us < 0 ? us + 1000000 : us));
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back(' ');
}

// Loops because write may take only part of the text, and retries when a signal interrupts it. Any
// other error drops the rest silently.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
}

class stderrWriter final : public Writer {
 public:
  void WriteLine(std::string_view line) override {
    strs::PooledBuffer buf;
    appendLocalPrefix(*buf, std::chrono::system_clock::now(), false);
    buf->append(line);
    if (line.empty() || line.back() != '\n') buf->push_back('\n');
    // The line is built before the lock is taken, so threads wait only for the output itself. The
    // lock spans all of writeAll, which keeps lines whole even when it needs several writes.
    std::lock_guard lock(mu_);
    writeAll(2, *buf);
  }

 private:
  std::mutex mu_;
};

class fileWriter final : public Writer {
 public:
  // FileMaxSize counts units of 1024 * 1024 bytes; zero or less selects 100, which is 104857600
  // bytes.
  fileWriter(const LoggerConfig& c)
      : file_(c.File, (c.FileMaxSize > 0 ? c.FileMaxSize : 100) * 1024 * 1024, c.FileMaxAge, c.FileMaxBackups) {}
  void WriteLine(std::string_view line) override {
    strs::PooledBuffer buf;
    appendLocalPrefix(*buf, std::chrono::system_clock::now(), true);
    buf->append(line);
    if (line.empty() || line.back() != '\n') buf->push_back('\n');
    // A failed write is ignored: the record is lost for this sink.
    (void)file_.Write(*buf);
  }

 private:
  RotatingFile file_;
};

// Opens the log file for appending, creating it with 0666 when missing.
void checkLogFile(const std::string& path) {
  // Opens without O_CREAT first so that existing content is kept; only a missing file reaches the
  // second open, which truncates. The descriptor serves as a check and is closed again.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    std::string msg = "open " + path + ": " + std::strerror(errno);
    FatalExit(msg);
  }
  ::close(fd);
}

}  // namespace

// The writer is never deleted, so it can still be used while static objects are being destroyed.
Writer& Stderr() {
  static stderrWriter* w = new stderrWriter();
  return *w;
}

void FatalExit(std::string_view text) {
  Stderr().WriteLine(text);
  // _Exit skips destructors and atexit handlers. The line is already out, since the writer calls
  // write directly and buffers nothing.
  std::_Exit(1);
}

// ---- sink ----

Sink::Sink(logs::Level level, const LoggerConfig& cfg, Writer* writer)
    : level_(level),
      timeFormat_(cfg.Time.empty() ? std::string(kDefaultTimeFormat) : cfg.Time),
      contextKeys_(cfg.Context),
      writer_(writer) {
  // The format is split here once, so log only walks the nodes. Names are case-sensitive.
  std::string_view format = cfg.Message.empty() ? kDefaultLineFormat : std::string_view(cfg.Message);
  for (auto& n : strs::parseFormatNodes(format)) {
    if (!n.isParam) {
      nodes_.push_back({Field::Literal, n.s});
    } else if (n.s == "Log") {
      nodes_.push_back({Field::Log, {}});
    } else if (n.s == "Time") {
      nodes_.push_back({Field::Time, {}});
    } else if (n.s == "Level") {
      nodes_.push_back({Field::Level, {}});
    } else if (n.s == "Message") {
      nodes_.push_back({Field::Message, {}});
    } else if (n.s == "Context") {
      nodes_.push_back({Field::Context, {}});
    }
    // Any other name shows nothing.
  }
}

void Sink::log(const ctx::Context& c, const Record& r) {
  if (level_ > r.Level) return;
  strs::PooledBuffer line;
  for (const auto& n : nodes_) {
    switch (n.field) {
      case Field::Literal: line->append(n.text); break;
      case Field::Log: line->append(r.Log); break;
      case Field::Level: line->append(r.Level.String()); break;
      case Field::Time: {
        std::time_t secs = std::chrono::system_clock::to_time_t(r.Time);
        std::tm tm{};
        localtime_r(&secs, &tm);
        char buf[128];
        // When the result does not fit the buffer strftime returns 0, and the time is simply left
        // empty.
        size_t len = std::strftime(buf, sizeof buf, timeFormat_.c_str(), &tm);
        line->append(buf, len);
        break;
      }
      case Field::Message:
        // An empty format also takes the second branch when it comes from a call such as Infof.
        if (!r.Message.empty()) {
          strs::AppendFormat(*line, r.Message, r.Args);
        } else {
          strs::AppendJoin(*line, r.Args);
        }
        break;
      case Field::Context: {
        // Braces appear only when a key has a value: with keys id and ip and only id set to 7 the
        // text is {id=7}; with neither it is empty.
        bool any = false;
        for (const auto& key : contextKeys_) {
          const std::string* v = c.Value(key);
          if (!v) continue;
          line->append(any ? ", " : "{");
          line->append(key);
          line->push_back('=');
          line->append(*v);
          any = true;
        }
        if (any) line->push_back('}');
        break;
      }
      case Field::None: break;
    }
  }
  writer_->WriteLine(*line);
}

// ---- loggers ----

bool Log::Enabled(logs::Level l) const { return l >= logs_->minLevel_; }

// Does not test Enabled itself, though each sink still filters. The record only views the name,
// format and arguments, so a sink must not keep it after the call.
void Log::Write(const ctx::Context& c, logs::Level l, std::string_view format, strs::Args args) const {
  Record r{name_, std::chrono::system_clock::now(), l, format, args};
  for (const auto& s : logs_->sinks_) s->log(c, r);
}

void Log::stack(const ctx::Context& c, const std::string& text) const {
  // Tested first because capturing and resolving a stack is costly.
  if (!Enabled(ERROR)) return;
  std::string full = text + "\n" + StackTrace();
  const strs::Arg a[] = {strs::Arg(full)};
  // The text goes in as an argument with an empty format, so nothing in the trace is read as a
  // placeholder.
  Write(c, ERROR, {}, strs::Args(a, 1));
}

void Log::exit1() { std::_Exit(1); }

Logs::Logs(std::vector<std::unique_ptr<Sink>> sinks, std::vector<std::shared_ptr<Writer>> keep)
    : sinks_(std::move(sinks)), sharedWriters_(std::move(keep)) {
  // Takes the lowest sink level: 3 and 5 give 3. Without sinks it stays at 100, which turns all
  // named levels off.
  for (const auto& s : sinks_) minLevel_ = std::min<int>(minLevel_, s->level());
}

std::shared_ptr<Logs> Logs::New(const Config& config) {
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (const auto& c : config) {
    if (c.Type.empty() || c.Type == "console") {
      sinks.push_back(std::make_unique<Sink>(c.Level, c, &Stderr()));
    } else if (c.Type == "file") {
      checkLogFile(c.File);
      writers.push_back(std::make_unique<fileWriter>(c));
      // The sink keeps a raw pointer to the writer. It stays valid when the vector grows or is
      // moved into the registry, as only the owning pointers move.
      sinks.push_back(std::make_unique<Sink>(c.Level, c, writers.back().get()));
    } else {
      errs::Panic("logs: Unsupported logger type " + c.Type);
    }
  }
  auto l = std::make_shared<Logs>(std::move(sinks));
  l->writers_ = std::move(writers);
  return l;
}

// The lock makes concurrent calls for one name get the same logger. Loggers are held by pointer,
// so a returned reference survives a rehash of the map.
Log& Logs::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = logs_.find(std::string(name));
  if (it != logs_.end()) return *it->second;
  auto log = std::make_unique<Log>(this, std::string(name));
  Log& ref = *log;
  logs_.emplace(std::string(name), std::move(log));
  return ref;
}

std::string StackTrace() {
  // Captured before any thread starts, so the frames are the caller's and not the helper's.
  boost::stacktrace::stacktrace frames;
  if (!fiber::Active()) return boost::stacktrace::to_string(frames);
  // The symbol lookup runs deep in uninstrumented code and keeps state
  // between calls: it gets a thread stack of its own, not a fiber's.
  std::string text;
  // The join must come before the return: the thread uses text and frames by reference.
  std::thread([&] { text = boost::stacktrace::to_string(frames); }).join();
  return text;
}

}  // namespace logs
