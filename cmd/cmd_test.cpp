// The command line, spawned as the built binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/completion.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RunBinary;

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
  };
  for (const auto& r : rows) {
    auto res = RunBinary(r.args, dir());
    std::string name = r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    EXPECT_EQ(res.status, r.status) << name << "\n" << res.err;
    EXPECT_NE(res.out.find(r.out), std::string::npos) << name << "\n" << res.out;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << name << "\n" << res.err;
  }
  // The fatal path prefixes the local date and time.
  auto res = RunBinary({"run", "--config="}, dir());
  EXPECT_TRUE(std::regex_match(res.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} --config required\n)")))
      << res.err;
}

TEST_F(Workdir, BadConfigurationsEndTheStart) {
  fs::create_directories(dir_ / "var/log");
  write("config/config.yaml", "");
  auto empty = RunBinary({"migrate"}, dir());
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("Unsupported db type \"\""), std::string::npos) << empty.err;

  write("config/config.yaml", "db:\n  type: pgdirect\nlogs:\n  file:\n    path: nodir/x.log\n");
  auto nodir = RunBinary({"migrate"}, dir());
  EXPECT_EQ(nodir.status, 1);
  EXPECT_NE(nodir.err.find("nodir/x.log: No such file or directory"), std::string::npos) << nodir.err;
  EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

TEST(Completion, BashScriptLoads) {
  auto res = RunBinary({"completion", "bash"});
  ASSERT_EQ(res.status, 0);
  auto path = fs::temp_directory_path() / ("kb-completion-" + std::to_string(::getpid()) + ".bash");
  std::ofstream(path) << res.out;
  std::string script = "source " + path.string() +
                       " && complete -p knowledgebase && COMP_WORDS=(knowledgebase mi) && COMP_CWORD=1 && "
                       "_knowledgebase && echo \"${COMPREPLY[@]}\" && COMP_WORDS=(knowledgebase completion z) && "
                       "COMP_CWORD=2 && _knowledgebase && echo \"${COMPREPLY[@]}\"";
  testsupport::Process p({"/bin/bash", "-c", script});
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("complete -o default -F _knowledgebase knowledgebase"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("\nmigrate\n"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("\nzsh\n"), std::string::npos) << p.Stdout();
  fs::remove(path);
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    auto r = RunBinary({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, cmd::CompletionScript(shell));
    EXPECT_NE(r.out.find("knowledgebase"), std::string::npos);
  }
}

}  // namespace
