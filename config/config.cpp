#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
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
           {"connect_timeout", [&](const YAML::Node& v) { readDuration(v, "connect_timeout", c.ConnectTimeout); }},
           {"named_statements", [&](const YAML::Node& v) { readBool(v, "named_statements", c.NamedStatements); }},
           {"replicas", [&](const YAML::Node& v) { readStrings(v, "replicas", c.Replicas); }},
           {"replica_max_lag", [&](const YAML::Node& v) { readDuration(v, "replica_max_lag", c.ReplicaMaxLag); }}});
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
           {"workers", [&](const YAML::Node& v) { readInt(v, "workers", c.Workers); }},
           {"max_import_body_bytes",
            [&](const YAML::Node& v) { readInt(v, "max_import_body_bytes", c.MaxImportBodyBytes); }},
           {"max_queued_requests", [&](const YAML::Node& v) { readInt(v, "max_queued_requests", c.MaxQueuedRequests); }},
           {"max_queued_body_bytes",
            [&](const YAML::Node& v) { readInt(v, "max_queued_body_bytes", c.MaxQueuedBodyBytes); }},
           {"max_connections", [&](const YAML::Node& v) { readInt(v, "max_connections", c.MaxConnections); }},
           {"handshake_timeout", [&](const YAML::Node& v) { readTimeout(v, "handshake_timeout", c.HandshakeTimeout); }},
           {"read_header_timeout",
            [&](const YAML::Node& v) { readTimeout(v, "read_header_timeout", c.ReadHeaderTimeout); }},
           {"read_body_timeout", [&](const YAML::Node& v) { readTimeout(v, "read_body_timeout", c.ReadBodyTimeout); }},
           {"write_timeout", [&](const YAML::Node& v) { readTimeout(v, "write_timeout", c.WriteTimeout); }},
           {"idle_timeout", [&](const YAML::Node& v) { readTimeout(v, "idle_timeout", c.IdleTimeout); }},
           {"admin_listen", [&](const YAML::Node& v) { readString(v, "admin_listen", c.AdminListen); }},
           {"readiness_timeout",
            [&](const YAML::Node& v) { readDuration(v, "readiness_timeout", c.ReadinessTimeout); }},
           {"metrics", [&](const YAML::Node& v) { readBool(v, "metrics", c.Metrics); }}});
}

}  // namespace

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
