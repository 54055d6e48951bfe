/*
 * Checks level parsing, line layout, level filtering, stack dumps and file output of the logging
 * library. Most tests build a registry over an in-memory writer, log through a logger obtained
 * from Get and compare the stored lines exactly; those lines start at the tab before the level,
 * without date or time. The tests that call Logs::New go through real console and file sinks. The
 * two death tests run their block in a child process, because the call under test ends the
 * process.
 */
#include "library/logs/logs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "library/logs/testing.hpp"

namespace {

TEST(Level, TextForms) {
  struct row {
    const char* in;
    int want;
  } yaml[] = {{"trace", 1}, {"Debug", 2}, {"INFO", 3}, {"warn", 4}, {"ERROR", 5}, {"verbose", 0}, {"3", 0}};
  // Names match in any letter case; an unknown name gives 0, and so does a digit such as "3",
  // which is not read as a level number.
  for (const auto& r : yaml) EXPECT_EQ(logs::Level::Parse(r.in), r.want) << r.in;
  struct jrow {
    const char* raw;
    int want;
  } json[] = {{"\"warn\"", 4}, {"WARN", 4}, {"\"warn", 4}, {"\"verbose\"", 0}};
  // Quotes are optional here, even a lone opening one, so a bare WARN and a half-quoted value both
  // still give 4.
  for (const auto& r : json) EXPECT_EQ(logs::Level::UnmarshalJSON(r.raw), r.want) << r.raw;
  EXPECT_EQ(logs::Level(7).MarshalJSON(), "\"\"");
  EXPECT_EQ(logs::WARN.MarshalJSON(), "\"WARN\"");
  EXPECT_EQ(logs::Level(0).String(), "");
}

TEST(Log, DefaultLineLayout) {
  auto cap = logs::NewCaptured(logs::TRACE);
  auto& log = cap.logs->Get("orv-knowledge-base");
  // Compares addresses: asking twice for one name must return the same logger object.
  EXPECT_EQ(&log, &cap.logs->Get("orv-knowledge-base"));
  ctx::Context c = ctx::Context().WithID("X");
  log.Warn(c, "Starting...");
  log.Warn(ctx::Context(), "a", "b");
  // ua is added before ip, yet the output has ip first, because the order follows the configured
  // key list and not the order of insertion. Two numbers are joined with a space ("1 2"), while
  // two strings are not ("ab").
  log.Warn(c.WithValue("ua", "U").WithValue("ip", "A"), 1, 2);
  // The key "other" is not among the configured ones, so no braces appear, but the tab in front of
  // them stays.
  log.Warnf(ctx::Context().WithValue("other", "z"), "n=%d", 5);
  auto lines = cap.writer->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\tWARN\torv-knowledge-base\tStarting...\t{id=X}");
  EXPECT_EQ(lines[1], "\tWARN\torv-knowledge-base\tab\t");
  EXPECT_EQ(lines[2], "\tWARN\torv-knowledge-base\t1 2\t{id=X, ip=A, ua=U}");
  EXPECT_EQ(lines[3], "\tWARN\torv-knowledge-base\tn=5\t");
}

TEST(Log, SinkLevelsFilter) {
  // Level 0 lets all six calls through; level 4 keeps just Warn and Error, hence 2.
  for (int level : {0, 4}) {
    auto cap = logs::NewCaptured(logs::Level(level));
    auto& log = cap.logs->Get("x");
    ctx::Context c;
    log.Trace(c, "t");
    log.Debug(c, "d");
    log.Info(c, "i");
    log.Warn(c, "w");
    log.Error(c, "e");
    log.Print(c, logs::INFO, "p");
    EXPECT_EQ(cap.writer->Lines().size(), level == 0 ? 6u : 2u);
  }
}

TEST(Log, StackfShowsTextOnceThenStack) {
  auto cap = logs::NewCaptured(logs::TRACE);
  cap.logs->Get("httpd2").Stackf(ctx::Context(), "Panic in HTTP, err=%v", errs::New("e"));
  auto lines = cap.writer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("\tERROR\thttpd2\tPanic in HTTP, err=e\n", 0), 0u) << lines[0];
  // The message starts at offset 14, after "\tERROR\thttpd2\t", so a search from 20 skips that
  // first copy and finds only a repeated one.
  EXPECT_EQ(lines[0].find("Panic in HTTP", 20), std::string::npos);
  EXPECT_GT(lines[0].size(), 60u);  // the dump follows
}

TEST(Log, CustomFormatShowsTime) {
  auto w = std::make_shared<logs::MemoryWriter>();
  logs::LoggerConfig cfg;
  cfg.Message = "${Level}|${Time}|${Nope}";
  cfg.Time = "%Y";
  std::vector<std::unique_ptr<logs::Sink>> sinks;
  sinks.push_back(std::make_unique<logs::Sink>(logs::Level(0), cfg, w.get()));
  logs::Logs reg(std::move(sinks));
  reg.Get("n").Info(ctx::Context(), "m");
  auto line = w->Lines().at(0);
  EXPECT_EQ(line.substr(0, 5), "INFO|");
  // "INFO|" is 5 characters, the year 4 and the last bar 1, which makes 10 only if the unknown
  // ${Nope} expands to nothing.
  EXPECT_EQ(line.size(), 10u);
}

TEST(LogsDeathTest, FatalWritesThenExitsOne) {
  EXPECT_EXIT(
      {
        logs::LoggerConfig cfg;
        cfg.Type = "console";
        cfg.Level = logs::ERROR;
        auto reg = logs::Logs::New({cfg});
        reg->Get("x").Fatalf(ctx::Context(), "bad %d", 7);
      },
      testing::ExitedWithCode(1), "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \tERROR\tx\tbad 7");
}

TEST(LogsDeathTest, MissingLogDirectoryEndsTheStart) {
  EXPECT_EXIT(
      {
        logs::LoggerConfig cfg;
        cfg.Type = "file";
        cfg.File = "/nonexistent-dir-kb/x.log";
        auto reg = logs::Logs::New({cfg});
      },
      testing::ExitedWithCode(1), "/nonexistent-dir-kb/x.log: No such file or directory");
  // A failed start must not create the missing directory either.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir-kb"));
}

TEST(Logs, FileSinkWritesPrefixedLines) {
  auto dir = std::filesystem::temp_directory_path() / ("kb-logs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  logs::LoggerConfig cfg;
  cfg.Type = "file";
  cfg.Level = logs::INFO;
  cfg.File = (dir / "k.log").string();
  cfg.Context = {"id"};
  {
    // The inner block destroys the registry before the file is read back.
    auto reg = logs::Logs::New({cfg});
    reg->Get("n").Debug(ctx::Context(), "hidden");
    reg->Get("n").Info(ctx::Context().WithID("I"), "shown");
  }
  std::ifstream f(cfg.File);
  std::string line;
  std::getline(f, line);
  // 2024/03/05 07:08:09.123456 then the line.
  ASSERT_GT(line.size(), 27u);
  // The date takes 10 characters, the space 1 and the time 8, so the dot is at 19, six digits
  // follow and the line proper starts at 26.
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line.substr(26), " \tINFO\tn\tshown\t{id=I}");
  EXPECT_FALSE(std::getline(f, line));
  std::filesystem::remove_all(dir);
}

}  // namespace
