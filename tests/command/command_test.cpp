// The command as users meet it: arguments, exit statuses and what it prints.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace qnh::app {
namespace {

using qnh::testing::RunProgram;
using qnh::testing::TempDir;

const std::string kProgram = QNH_PROGRAM;

const std::string kUsage =
    "Usage:\n"
    "  quor-node-health [flags]\n"
    "\n"
    "Flags:\n"
    "      --config string   path to application config (default "
    "\"/etc/quor-node-health/quor-node-health.yaml\")\n"
    "  -h, --help            help for quor-node-health\n";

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

TEST(CommandTest, LoadedConfigIsAnnouncedWithLocalTimestamp) {
  TempDir dir;
  std::string path = dir.WriteFile("empty.yaml", "");
  auto r = RunProgram({kProgram, "--config", path});
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      r.err, ::testing::internal::RE("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "Config loaded from: .*empty\\.yaml\n")))
      << r.err;
}

}  // namespace
}  // namespace qnh::app
