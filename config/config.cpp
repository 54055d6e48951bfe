/*
 * Turns a YAML text into Config by walking each mapping and asking the record's Fields for the
 * member behind a key. Overload resolution on that member's type picks the decoder, and a nested
 * record leads back into readSection, so the recursion follows the record tree. A key missing from
 * the text leaves the caller's value alone, while a null one sets it to zero or not set. Failures
 * are thrown from whatever depth they occur at and become an errs::Error in DecodeYAML, which
 * ReadYAMLFile wraps with the path.
 */
#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "library/files/files.hpp"
#include "library/strs/strs.hpp"

namespace config {

namespace {

// Decoding failure carrying the line it is about.
struct decodeError {
  std::string text;
};

[[noreturn]] void fail(const YAML::Node& n, const std::string& what) {
  throw decodeError{"line " + std::to_string(n.Mark().line + 1) + ": " + what};
}

bool isNull(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Callers must handle null first: a null node is not a scalar either, and would be reported here
// as a sequence.
std::string scalar(const YAML::Node& n, const std::string& key, const char* type) {
  if (!n.IsScalar()) fail(n, "cannot decode a " + std::string(n.IsMap() ? "mapping" : "sequence") +
                                 " into " + type + " field " + key);
  return n.Scalar();
}

void readString(const YAML::Node& n, const std::string& key, std::string& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  out = scalar(n, key, "text");
}

void readInt(const YAML::Node& n, const std::string& key, int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  std::string s = scalar(n, key, "integer");
  // The tag check and the conversion throw into the same handler, so a quoted "40", a plain many
  // and a number too large for int64_t all give one kind of message with the line.
  try {
    // A quoted scalar is text ("!" tag), whatever it spells.
    if (n.Tag() != "?") throw YAML::Exception(n.Mark(), "quoted");
    out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    fail(n, "cannot decode " + strs::Quote(s) + " into integer field " + key);
  }
}

void readBool(const YAML::Node& n, const std::string& key, bool& out) {
  if (isNull(n)) {
    out = false;
    return;
  }
  std::string s = scalar(n, key, "boolean");
  try {
    if (n.Tag() != "?") throw YAML::Exception(n.Mark(), "quoted");
    // yaml-cpp also accepts yes/no and on/off here, besides true/false.
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    fail(n, "cannot decode " + strs::Quote(s) + " into boolean field " + key);
  }
}

// Unlike the integer and boolean readers this one does not look at the tag, and an unknown name
// such as verbose ends as level 0 without an error. A mapping or a sequence still fails.
void readLevel(const YAML::Node& n, const std::string& key, logs::Level& out) {
  if (isNull(n)) {
    out = logs::Level(0);
    return;
  }
  out = logs::Level::Parse(scalar(n, key, "level"));
}

void readDuration(const YAML::Node& n, const std::string& key, std::optional<std::chrono::nanoseconds>& out) {
  if (isNull(n)) {
    out.reset();
    return;
  }
  std::string s = scalar(n, key, "duration");
  // A plain integer counts nanoseconds; any other text is a duration text.
  if (n.Tag() == "?") {
    // A failed conversion is not an error yet: 30 becomes 30ns here, while 30s throws, is
    // swallowed and goes on to ParseDuration. A quoted "90" skips this step and fails below, as a
    // duration text without a unit.
    try {
      out = std::chrono::nanoseconds(n.as<int64_t>());
      return;
    } catch (const YAML::Exception&) {
    }
  }
  auto [d, err] = strs::ParseDuration(s);
  if (err) fail(n, "cannot decode " + strs::Quote(s) + " into duration field " + key + ": " + err.Message());
  out = d;
}

// A duration that is always set: null (or 0) means none.
void readTimeout(const YAML::Node& n, const std::string& key, std::chrono::nanoseconds& out) {
  std::optional<std::chrono::nanoseconds> d;
  readDuration(n, key, d);
  out = d.value_or(std::chrono::nanoseconds(0));
}

void readStrings(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  // The list in the text replaces what out held; nothing is appended to it.
  out.clear();
  if (isNull(n)) return;
  if (!n.IsSequence()) fail(n, "cannot decode " + std::string(n.IsMap() ? "a mapping" : strs::Quote(n.Scalar())) +
                                   " into list field " + key);
  for (const auto& e : n) {
    if (isNull(e)) {
      // A null element becomes an empty string, so the later elements keep their positions.
      out.emplace_back();
      continue;
    }
    out.push_back(scalar(e, key, "text"));
  }
}

// The name of a section in messages: the top-level sections by their key,
// the ones below as a path ("logs.console").
const std::string kTopLevel = "config";
std::string childSection(const std::string& parent, const std::string& key) {
  return parent == kTopLevel ? key : parent + "." + key;
}

// Holds for a record whose static Fields accepts a visitor of name, member and optional marks. It
// sends nested records to the template overloads below and keeps plain values out of them.
template <class T>
concept section = requires(T& t) { T::Fields(t, [](std::string_view, auto&, auto...) {}); };

// The value of a null section: every field it lists at its zero value, those
// marked kKeepOnNull at their defaults.
template <section T>
void zero(T& c);

// Plain nanoseconds and optional<bool> have no overload: the fields of those types are all marked
// kKeepOnNull, so no call is compiled for them. An unmarked field of such a type would not compile
// until an overload is added.
void zeroField(std::string& v) { v.clear(); }
void zeroField(int64_t& v) { v = 0; }
void zeroField(bool& v) { v = false; }
void zeroField(logs::Level& v) { v = logs::Level(0); }
void zeroField(std::optional<std::chrono::nanoseconds>& v) { v.reset(); }
void zeroField(std::vector<std::string>& v) { v.clear(); }
template <section T>
void zeroField(T& v) {
  zero(v);
}

template <section T>
void zero(T& c) {
  // Defaults come first, so that marked fields end at their defaults whatever c held before. For a
  // null db section MaxOpen goes to 40 and then to 0, while SharedReads stays at 2.
  c = T{};
  T::Fields(c, [](std::string_view, auto& field, auto... keep) {
    if constexpr (sizeof...(keep) == 0) zeroField(field);
  });
}

template <section T>
void readSection(const YAML::Node& n, const std::string& name, T& c);

// The readField overloads share one parameter list so that the generic visitor in readSection can
// call them for any member. The section name is used by the record overload, which builds the
// nested path from it.
void readField(const YAML::Node& n, const std::string&, const std::string& key, std::string& out) {
  readString(n, key, out);
}
void readField(const YAML::Node& n, const std::string&, const std::string& key, int64_t& out) { readInt(n, key, out); }
void readField(const YAML::Node& n, const std::string&, const std::string& key, bool& out) { readBool(n, key, out); }
void readField(const YAML::Node& n, const std::string&, const std::string& key, std::optional<bool>& out) {
  if (isNull(n)) {
    out.reset();
    return;
  }
  // Decoded through a local because readBool needs a plain bool; an explicit false thus stays
  // distinct from not set.
  bool v = false;
  readBool(n, key, v);
  out = v;
}
void readField(const YAML::Node& n, const std::string&, const std::string& key, logs::Level& out) {
  readLevel(n, key, out);
}
void readField(const YAML::Node& n, const std::string&, const std::string& key,
               std::optional<std::chrono::nanoseconds>& out) {
  readDuration(n, key, out);
}
void readField(const YAML::Node& n, const std::string&, const std::string& key, std::chrono::nanoseconds& out) {
  readTimeout(n, key, out);
}
void readField(const YAML::Node& n, const std::string&, const std::string& key, std::vector<std::string>& out) {
  readStrings(n, key, out);
}
template <section T>
void readField(const YAML::Node& n, const std::string& parent, const std::string& key, T& out) {
  if (isNull(n)) {
    zero(out);
    return;
  }
  readSection(n, childSection(parent, key), out);
}

// Decodes a mapping strictly: unknown and repeated keys fail.
template <section T>
void readSection(const YAML::Node& n, const std::string& name, T& c) {
  if (!n.IsMap()) fail(n, "cannot decode " + std::string(n.IsSequence() ? "a sequence" : strs::Quote(n.Scalar())) +
                              " into section " + name);
  // yaml-cpp keeps repeated keys as separate entries when a mapping is iterated, so repetition has
  // to be detected here.
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // A key that is itself a list or mapping gets the name "?", which no record lists, and so
    // fails as not found.
    std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string("?");
    if (!seen.insert(key).second) {
      fail(it->first, "key " + strs::Quote(key) + " already set in section " + name);
    }
    bool found = false;
    // Fields visits all members and cannot be stopped, so after a match the remaining calls return
    // at once. The trailing pack swallows kKeepOnNull, which plays no part for keys that are
    // present.
    T::Fields(c, [&](std::string_view fieldKey, auto& field, auto...) {
      if (found || fieldKey != key) return;
      found = true;
      readField(it->second, name, key, field);
    });
    if (!found) fail(it->first, "field " + key + " not found in section " + name);
  }
}

}  // namespace

// Works in place on out: pass a default-constructed Config to get the defaults. After an error,
// fields decoded before the failing line keep their new values.
errs::Error DecodeYAML(const std::string& text, Config& out) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document changes nothing, unlike a null section, which is zeroed.
    if (isNull(root)) return {};
    readSection(root, kTopLevel, out);
  } catch (const decodeError& e) {
    return errs::New(e.text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's own text already carries "yaml-cpp: error at line L, column C".
    return errs::New(e.what());
  }
  return {};
}

errs::Result<Config> ReadYAMLFile(const std::string& path) {
  auto [text, rerr] = files::ReadFile(path);
  if (rerr) {
    // A directory opens but cannot be read: say which step failed.
    auto* pe = rerr.As<files::PathError>();
    bool opened = pe && pe->Op == "read";
    return {{}, strs::Errorf(opened ? "Failed to read a config file, path=%q, error: %v"
                                    : "Failed to open a config file, path=%q, error: %v",
                             path, rerr)};
  }
  Config c;
  if (auto err = DecodeYAML(text, c)) {
    return {{}, strs::Errorf("Failed to parse a YAML config file, path=%q, error: %v", path, err)};
  }
  return {c, {}};
}

// A disabled sink is left out of the list altogether, so with both disabled the result is empty.
logs::Config newLoggersConfig(const Config& c) {
  logs::Config out;
  const std::vector<std::string> keys = {"id", "actor", "ip", "ua"};
  if (c.Logs.Console.Enabled) {
    logs::LoggerConfig lc;
    lc.Type = "console";
    lc.Level = c.Logs.Console.Level;
    lc.Context = keys;
    out.push_back(lc);
  }
  if (c.Logs.File.Enabled) {
    logs::LoggerConfig lc;
    lc.Type = "file";
    lc.Level = c.Logs.File.Level;
    lc.Context = keys;
    lc.File = c.Logs.File.Path;
    lc.FileMaxSize = c.Logs.File.MaxSize;
    lc.FileMaxAge = c.Logs.File.MaxAge;
    lc.FileMaxBackups = c.Logs.File.MaxBackups;
    out.push_back(lc);
  }
  return out;
}

}  // namespace config
