/*
 * Builds a CLI11 parser bound to a CommandLine's fields, parses the arguments and turns each
 * outcome into the command's own texts. CLI11's exceptions, and any leftover argument that looks
 * like a flag, become a kFailed line after "Error:" and the usage go to standard error. Help and
 * the version go to standard output and are recorded as outcomes for Execute to end on.
 */
#include "command/command_line.h"

#include <unistd.h>

#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/file_descriptor.h"

namespace qnh::app {
namespace {

constexpr char kName[] = "quor-node-health";
constexpr char kShort[] = "Node health reporter";

// The flags in name order, their texts in one column.
std::string UsageText() {
  return fmt::format(
      "Usage:\n"
      "  {0} [flags]\n"
      "\n"
      "Flags:\n"
      "      --check-config        check the configuration as a start would, bind nothing, and exit\n"
      "      --config string       path to application config (default \"{1}\")\n"
      "      --config-dir string   folder of drop-in files (*.yaml, *.yml) read after --config, in name order\n"
      "  -h, --help                help for {0}\n"
      "      --version             print the version and the commit, and exit\n",
      kName, kDefaultConfigPath);
}

// The first argument left over by CLI11 that looks like a flag, in the
// words users of Unix-style command lines expect.
std::string UnknownFlagError(const std::vector<std::string>& leftovers) {
  bool after_terminator = false;
  for (const std::string& arg : leftovers) {
    if (arg == "--") after_terminator = true;
    // Arguments after "--" and plain words are skipped, so "-- -x" is accepted; a lone "-" is too
    // short to count as a flag.
    if (after_terminator || arg.size() < 2 || arg[0] != '-') continue;
    // "--colour=red" gives "unknown flag: --colour"; without "=", find returns npos and the whole
    // argument is kept.
    if (arg[1] == '-') return fmt::format("unknown flag: {}", arg.substr(0, arg.find('=')));
    return fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg);
  }
  return "";
}

// The flag whose value is missing, in the parser's message "--config: 1
// required TEXT missing".
std::string FlagOf(const CLI::ParseError& e) {
  const std::string_view message = e.what();
  // A message with no colon has nothing to cut, so it is returned whole.
  return std::string(message.substr(0, message.find(':')));
}

CommandLine Failed(std::string message) {
  (void)WriteAll(STDERR_FILENO, fmt::format("Error: {}\n{}\n", message, UsageText()));
  CommandLine failed;
  failed.outcome = CommandLine::Outcome::kFailed;
  failed.error = std::move(message);
  return failed;
}

}  // namespace

std::string VersionText() { return fmt::format("{} {} (commit {})", kName, QNH_VERSION, QNH_COMMIT); }

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  CLI::App app{kShort, kName};
  app.set_help_flag("-h,--help", fmt::format("help for {}", kName));
  app.add_option("--config", line.cfgFile, "path to application config");
  app.add_option("--config-dir", line.config_dir, "folder of drop-in files");
  app.add_flag("--check-config", line.check_config, "check the configuration");
  bool version = false;
  app.add_flag("--version", version, "print the version");
  app.allow_extras();
  // Everything after "--" stays positional, like any other positional argument.
  app.positionals_at_end(false);

  bool help = false;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    help = true;
  } catch (const CLI::ArgumentMismatch& e) {
    return Failed(fmt::format("flag needs an argument: {}", FlagOf(e)));
  } catch (const CLI::ParseError& e) {
    return Failed(e.what());
  }
  // allow_extras leaves unknown arguments in remaining() rather than throwing, so they are judged
  // here, before help or the version is acted on.
  if (std::string unknown = UnknownFlagError(app.remaining()); !unknown.empty()) {
    return Failed(unknown);
  }
  // Neither flag given: the outcome stays kRun.
  if (help) {
    (void)WriteAll(STDOUT_FILENO, fmt::format("{}\n\n{}", kShort, UsageText()));
    line.outcome = CommandLine::Outcome::kHelpShown;
  } else if (version) {
    (void)WriteAll(STDOUT_FILENO, VersionText() + "\n");
    line.outcome = CommandLine::Outcome::kVersionShown;
  }
  return line;
}

}  // namespace qnh::app
