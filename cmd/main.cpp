// The knowledgebase command line: run, migrate, help and completion.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/knowledge_base.hpp"
#include "cmd/completion.hpp"
#include "config/config.hpp"
#include "ctx/context.hpp"
#include "library/errs/errs.hpp"
#include "library/logs/logs.hpp"
#include "library/version/version.hpp"

namespace {

// A fault that reaches the top of a command: its text and the stack, status 2.
// The handler runs before any unwinding, so the stack still shows the fault's origin.
[[noreturn]] void onTerminate() {
  std::string text = "unknown fault";
  if (auto ep = std::current_exception()) text = errs::FaultText(ep);
  std::string out = "panic: " + text + "\n\n" + logs::StackTrace();
  if (out.back() != '\n') out.push_back('\n');
  (void)!::write(2, out.data(), out.size());
  std::_Exit(2);
}

config::Config mustReadConfig(const std::string& path) {
  if (path.empty()) logs::FatalExit("--config required");
  auto [cfg, err] = config::ReadYAMLFile(path);
  if (err) logs::FatalExit(err.Message());
  return cfg;
}

int runCommand(const std::string& configPath) {
  // SIGINT and SIGTERM stay blocked in every thread; the signal task takes
  // them with sigwait. The kernel keeps at most one of each pending.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  config::Config cfg = mustReadConfig(configPath);
  auto kb = app::New(cfg);
  auto [root, cancel] = ctx::Context::Background().WithCancel();
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
    // Later signals stay blocked and pending: caught and ignored.
  }).detach();

  if (auto err = kb->Migrate()) logs::FatalExit(err.Message());
  if (auto err = kb->Init(root, cfg)) logs::FatalExit(err.Message());
  if (auto err = kb->Run(root, cfg)) logs::FatalExit(err.Message());
  return 0;
}

int migrateCommand(const std::string& configPath) {
  config::Config cfg = mustReadConfig(configPath);
  auto kb = app::New(cfg);
  if (auto err = kb->Migrate()) logs::FatalExit(err.Message());
  return 0;
}

// The version line of `version` and `--version`; reads no configuration.
int versionCommand() {
  std::cout << "knowledgebase " << version::Version() << " (commit " << version::Commit() << ")\n";
  return 0;
}

// Long help of the commands that have one; it heads the command's usage.
std::string longHelp(const std::string& name) {
  if (name == "run") return "Runs a dorvand server";
  if (name == "migrate") return "Applies pending database migrations";
  return {};
}

// The usage of one command, headed by its long help and named in full.
std::string usage(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  // The formatter directly: App::help() would describe the selected sub-command instead.
  std::string text = app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
  std::string desc = app->get_description();
  std::string lh = longHelp(app->get_name());
  if (!lh.empty() && text.compare(0, desc.size(), desc) == 0) text.replace(0, desc.size(), lh);
  return text;
}

void addConfigFlag(CLI::App* app, std::string& path) {
  app->add_option("--config", path, "path to a config.yaml file")->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  // A log file at the file size limit must fail its writes (EFBIG, the line
  // is lost), not end the process as SIGXFSZ would by default.
  ::signal(SIGXFSZ, SIG_IGN);

  std::string configPath = "config/config.yaml";
  std::vector<std::string> ignored;

  CLI::App root("knowledgebase serves the articles and quick replies of a knowledge base over an HTTP JSON API",
                "knowledgebase");
  root.require_subcommand(0, 1);
  root.get_formatter()->column_width(32);
  addConfigFlag(&root, configPath);

  auto* run = root.add_subcommand("run", "Runs a server");
  addConfigFlag(run, configPath);
  run->add_option("args", ignored)->group("");

  auto* migrate = root.add_subcommand("migrate", "Applies database migrations");
  addConfigFlag(migrate, configPath);
  migrate->add_option("args", ignored)->group("");

  bool showVersion = false;
  root.add_flag("--version", showVersion, "print the version and the commit it was built from");
  auto* versionCmd = root.add_subcommand("version", "Prints the version and the commit it was built from");
  addConfigFlag(versionCmd, configPath);

  std::string helpTopic;
  auto* help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", helpTopic, "the command to describe");
  addConfigFlag(help, configPath);

  auto* completion =
      root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->require_subcommand(0, 1);
  addConfigFlag(completion, configPath);
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto* sub = completion->add_subcommand(shell, std::string("Generate the autocompletion script for ") + shell);
    addConfigFlag(sub, configPath);
  }


  // The parser refuses "--config=" as a missing value; it means an empty path,
  // which the run and migrate commands refuse themselves.
  const std::string emptyMark = "\x01empty";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    if (a == "--config=") a = "--config=" + emptyMark;
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes the vector in reverse order

  try {
    root.parse(args);
  } catch (const CLI::CallForHelp&) {
    // -h/--help on whichever command it was given to.
    const CLI::App* target = &root;
    for (auto* sub : root.get_subcommands()) {
      target = sub;
      for (auto* subsub : sub->get_subcommands()) target = subsub;
    }
    std::cout << usage(target);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << usage(&root);
    return 1;
  }

  if (showVersion || versionCmd->parsed()) return versionCommand();
  if (configPath == emptyMark) configPath.clear();
  if (run->parsed()) return runCommand(configPath);
  if (migrate->parsed()) return migrateCommand(configPath);
  if (help->parsed()) {
    if (helpTopic.empty()) {
      std::cout << usage(&root);
      return 0;
    }
    for (auto* sub : root.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == helpTopic) {
        std::cout << usage(sub);
        return 0;
      }
    }
    std::cerr << "Unknown help topic \"" << helpTopic << "\"\n" << usage(&root);
    return 1;
  }
  if (completion->parsed()) {
    for (auto* sub : completion->get_subcommands()) {
      std::cout << cmd::CompletionScript(sub->get_name());
      return 0;
    }
    std::cout << usage(completion);
    return 0;
  }
  std::cout << usage(&root);
  return 0;
}
