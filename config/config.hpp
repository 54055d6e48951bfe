#pragma once
// The configuration: one YAML file, read once at start, read-only afterwards.
//
// Each record lists its YAML keys once, in Fields: the reader decodes a
// section through it, strictly (unknown and repeated keys fail), and a null
// section zeroes the fields it lists, except those marked kKeepOnNull.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"

namespace config {

// Marks a field that a null section leaves at its default: the limits and
// deadlines added for operation, which must not fall to "none" because an
// old configuration file writes an empty section.
struct KeepOnNull {};
inline constexpr KeepOnNull kKeepOnNull;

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
  // false: statements go out unnamed (parsed with every use), for poolers
  // that hand each transaction a different server connection.
  bool NamedStatements = true;
  // The same for the standbys' connections; not set: as NamedStatements. A
  // standby reached directly keeps its statements prepared even when the
  // primary sits behind a transaction pooler.
  std::optional<bool> ReplicaNamedStatements;
  // Most reads of one statement a primary connection carries at once, each
  // sent whole behind the others; 1 or less: a connection per read. Needs
  // named statements (off behind a transaction pooler). Two: deeper queues
  // read a little faster, but every read queued on a server process that the
  // scheduler holds back waits with it, and the tail doubles (bench/README.md).
  int64_t SharedReads = 2;
  // Streaming standbys that serve read transactions, and the replay lag past
  // which a standby is skipped (not set or 0: 1s).
  std::vector<std::string> Replicas;
  std::optional<std::chrono::nanoseconds> ReplicaMaxLag = std::chrono::seconds(1);

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("type", self.Type);
    v("connect", self.Connect);
    v("max_idle", self.MaxIdle);
    v("max_open", self.MaxOpen);
    v("retry_max", self.RetryMax);
    v("max_idle_time", self.MaxIdleTime);
    v("max_life_time", self.MaxLifeTime);
    v("retry_millis", self.RetryMillis);
    v("reconnect_max", self.ReconnectMax);
    // Spelt as the configurations in use spell it.
    v("template_caches_ize", self.TemplateCacheSize);
    v("max_wait", self.MaxWait, kKeepOnNull);
    v("connect_timeout", self.ConnectTimeout, kKeepOnNull);
    v("named_statements", self.NamedStatements, kKeepOnNull);
    v("replica_named_statements", self.ReplicaNamedStatements, kKeepOnNull);
    v("shared_reads", self.SharedReads, kKeepOnNull);
    v("replicas", self.Replicas, kKeepOnNull);
    v("replica_max_lag", self.ReplicaMaxLag, kKeepOnNull);
  }
};

struct LogsConsoleConfig {
  bool Enabled = true;
  logs::Level Level = logs::WARN;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("enabled", self.Enabled);
    v("level", self.Level);
  }
};

struct LogsFileConfig {
  bool Enabled = true;
  logs::Level Level = logs::INFO;
  std::string Path = "var/log/knowledge-base.log";
  int64_t MaxSize = 256;
  int64_t MaxAge = 7;
  int64_t MaxBackups = 14;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("enabled", self.Enabled);
    v("level", self.Level);
    v("path", self.Path);
    v("max_size", self.MaxSize);
    v("max_age", self.MaxAge);
    v("max_backups", self.MaxBackups);
  }
};

struct LogsConfig {
  LogsConsoleConfig Console;
  LogsFileConfig File;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("console", self.Console);
    v("file", self.File);
  }
};

struct MigrationsConfig {
  std::string Path = "./migrations";

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("path", self.Path);
  }
};

struct HttpConfig {
  std::string Listen = ":3003";
  std::string ListenTLS = ":4003";
  bool EnableTLS = false;
  std::string Certificate = "config/cert.pem";
  std::string Key = "config/key.pem";
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedReferers;
  // Requests with a larger body are refused with 413 (<= 0: no cap).
  int64_t MaxBodyBytes = 1LL << 20;
  // When not empty, /api requests need "Authorization: Bearer <token>".
  std::vector<std::string> ApiTokens;
  // Threads that run handlers; 0 means three per core, at least 6.
  int64_t Workers = 0;
  // On a plain listener, handlers run as fibers of its I/O thread, as many at
  // once as there are workers: a call waiting on the database holds no
  // thread. Off: they run on the workers, as on the TLS listener.
  bool Fibers = true;
  // With fibers, the plain listener's I/O threads, each with its own event
  // loop and share of the fibers; 0 means one per core. One by default: on a
  // small machine shared with the database a second thread only takes turns
  // with the first.
  int64_t IOThreads = 1;
  // The body cap of the article import, instead of MaxBodyBytes.
  int64_t MaxImportBodyBytes = 16LL << 20;
  // Requests waiting for a worker, and body bytes held by requests read and
  // not yet handled; past either, requests are answered 503 (<= 0: no bound).
  int64_t MaxQueuedRequests = 1024;
  int64_t MaxQueuedBodyBytes = 64LL << 20;
  // Open connections per listener; more are closed at once (<= 0: no cap).
  int64_t MaxConnections = 4096;
  // Deadlines (zero: none): TLS handshake, request head (on a new connection
  // from its accept), body, writing one answer, and a kept-alive connection
  // waiting for its next request.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ReadBodyTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  // When set, /metrics, /healthz and /readyz are served on this address only.
  std::string AdminListen;
  // How long /readyz waits for the database; not set or 0 means 1s.
  std::optional<std::chrono::nanoseconds> ReadinessTimeout;
  // Whether request and database metrics are recorded and /metrics served.
  bool Metrics = true;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("listen", self.Listen);
    v("listen_tls", self.ListenTLS);
    v("enable_tls", self.EnableTLS);
    v("certificate", self.Certificate);
    v("key", self.Key);
    v("allowed_origins", self.AllowedOrigins);
    v("allowed_referers", self.AllowedReferers);
    v("max_body_bytes", self.MaxBodyBytes);
    v("api_tokens", self.ApiTokens);
    v("workers", self.Workers);
    v("fibers", self.Fibers);
    v("io_threads", self.IOThreads, kKeepOnNull);
    v("max_import_body_bytes", self.MaxImportBodyBytes, kKeepOnNull);
    v("max_queued_requests", self.MaxQueuedRequests, kKeepOnNull);
    v("max_queued_body_bytes", self.MaxQueuedBodyBytes, kKeepOnNull);
    v("max_connections", self.MaxConnections, kKeepOnNull);
    v("handshake_timeout", self.HandshakeTimeout, kKeepOnNull);
    v("read_header_timeout", self.ReadHeaderTimeout, kKeepOnNull);
    v("read_body_timeout", self.ReadBodyTimeout, kKeepOnNull);
    v("write_timeout", self.WriteTimeout, kKeepOnNull);
    v("idle_timeout", self.IdleTimeout, kKeepOnNull);
    v("admin_listen", self.AdminListen, kKeepOnNull);
    v("readiness_timeout", self.ReadinessTimeout, kKeepOnNull);
    v("metrics", self.Metrics, kKeepOnNull);
  }
};

struct Config {
  DBConfig DB;
  LogsConfig Logs;
  MigrationsConfig Migrations;
  HttpConfig Httpd;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("db", self.DB);
    v("logs", self.Logs);
    v("migrations", self.Migrations);
    v("httpd", self.Httpd);
  }
};

// Reads and strictly decodes the file; defaults as above.
errs::Result<Config> ReadYAMLFile(const std::string& path);
// Decodes a YAML document (the part of ReadYAMLFile after reading).
errs::Error DecodeYAML(const std::string& text, Config& out);

// The sink list: console first, then file, each when enabled.
logs::Config newLoggersConfig(const Config& c);

}  // namespace config
