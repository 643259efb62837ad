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

std::string UsageText() {
  return fmt::format(
      "Usage:\n"
      "  {0} [flags]\n"
      "\n"
      "Flags:\n"
      "      --config string   path to application config (default \"{1}\")\n"
      "  -h, --help            help for {0}\n",
      kName, kDefaultConfigPath);
}

// The first argument left over by CLI11 that looks like a flag, in the
// words users of Unix-style command lines expect.
std::string UnknownFlagError(const std::vector<std::string>& leftovers) {
  bool after_terminator = false;
  for (const std::string& arg : leftovers) {
    if (arg == "--") after_terminator = true;
    if (after_terminator || arg.size() < 2 || arg[0] != '-') continue;
    if (arg[1] == '-') return fmt::format("unknown flag: {}", arg.substr(0, arg.find('=')));
    return fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg);
  }
  return "";
}

CommandLine Failed(std::string message) {
  (void)WriteAll(STDERR_FILENO, fmt::format("Error: {}\n{}\n", message, UsageText()));
  return {CommandLine::Outcome::kFailed, "", std::move(message)};
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  CLI::App app{kShort, kName};
  app.set_help_flag("-h,--help", fmt::format("help for {}", kName));
  app.add_option("--config", line.cfgFile, "path to application config");
  app.allow_extras();
  // Everything after "--" stays positional, like any other positional argument.
  app.positionals_at_end(false);

  bool help = false;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    help = true;
  } catch (const CLI::ArgumentMismatch&) {
    return Failed("flag needs an argument: --config");
  } catch (const CLI::ParseError& e) {
    return Failed(e.what());
  }
  if (std::string unknown = UnknownFlagError(app.remaining()); !unknown.empty()) {
    return Failed(unknown);
  }
  if (help) {
    (void)WriteAll(STDOUT_FILENO, fmt::format("{}\n\n{}", kShort, UsageText()));
    line.outcome = CommandLine::Outcome::kHelpShown;
  }
  return line;
}

}  // namespace qnh::app
