// The command line of `quor-node-health`: `--config <path>` and `-h/--help`.
//
// CLI11 does the parsing; this layer gives the help, usage and error texts
// their exact layout. Positional arguments are accepted and ignored.
#pragma once

#include <string>

namespace qnh::app {

inline constexpr char kDefaultConfigPath[] = "/etc/quor-node-health/quor-node-health.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelpShown, kFailed };
  Outcome outcome = Outcome::kRun;
  std::string cfgFile = kDefaultConfigPath;
  std::string error;  // the parser's message when kFailed
};

// Parses the arguments. Help goes to standard output; a parse failure is
// reported on standard error as "Error: <message>" followed by the usage.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace qnh::app
