/*
 * Checks the configuration decoder by feeding it short YAML texts and comparing the resulting
 * fields with literal values or with a default-constructed Config. Accepted texts mostly go
 * through decode, which reports an unexpected error itself; rejected ones call DecodeYAML directly
 * and look at the error. The file reader is tried on a missing file, a bad file and a directory,
 * and the logger list is built from decoded records.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT needs a function returning void. After a failure the caller goes on
// with a partly filled Config, so later mismatches may stem from the error reported here.
config::Config decode(const std::string& yaml) {
  config::Config c;
  auto err = config::DecodeYAML(yaml, c);
  EXPECT_FALSE(err) << yaml << " -> " << err.Message();
  return c;
}

TEST(Config, DefaultsAndPartialSections) {
  // Only two keys are given, so the checks below pin the built-in defaults of the same section as
  // well as those of sections not mentioned.
  auto c = decode("db:\n  type: pgdirect\n  connect: host=x\n");
  EXPECT_EQ(c.DB.Type, "pgdirect");
  EXPECT_EQ(c.DB.Connect, "host=x");
  EXPECT_EQ(c.DB.MaxIdle, 20);
  EXPECT_EQ(c.DB.MaxOpen, 40);
  EXPECT_EQ(c.DB.RetryMax, 5);
  EXPECT_FALSE(c.DB.MaxIdleTime.has_value());
  EXPECT_EQ(c.DB.RetryMillis, 50);
  EXPECT_EQ(c.DB.ReconnectMax, 2);
  EXPECT_EQ(c.DB.TemplateCacheSize, 1000);
  EXPECT_TRUE(c.Logs.Console.Enabled);
  EXPECT_EQ(c.Logs.Console.Level, logs::WARN);
  EXPECT_TRUE(c.Logs.File.Enabled);
  EXPECT_EQ(c.Logs.File.Level, logs::INFO);
  EXPECT_EQ(c.Logs.File.Path, "var/log/knowledge-base.log");
  EXPECT_EQ(c.Logs.File.MaxSize, 256);
  EXPECT_EQ(c.Logs.File.MaxAge, 7);
  EXPECT_EQ(c.Logs.File.MaxBackups, 14);
  EXPECT_EQ(c.Migrations.Path, "./migrations");
  EXPECT_EQ(c.Httpd.Listen, ":3003");
  EXPECT_EQ(c.Httpd.ListenTLS, ":4003");
  EXPECT_FALSE(c.Httpd.EnableTLS);
  EXPECT_EQ(c.Httpd.Certificate, "config/cert.pem");
  EXPECT_EQ(c.Httpd.Key, "config/key.pem");
  EXPECT_TRUE(c.Httpd.AllowedOrigins.empty());
  EXPECT_EQ(c.Httpd.MaxBodyBytes, 1024 * 1024);

  // An empty document must leave all defaults in place instead of zeroing them.
  auto empty = decode("");
  EXPECT_EQ(empty.DB.Type, "");
  EXPECT_EQ(empty.DB.MaxOpen, 40);

  // Defaults hold one level down too: setting level leaves enabled true in the same nested section
  // and does not touch the file sink.
  auto console = decode("logs:\n  console:\n    level: debug\n");
  EXPECT_TRUE(console.Logs.Console.Enabled);
  EXPECT_EQ(console.Logs.Console.Level, logs::DEBUG);
  EXPECT_TRUE(console.Logs.File.Enabled);
  EXPECT_EQ(console.Logs.File.Level, logs::INFO);
}

TEST(Config, EmptyAndNullValuesGiveZeroValues) {
  // Null is written in two ways here, as nothing after the colon and as a tilde. The quoted empty
  // listen is different: it is a real text that happens to be empty.
  auto c = decode("db:\n  max_open:\n  connect: ~\n  max_idle_time:\nlogs:\nhttpd:\n  listen: \"\"\n  allowed_origins:\n");
  EXPECT_EQ(c.DB.MaxOpen, 0);
  EXPECT_EQ(c.DB.Connect, "");
  // A null zeroes its own key, not the neighbours: max_idle is absent and stays at 20.
  EXPECT_EQ(c.DB.MaxIdle, 20);
  EXPECT_FALSE(c.DB.MaxIdleTime.has_value());
  EXPECT_FALSE(c.Logs.Console.Enabled);
  EXPECT_FALSE(c.Logs.File.Enabled);
  // The null logs section turned both enabled flags to false, though their defaults are true, so
  // no sink is left.
  EXPECT_TRUE(config::newLoggersConfig(c).empty());
  EXPECT_EQ(c.Httpd.Listen, "");
  EXPECT_EQ(c.Httpd.ListenTLS, ":4003");
}

TEST(Config, DurationsAndLevels) {
  // A bare 30 counts nanoseconds while 30s is a duration text, and the quoted 45ms is parsed as
  // text too. Zero is a set value, distinct from an empty optional, and negative durations are
  // accepted.
  struct row {
    const char* yaml;
    std::optional<std::chrono::nanoseconds> want;
  } rows[] = {
      {"30s", 30s}, {"30", 30ns}, {"1.5h", 90min}, {"1h30m", 90min}, {"0", 0ns}, {"\"45ms\"", 45ms}, {"-2us", -2us},
  };
  for (const auto& r : rows) {
    auto c = decode(std::string("db:\n  max_idle_time: ") + r.yaml + "\n");
    EXPECT_EQ(c.DB.MaxIdleTime, r.want) << r.yaml;
  }
  // Unknown level names are not errors: decode would report one, and the level must come out as 0.
  for (const char* lvl : {"verbose", "3", "\"\""}) {
    auto c = decode(std::string("logs:\n  console:\n    level: ") + lvl + "\n");
    EXPECT_EQ(c.Logs.Console.Level, 0) << lvl;
  }
  // Level names are matched without regard to case.
  auto upper = decode("logs:\n  file:\n    level: ErRoR\n");
  EXPECT_EQ(upper.Logs.File.Level, logs::ERROR);
}

TEST(Config, StrictDecodingNamesTheLine) {
  struct row {
    const char* yaml;
    const char* want;  // a piece of the error text
  } rows[] = {
      {"db:\n  type: x\n  typo: y\n", "line 3"},
      {"db:\n  template_cache_size: 5\n", "line 2"},
      {"db:\n  type: a\n  type: b\n", "line 3"},
      {"server:\n  x: 1\n", "line 1"},
      {"db:\n  max_open: many\n", "line 2"},
      {"db:\n  max_idle_time: soon\n", "line 2"},
      {"httpd:\n  allowed_origins: frontend\n", "line 2"},
      {"logs:\n  console:\n    level:\n      a: b\n", "line 4"},
      {"httpd:\n  enable_tls: maybe\n", "line 2"},
      {"db: [1, 2]\n", "line 1"},
      {"db:\n  type: [unclosed\n", "line"},
      // Quoted scalars are texts, never numbers, booleans or durations.
      {"db:\n  max_open: \"40\"\n", "line 2"},
      {"db:\n  retry_millis: '50'\n", "line 2"},
      {"httpd:\n  enable_tls: \"true\"\n", "line 2"},
      {"logs:\n  console:\n    enabled: 'false'\n", "line 3"},
      {"db:\n  max_idle_time: \"90\"\n", "line 2"},
  };
  for (const auto& r : rows) {
    // A fresh Config per row, since a failed decode may leave earlier fields changed.
    config::Config c;
    auto err = config::DecodeYAML(r.yaml, c);
    ASSERT_TRUE(err) << r.yaml;
    EXPECT_NE(err.Message().find(r.want), std::string::npos) << r.yaml << " -> " << err.Message();
  }
  // The counterpart of the template_cache_size row above: the key is accepted in exactly the
  // spelling that Fields lists.
  auto c = decode("db:\n  template_caches_ize: 5\n");
  EXPECT_EQ(c.DB.TemplateCacheSize, 5);
}

TEST(Config, ReadYAMLFileMessages) {
  auto [c, err] = config::ReadYAMLFile("/nonexistent/kb.yaml");
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open here.
  EXPECT_EQ(err.Message().rfind("Failed to open a config file, path=\"/nonexistent/kb.yaml\", error: ", 0), 0u)
      << err.Message();

  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  auto path = std::filesystem::temp_directory_path() / ("kb-config-" + std::to_string(::getpid()) + ".yaml");
  // The temporary stream is closed at the end of this statement, so the text is on file before it
  // is read back.
  std::ofstream(path) << "db:\n  bogus: 1\n";
  auto [c2, err2] = config::ReadYAMLFile(path.string());
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message().rfind("Failed to parse a YAML config file, path=\"" + path.string() + "\", error: ", 0), 0u)
      << err2.Message();
  std::filesystem::remove(path);

  // A directory opens but cannot be read.
  auto dir = std::filesystem::temp_directory_path();
  auto [c3, err3] = config::ReadYAMLFile(dir.string());
  ASSERT_TRUE(err3);
  // Compared in full, to show that opening succeeded and the read step is the one named.
  EXPECT_EQ(err3.Message(),
            "Failed to read a config file, path=\"" + dir.string() + "\", error: read " + dir.string() + ": Is a directory");
}

// Plain scalars keep their meaning; a quoted duration text is still a text.
TEST(Config, PlainScalarsStillDecode) {
  auto c = decode("db:\n  max_open: 41\n  max_idle_time: \"90s\"\nhttpd:\n  enable_tls: true\n  listen: \":80\"\n");
  EXPECT_EQ(c.DB.MaxOpen, 41);
  ASSERT_TRUE(c.DB.MaxIdleTime);
  EXPECT_EQ(*c.DB.MaxIdleTime, std::chrono::seconds(90));
  EXPECT_TRUE(c.Httpd.EnableTLS);
  EXPECT_EQ(c.Httpd.Listen, ":80");
}

// Sinks come in a fixed order, console then file. Path and size come from the text and the backup
// count from the default of 14, while the console entry keeps its file size at 0.
TEST(Config, LoggerSinks) {
  auto c = decode("logs:\n  file:\n    path: /tmp/x.log\n    max_size: 1\n");
  auto sinks = config::newLoggersConfig(c);
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0].Type, "console");
  EXPECT_EQ(sinks[0].Level, logs::WARN);
  EXPECT_EQ(sinks[0].Context, (std::vector<std::string>{"id", "actor", "ip", "ua"}));
  EXPECT_EQ(sinks[1].Type, "file");
  EXPECT_EQ(sinks[1].File, "/tmp/x.log");
  EXPECT_EQ(sinks[1].FileMaxSize, 1);
  EXPECT_EQ(sinks[1].FileMaxBackups, 14);
  EXPECT_EQ(sinks[0].FileMaxSize, 0);
}

}  // namespace

namespace {

// The first half pins the defaults of these keys, the second reads them back from a text.
TEST(Config, OperationsKeys) {
  auto d = decode("");
  EXPECT_EQ(d.Httpd.AdminListen, "");
  EXPECT_FALSE(d.Httpd.ReadinessTimeout.has_value());
  EXPECT_TRUE(d.Httpd.Metrics);
  auto c = decode("httpd:\n  admin_listen: 127.0.0.1:9103\n  readiness_timeout: 250ms\n  metrics: false\n");
  EXPECT_EQ(c.Httpd.AdminListen, "127.0.0.1:9103");
  EXPECT_EQ(c.Httpd.ReadinessTimeout, std::chrono::milliseconds(250));
  EXPECT_FALSE(c.Httpd.Metrics);
  // A bad value must fail for this optional duration as well, not fall back to not set.
  config::Config bad;
  EXPECT_TRUE(config::DecodeYAML("httpd:\n  readiness_timeout: soon\n", bad));
}

}  // namespace

namespace {

TEST(Config, ScaleOutKeys) {
  auto d = decode("");
  EXPECT_TRUE(d.DB.NamedStatements);
  EXPECT_FALSE(d.DB.ReplicaNamedStatements.has_value());
  EXPECT_TRUE(d.DB.Replicas.empty());
  EXPECT_EQ(d.DB.SharedReads, 2);
  EXPECT_EQ(d.Httpd.IOThreads, 1);
  EXPECT_EQ(decode("httpd:\n  io_threads: 3\n").Httpd.IOThreads, 3);
  EXPECT_EQ(decode("db:\n  shared_reads: 1\n").DB.SharedReads, 1);
  auto c = decode(
      "db:\n  named_statements: false\n  replica_named_statements: true\n"
      "  replicas: [\"host=a\", \"host=b\"]\n  replica_max_lag: 250ms\n");
  EXPECT_FALSE(c.DB.NamedStatements);
  EXPECT_EQ(c.DB.ReplicaNamedStatements, true);
  EXPECT_EQ(c.DB.Replicas, (std::vector<std::string>{"host=a", "host=b"}));
  EXPECT_EQ(c.DB.ReplicaMaxLag, std::chrono::milliseconds(250));
  // For an optional boolean null means not set, which differs from the false that a plain boolean
  // would get.
  EXPECT_FALSE(decode("db:\n  replica_named_statements:\n").DB.ReplicaNamedStatements.has_value());
  config::Config bad;
  EXPECT_TRUE(config::DecodeYAML("db:\n  replica_named_statements: sometimes\n", bad));
}

// A null section zeroes the fields it lists, the nested sections too; the
// operational limits added later keep their defaults, and the sections not
// named keep theirs.
TEST(Config, ANullSectionZeroesItsFields) {
  // Three sections are null and migrations is absent, so one text covers zeroed fields, fields
  // marked kKeepOnNull and an untouched section.
  auto c = decode("db:\nhttpd:\nlogs:\n");
  const config::Config defaults;
  EXPECT_EQ(c.DB.Type, "");
  EXPECT_EQ(c.DB.MaxOpen, 0);
  EXPECT_EQ(c.DB.TemplateCacheSize, 0);
  EXPECT_FALSE(c.DB.MaxIdleTime.has_value());
  // Compared with a default-constructed Config and not with literals, so that changing such a
  // default does not break this test.
  EXPECT_EQ(c.DB.MaxWait, defaults.DB.MaxWait);
  EXPECT_EQ(c.DB.ConnectTimeout, defaults.DB.ConnectTimeout);
  EXPECT_TRUE(c.DB.NamedStatements);
  EXPECT_EQ(c.DB.ReplicaMaxLag, defaults.DB.ReplicaMaxLag);
  EXPECT_EQ(c.Httpd.Listen, "");
  EXPECT_EQ(c.Httpd.MaxBodyBytes, 0);
  EXPECT_TRUE(c.Httpd.AllowedOrigins.empty());
  EXPECT_EQ(c.Httpd.MaxConnections, defaults.Httpd.MaxConnections);
  EXPECT_EQ(c.Httpd.IdleTimeout, defaults.Httpd.IdleTimeout);
  EXPECT_EQ(c.Httpd.MaxImportBodyBytes, defaults.Httpd.MaxImportBodyBytes);
  EXPECT_TRUE(c.Httpd.Metrics);
  EXPECT_FALSE(c.Logs.Console.Enabled);
  EXPECT_EQ(c.Logs.File.Path, "");
  EXPECT_EQ(c.Logs.File.MaxBackups, 0);
  EXPECT_EQ(c.Logs.Console.Level, 0);
  EXPECT_EQ(c.Migrations.Path, "./migrations");
}

}  // namespace
