#pragma once
// The configuration: one YAML file, read once at start, read-only afterwards.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"

namespace config {

struct DBConfig {
  std::string Type;
  std::string Connect;
  int64_t MaxIdle = 20;
  int64_t MaxOpen = 40;
  int64_t RetryMax = 5;
  std::optional<std::chrono::nanoseconds> MaxIdleTime;
  std::optional<std::chrono::nanoseconds> MaxLifeTime;
  int64_t RetryMillis = 50;
  int64_t ReconnectMax = 2;
  int64_t TemplateCacheSize = 1000;
  // How long a transaction start waits for a pooled connection when all are
  // in use; not set or 0: no limit.
  std::optional<std::chrono::nanoseconds> MaxWait = std::chrono::seconds(5);
  // How long opening a connection may take (libpq's connect_timeout, whole
  // seconds); not set or 0: no limit.
  std::optional<std::chrono::nanoseconds> ConnectTimeout = std::chrono::seconds(5);
};

struct LogsConsoleConfig {
  bool Enabled = true;
  logs::Level Level = logs::WARN;
};

struct LogsFileConfig {
  bool Enabled = true;
  logs::Level Level = logs::INFO;
  std::string Path = "var/log/knowledge-base.log";
  int64_t MaxSize = 256;
  int64_t MaxAge = 7;
  int64_t MaxBackups = 14;
};

struct LogsConfig {
  LogsConsoleConfig Console;
  LogsFileConfig File;
};

struct MigrationsConfig {
  std::string Path = "./migrations";
};

struct HttpConfig {
  std::string Listen = ":3003";
  std::string ListenTLS = ":4003";
  bool EnableTLS = false;
  std::string Certificate = "config/cert.pem";
  std::string Key = "config/key.pem";
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedReferers;
  // Requests with a larger body are refused with 413.
  int64_t MaxBodyBytes = 64LL * 1024 * 1024;
  // When not empty, /api requests need "Authorization: Bearer <token>".
  std::vector<std::string> ApiTokens;
  // Threads that run handlers; 0 means four per core, at least 8.
  int64_t Workers = 0;
};

struct Config {
  DBConfig DB;
  LogsConfig Logs;
  MigrationsConfig Migrations;
  HttpConfig Httpd;
};

// Reads and strictly decodes the file; defaults as above.
errs::Result<Config> ReadYAMLFile(const std::string& path);
// Decodes a YAML document (the part of ReadYAMLFile after reading).
errs::Error DecodeYAML(const std::string& text, Config& out);
// Go-style duration text: 90s, 1.5h, 1h30m, -2ms, 0.
errs::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The sink list: console first, then file, each when enabled.
logs::Config newLoggersConfig(const Config& c);

}  // namespace config
