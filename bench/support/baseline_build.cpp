/*
 * Builds an earlier commit's program through an external script and reads the machine's load
 * averages, for side-by-side benchmarks.
 */
#include "baseline_build.h"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

namespace qnh::bench {

std::optional<std::string> BuildFromGit(const std::string& commit, const std::string& dir, const std::string& what) {
  const std::string log = dir + ".log";
  fmt::print("building {}'s {} from git (log: {}) ...\n", commit, what, log);
  std::fflush(stdout);
  // Every argument is single-quoted for the shell. The script's standard error goes to the log,
  // and its standard output is read here.
  const std::string command = fmt::format("mkdir -p '{0}' && '{1}' '{2}' '{3}' '{0}' '{4}' '{5}' 2>'{6}'", dir,
                                          QNH_BASELINE_SCRIPT, QNH_REPOSITORY, commit, QNH_BUILD_TYPE, what, log);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::string last;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The last non-empty line of the script's output is taken as the program's path.
    if (!text.empty()) last = text;
  }
  // A non-zero exit status discards any path read.
  if (::pclose(out) != 0) return std::nullopt;
  return last;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace qnh::bench
