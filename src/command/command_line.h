// The command line of `quor-node-health`: `--config <path>`,
// `--config-dir <dir>`, `--check-config`, `--version` and `-h/--help`.
//
// CLI11 does the parsing; this layer gives the help, usage and error texts
// their exact layout. Positional arguments are accepted and ignored.
#pragma once

#include <string>

namespace qnh::app {

inline constexpr char kDefaultConfigPath[] = "/etc/quor-node-health/quor-node-health.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelpShown, kVersionShown, kFailed };
  Outcome outcome = Outcome::kRun;
  std::string cfgFile = kDefaultConfigPath;
  std::string config_dir;     // empty: no drop-ins
  bool check_config = false;  // check the configuration instead of serving
  std::string error;          // the parser's message when kFailed
};

// "quor-node-health 0.2.0 (commit 21d1dd042a38)": the commit the build was
// made from, "unknown" outside git.
std::string VersionText();

// Parses the arguments. Help and the version go to standard output (help
// first when both are asked for); a parse failure is reported on standard
// error as "Error: <message>" followed by the usage.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace qnh::app
