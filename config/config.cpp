#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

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
  try {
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
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    fail(n, "cannot decode " + strs::Quote(s) + " into boolean field " + key);
  }
}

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
    try {
      out = std::chrono::nanoseconds(n.as<int64_t>());
      return;
    } catch (const YAML::Exception&) {
    }
  }
  auto [d, err] = ParseDuration(s);
  if (err) fail(n, "cannot decode " + strs::Quote(s) + " into duration field " + key + ": " + err.Message());
  out = d;
}

void readStrings(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  out.clear();
  if (isNull(n)) return;
  if (!n.IsSequence()) fail(n, "cannot decode " + std::string(n.IsMap() ? "a mapping" : strs::Quote(n.Scalar())) +
                                   " into list field " + key);
  for (const auto& e : n) {
    if (isNull(e)) {
      out.emplace_back();
      continue;
    }
    out.push_back(scalar(e, key, "text"));
  }
}

using fieldReader = std::function<void(const YAML::Node&)>;

// Decodes a mapping strictly: unknown and repeated keys fail.
void readMap(const YAML::Node& n, const std::string& section,
             const std::vector<std::pair<std::string, fieldReader>>& fields) {
  if (!n.IsMap()) fail(n, "cannot decode " + std::string(n.IsSequence() ? "a sequence" : strs::Quote(n.Scalar())) +
                              " into section " + section);
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string("?");
    if (!seen.insert(key).second) {
      fail(it->first, "key " + strs::Quote(key) + " already set in section " + section);
    }
    bool found = false;
    for (const auto& [name, read] : fields) {
      if (name == key) {
        read(it->second);
        found = true;
        break;
      }
    }
    if (!found) fail(it->first, "field " + key + " not found in section " + section);
  }
}

void readDB(const YAML::Node& n, DBConfig& c) {
  if (isNull(n)) {
    c = DBConfig{"", "", 0, 0, 0, std::nullopt, std::nullopt, 0, 0, 0};
    return;
  }
  readMap(n, "db",
          {{"type", [&](const YAML::Node& v) { readString(v, "type", c.Type); }},
           {"connect", [&](const YAML::Node& v) { readString(v, "connect", c.Connect); }},
           {"max_idle", [&](const YAML::Node& v) { readInt(v, "max_idle", c.MaxIdle); }},
           {"max_open", [&](const YAML::Node& v) { readInt(v, "max_open", c.MaxOpen); }},
           {"retry_max", [&](const YAML::Node& v) { readInt(v, "retry_max", c.RetryMax); }},
           {"max_idle_time", [&](const YAML::Node& v) { readDuration(v, "max_idle_time", c.MaxIdleTime); }},
           {"max_life_time", [&](const YAML::Node& v) { readDuration(v, "max_life_time", c.MaxLifeTime); }},
           {"retry_millis", [&](const YAML::Node& v) { readInt(v, "retry_millis", c.RetryMillis); }},
           {"reconnect_max", [&](const YAML::Node& v) { readInt(v, "reconnect_max", c.ReconnectMax); }},
           {"template_caches_ize", [&](const YAML::Node& v) { readInt(v, "template_caches_ize", c.TemplateCacheSize); }},
           {"max_wait", [&](const YAML::Node& v) { readDuration(v, "max_wait", c.MaxWait); }},
           {"connect_timeout", [&](const YAML::Node& v) { readDuration(v, "connect_timeout", c.ConnectTimeout); }}});
}

void readLogs(const YAML::Node& n, LogsConfig& c) {
  if (isNull(n)) {
    c.Console = LogsConsoleConfig{false, logs::Level(0)};
    c.File = LogsFileConfig{false, logs::Level(0), "", 0, 0, 0};
    return;
  }
  readMap(n, "logs",
          {{"console",
            [&](const YAML::Node& v) {
              if (isNull(v)) {
                c.Console = LogsConsoleConfig{false, logs::Level(0)};
                return;
              }
              readMap(v, "logs.console",
                      {{"enabled", [&](const YAML::Node& x) { readBool(x, "enabled", c.Console.Enabled); }},
                       {"level", [&](const YAML::Node& x) { readLevel(x, "level", c.Console.Level); }}});
            }},
           {"file", [&](const YAML::Node& v) {
              if (isNull(v)) {
                c.File = LogsFileConfig{false, logs::Level(0), "", 0, 0, 0};
                return;
              }
              readMap(v, "logs.file",
                      {{"enabled", [&](const YAML::Node& x) { readBool(x, "enabled", c.File.Enabled); }},
                       {"level", [&](const YAML::Node& x) { readLevel(x, "level", c.File.Level); }},
                       {"path", [&](const YAML::Node& x) { readString(x, "path", c.File.Path); }},
                       {"max_size", [&](const YAML::Node& x) { readInt(x, "max_size", c.File.MaxSize); }},
                       {"max_age", [&](const YAML::Node& x) { readInt(x, "max_age", c.File.MaxAge); }},
                       {"max_backups", [&](const YAML::Node& x) { readInt(x, "max_backups", c.File.MaxBackups); }}});
            }}});
}

void readMigrations(const YAML::Node& n, MigrationsConfig& c) {
  if (isNull(n)) {
    c.Path.clear();
    return;
  }
  readMap(n, "migrations", {{"path", [&](const YAML::Node& v) { readString(v, "path", c.Path); }}});
}

void readHttp(const YAML::Node& n, HttpConfig& c) {
  if (isNull(n)) {
    c = HttpConfig{"", "", false, "", "", {}, {}, 0, {}, 0};
    return;
  }
  readMap(n, "httpd",
          {{"listen", [&](const YAML::Node& v) { readString(v, "listen", c.Listen); }},
           {"listen_tls", [&](const YAML::Node& v) { readString(v, "listen_tls", c.ListenTLS); }},
           {"enable_tls", [&](const YAML::Node& v) { readBool(v, "enable_tls", c.EnableTLS); }},
           {"certificate", [&](const YAML::Node& v) { readString(v, "certificate", c.Certificate); }},
           {"key", [&](const YAML::Node& v) { readString(v, "key", c.Key); }},
           {"allowed_origins", [&](const YAML::Node& v) { readStrings(v, "allowed_origins", c.AllowedOrigins); }},
           {"allowed_referers", [&](const YAML::Node& v) { readStrings(v, "allowed_referers", c.AllowedReferers); }},
           {"max_body_bytes", [&](const YAML::Node& v) { readInt(v, "max_body_bytes", c.MaxBodyBytes); }},
           {"api_tokens", [&](const YAML::Node& v) { readStrings(v, "api_tokens", c.ApiTokens); }},
           {"workers", [&](const YAML::Node& v) { readInt(v, "workers", c.Workers); }}});
}

}  // namespace

errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string orig(s);
  auto bad = [&] { return errs::Result<std::chrono::nanoseconds>{{}, errs::New("invalid duration " + strs::Quote(orig))}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {std::chrono::nanoseconds(0), {}};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        i++;
        digits = true;
      }
    }
    if (!digits) return bad();
    long double v = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return {{}, errs::New("missing unit in duration " + strs::Quote(orig))};
    else return {{}, errs::New("unknown unit " + strs::Quote(unit) + " in duration " + strs::Quote(orig))};
    total += v * scale;
  }
  if (total > 9.2233720368547758e18L) return bad();
  auto ns = static_cast<int64_t>(total);
  return {std::chrono::nanoseconds(neg ? -ns : ns), {}};
}

errs::Error DecodeYAML(const std::string& text, Config& out) {
  try {
    YAML::Node root = YAML::Load(text);
    if (isNull(root)) return {};
    readMap(root, "config",
            {{"db", [&](const YAML::Node& v) { readDB(v, out.DB); }},
             {"logs", [&](const YAML::Node& v) { readLogs(v, out.Logs); }},
             {"migrations", [&](const YAML::Node& v) { readMigrations(v, out.Migrations); }},
             {"httpd", [&](const YAML::Node& v) { readHttp(v, out.Httpd); }}});
  } catch (const decodeError& e) {
    return errs::New(e.text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's own text already carries "yaml-cpp: error at line L, column C".
    return errs::New(e.what());
  }
  return {};
}

errs::Result<Config> ReadYAMLFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) {
    return {{}, strs::Errorf("Failed to open a config file, path=%q, error: %v", path,
                             std::string("open ") + path + ": " + std::strerror(errno))};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) {
    return {{}, strs::Errorf("Failed to read a config file, path=%q, error: %v", path,
                             std::string("read ") + path + ": " + std::strerror(errno))};
  }
  Config c;
  if (auto err = DecodeYAML(ss.str(), c)) {
    return {{}, strs::Errorf("Failed to parse a YAML config file, path=%q, error: %v", path, err)};
  }
  return {c, {}};
}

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
