// The command as users meet it: arguments, exit statuses and what it prints.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace qnh::app {
namespace {

using qnh::testing::ChildProcess;
using qnh::testing::RunProgram;
using qnh::testing::TempDir;

const std::string kProgram = QNH_PROGRAM;

const std::string kUsage =
    "Usage:\n"
    "  quor-node-health [flags]\n"
    "\n"
    "Flags:\n"
    "      --check-config        check the configuration as a start would, bind nothing, and exit\n"
    "      --config string       path to application config (default "
    "\"/etc/quor-node-health/quor-node-health.yaml\")\n"
    "      --config-dir string   folder of drop-in files (*.yaml, *.yml) read after --config, in name order\n"
    "  -h, --help                help for quor-node-health\n"
    "      --version             print the version and the commit, and exit\n";

TEST(CommandTest, HelpGoesToStdoutAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = RunProgram({kProgram, flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Node health reporter\n\n" + kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandTest, ParseErrorsPrintMessageUsageAndMessageAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"--verbose=1", "--config", "x"}, "unknown flag: --verbose"},
      {{"-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"--config-dir"}, "flag needs an argument: --config-dir"},
      {{"--check-config", "--config-dir"}, "flag needs an argument: --config-dir"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + kUsage + "\n" + c.message + "\n");
  }
}

TEST(CommandTest, MissingConfigPath) {
  TempDir dir;
  std::string path = dir.path() + "/absent.yaml";
  for (auto args : {std::vector<std::string>{kProgram, "--config", path},
                    std::vector<std::string>{kProgram, "--config=" + path, "positional"}}) {
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "application is exiting after error: config file " + path +
                         " can't be read: stat " + path + ": No such file or directory\n");
  }
}

TEST(CommandTest, DirectoryAsConfigFailsWithoutLookUpContext) {
  TempDir dir;
  auto r = RunProgram({kProgram, "--config", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "application is exiting after error: read " + dir.path() + ": Is a directory\n");
}

TEST(CommandTest, WrongTypeNamesTheLine) {
  TempDir dir;
  std::string path = dir.WriteFile("bad.yaml", "server:\n  port: abc\n");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("application is exiting after error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Config loaded from"), std::string::npos);
}

TEST(CommandTest, HugeConfigIsRefused) {
  TempDir dir;
  std::string path = dir.WriteFile("huge.yaml", "filler: [" + std::string((1 << 20) - 10, '1') + "]\n");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "application is exiting after error: config file " + path + " is larger than 1048576 bytes\n");
}

TEST(CommandTest, LoadedConfigIsAnnouncedWithLocalTimestamp) {
  TempDir dir;
  std::string path = dir.WriteFile("empty.yaml", "");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      r.err, ::testing::internal::RE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "Config loaded from: .*empty\\.yaml\n")))
      << r.err;
}

// The program with `config`, started by the shell with `redirections` applied, as an operator's
// unit file or script might start it (`quor-node-health --config f >&-`).
std::vector<std::string> ThroughShell(const std::string& config, const std::string& redirections) {
  return {"/bin/sh", "-c", "exec \"$0\" --config \"$1\" " + redirections, kProgram, config};
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandTest, ClosedStandardStreamsAreNotTakenByTheLogFile) {
  // Records go to standard output and to the file; the start fails (no
  // server section), so the records are the failure's, ending with the fatal one.
  for (const char* redirections : {">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirections);
    TempDir dir;
    const std::string log_file = dir.path() + "/records.log";
    const std::string config = dir.WriteFile("c.yaml", "log:\n  use_stdout: true\n  file: " + log_file + "\n");
    auto r = RunProgram(ThroughShell(config, redirections));
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(log_file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a record written twice";
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("{\"level\":", 0), 0u) << line;
    EXPECT_NE(lines.back().find("\"msg\":\"error starting quor-node-health app\""), std::string::npos);
  }
}

TEST(CommandTest, ClosedStandardOutputTakesRecordsWithoutWriteErrors) {
  TempDir dir;
  const std::string socket = dir.path() + "/qnh.sock";
  const std::string config = dir.WriteFile(
      "c.yaml", "log:\n  use_stdout: true\n  debug: true\nserver:\n  ip: " + socket + "\n  protocol: unix\n");
  ChildProcess child(ThroughShell(config, ">&-"));
  // The socket's path is the address text "<ip>:<port>".
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(socket + ":0") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(socket + ":0")) << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(child.Stderr().find(" write error: "), std::string::npos) << child.Stderr();
}

}  // namespace
}  // namespace qnh::app
