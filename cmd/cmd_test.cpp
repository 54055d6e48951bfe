// The command line, spawned as the built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/completion.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_fixture.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunBinary;

// Gives each test a working directory of its own for the spawned binary, with config/ in place.
// The process id and test name in the path keep parallel runs apart, and the removal in SetUp
// clears what a crashed run with the same id left behind.
class Workdir : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kb-cmd-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  std::string dir() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(Workdir, UsageAndExitStatuses) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in stdout
    const char* err;  // expected in stderr
  } rows[] = {
      {{}, 0, "Usage: knowledgebase", ""},
      {{"help"}, 0, "Subcommands:", ""},
      {{"-h"}, 0, "Runs a server", ""},
      {{"--help"}, 0, "Applies database migrations", ""},
      {{"help", "run"}, 0, "Runs a dorvand server\nUsage: knowledgebase run", ""},
      {{"migrate", "-h"}, 0, "Applies pending database migrations\nUsage: knowledgebase migrate", ""},
      {{"run", "--help"}, 0, "path to a config.yaml file", ""},
      {{"bogus"}, 1, "", "bogus"},
      {{"run", "--bogus"}, 1, "", "--bogus"},
      {{"run", "--config"}, 1, "", "--config"},
      {{"run", "--config="}, 1, "", "--config required"},
      {{"migrate", "--config", "missing.yaml"}, 1, "",
       "Failed to open a config file, path=\"missing.yaml\", error: open missing.yaml: No such file or directory"},
      {{"migrate", "--config", "."}, 1, "", "Failed to read a config file, path=\".\", error: read .: Is a directory"},
  };
  // find() of an empty string succeeds on any text, so a row with an empty expectation checks
  // nothing about that stream.
  for (const auto& r : rows) {
    auto res = RunBinary(r.args, dir());
    std::string name = r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    EXPECT_EQ(res.status, r.status) << name << "\n" << res.err;
    EXPECT_NE(res.out.find(r.out), std::string::npos) << name << "\n" << res.out;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << name << "\n" << res.err;
  }
  // The fatal path prefixes the local date and time.
  auto res = RunBinary({"run", "--config="}, dir());
  // regex_match has to cover the whole of stderr, so any further output besides the one dated line
  // fails the test.
  EXPECT_TRUE(std::regex_match(res.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} --config required\n)")))
      << res.err;
}

TEST_F(Workdir, BadConfigurationsEndTheStart) {
  fs::create_directories(dir_ / "var/log");
  write("config/config.yaml", "");
  auto empty = RunBinary({"migrate"}, dir());
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("Unsupported db type \"\""), std::string::npos) << empty.err;

  // The db type is set this time so that the start can fail on the log file alone, whose directory
  // does not exist.
  write("config/config.yaml", "db:\n  type: pgdirect\nlogs:\n  file:\n    path: nodir/x.log\n");
  auto nodir = RunBinary({"migrate"}, dir());
  EXPECT_EQ(nodir.status, 1);
  EXPECT_NE(nodir.err.find("nodir/x.log: No such file or directory"), std::string::npos) << nodir.err;
  // The program must report the missing directory, not create it.
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

TEST_F(Workdir, RunStartsAndStopsInOrderOnSignals) {
  ASSERT_FALSE(testsupport::ServerDSN().empty()) << "KB_TEST_DSN is not set: run scripts/test";
  testsupport::TempDatabase database("kb_cmd");
  fs::create_directories(dir_ / "var/log");
  // The binary runs inside the temporary directory, so the link puts the project's migrations
  // where a relative path finds them.
  fs::create_directory_symlink(testsupport::SourceDir() + "/migrations", dir_ / "migrations");
  write("config/config.yaml", testsupport::DBSection(database.DSN()) + "httpd:\n  listen: \"127.0.0.1:" +
                                  std::to_string(testsupport::FreePort()) + "\"\n");
  // The extra words are accepted because the run command has a hidden "args" option that collects
  // and ignores them.
  testsupport::Process p({testsupport::BinaryPath(), "run", "ignored", "words"}, dir());
  // The tabs match the message field as a whole. Signalling earlier could cancel the context
  // before the services are up.
  ASSERT_TRUE(p.WaitForStderr("\tStarted\t")) << p.Stderr();
  // The signal task takes this one with sigwait and cancels the root context, which ends the wait
  // in Run.
  p.Signal(SIGINT);
  ASSERT_TRUE(p.WaitForStderr("Stopping...")) << p.Stderr();
  p.Signal(SIGINT);  // a second signal does not cut the stop short
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  std::string err = p.Stderr();
  // Group 1 is the message and group 2 the context id. Only records of the application's own
  // logger match, so migration records in between do not disturb the order checked below.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \tWARN\torv-knowledge-base\t(Starting...|Started|Stopping...|Stopped)\t\{id=([0-9a-f-]{36})\})");
  std::vector<std::string> seen;
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[1]);
    ids.insert((*it)[2]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Starting...", "Started", "Stopping...", "Stopped"})) << err;
  // A set keeps one copy of equal ids, so a size of 1 means that the four records share one
  // context.
  EXPECT_EQ(ids.size(), 1u);
  // Every file of the project's migration directory, whatever their number.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(testsupport::SourceDir() + "/migrations/postgres")) {
    if (e.path().extension() == ".sql") ++files;
  }
  EXPECT_NE(err.find("Applied " + std::to_string(files) + " migration(s)"), std::string::npos) << err;
  // Compares the table with the files too, so the logged number alone is not enough to pass.
  EXPECT_EQ(database.Scalar("SELECT count(*) FROM migrations"), std::to_string(files));

  // A second start applies nothing.
  auto again = RunBinary({"migrate"}, dir());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("Applied 0 migration(s)"), std::string::npos) << again.err;
}

TEST_F(Workdir, MigrateAgainstAnUnreachableDatabaseFails) {
  fs::create_directories(dir_ / "var/log");
  // FreePort names a port that nothing should be listening on, so the connection is refused at
  // once and the test does not wait for the timeout.
  write("config/config.yaml", "db:\n  type: pgdirect\n  connect: \"host=127.0.0.1 port=" + std::to_string(testsupport::FreePort()) +
                                  " connect_timeout=5\"\n  reconnect_max: 0\n");
  auto res = RunBinary({"migrate"}, dir());
  EXPECT_EQ(res.status, 1) << res.err;
  EXPECT_NE(res.err.find("Connection refused"), std::string::npos) << res.err;
}

TEST(Completion, BashScriptLoads) {
  auto res = RunBinary({"completion", "bash"});
  ASSERT_EQ(res.status, 0);
  auto path = fs::temp_directory_path() / ("kb-completion-" + std::to_string(::getpid()) + ".bash");
  // The temporary stream is closed at the end of this statement, so the script is completely on
  // disk before bash sources it.
  std::ofstream(path) << res.out;
  // Sets by hand the variables that bash fills on a Tab press, then calls the function directly.
  // With word 1 as "mi" the reply is "migrate"; with word 2 as "z" after "completion" it is "zsh".
  // The && chain makes any failing step the exit status.
  std::string script = "source " + path.string() +
                       " && complete -p knowledgebase && COMP_WORDS=(knowledgebase mi) && COMP_CWORD=1 && "
                       "_knowledgebase && echo \"${COMPREPLY[@]}\" && COMP_WORDS=(knowledgebase completion z) && "
                       "COMP_CWORD=2 && _knowledgebase && echo \"${COMPREPLY[@]}\"";
  testsupport::Process p({"/bin/bash", "-c", script});
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("complete -o default -F _knowledgebase knowledgebase"), std::string::npos) << p.Stdout();
  // The newlines on both sides show that "migrate" was the only candidate on its line.
  EXPECT_NE(p.Stdout().find("\nmigrate\n"), std::string::npos) << p.Stdout();
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    EXPECT_NE(cmd::CompletionScript(shell).find("version"), std::string::npos) << shell;
  }
  EXPECT_NE(p.Stdout().find("\nzsh\n"), std::string::npos) << p.Stdout();
  fs::remove(path);
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto r = RunBinary({"completion", shell});
    EXPECT_EQ(r.status, 0);
    // An exact comparison: the command must print the script with nothing added, not even a final
    // newline.
    EXPECT_EQ(r.out, cmd::CompletionScript(shell));
    EXPECT_NE(r.out.find("knowledgebase"), std::string::npos);
  }
}

}  // namespace
