#include "command/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "command/command_line.h"
#include "config/config.h"
#include "log/logger.h"
#include "service/signal_queue.h"
#include "service/start_server.h"

namespace qnh::app {
namespace {

// Step 1: the configuration file must exist and be reachable.
void LookUpConfigFile(const std::string& cfgFile) {
  struct stat st {};
  if (::stat(cfgFile.c_str(), &st) != 0) {
    Error cause = Error::New(fmt::format("stat {}: {}", cfgFile, std::strerror(errno)));
    exitWithErr(Error::Wrap(fmt::format("config file {} can't be read", cfgFile), cause));
  }
}

// Step 2: load it as the process-wide configuration.
void LoadConfig(const std::string& cfgFile) {
  if (Error err = config::InitFromFile(cfgFile)) exitWithErr(err);
}

// Step 3: the root logger, from the configuration's log section.
log::Logger BuildLogger() {
  const config::LogConfig& cfg = config::Config->Log;
  Result<log::Logger> logger = log::InitLogger({cfg.File, cfg.UseStdout, cfg.Debug});
  if (!logger.ok()) exitWithErr(logger.error());
  return logger.value();
}

// Step 4: serve until SIGINT or SIGTERM stops the server.
Error Serve(const log::Logger& logger) {
  service::SignalQueue interrupt;
  return service::StartServer(logger, interrupt);
}

// Step 5: a server that could not start ends the process (status 1).
void ExitIfFailed(const log::Logger& logger, const Error& err) {
  if (err) logger.Fatal("error starting quor-node-health app", log::NamedError(err));
}

// The run operation of the root command: the start-up sequence.
int Run(const std::string& cfgFile) {
  LookUpConfigFile(cfgFile);
  LoadConfig(cfgFile);
  const log::Logger logger = BuildLogger();
  ExitIfFailed(logger, Serve(logger));
  return EXIT_SUCCESS;  // step 6: stopped on a signal
}

}  // namespace

void exitWithErr(const Error& err) {
  std::string line = fmt::format("application is exiting after error: {}\n", err.text());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(EXIT_FAILURE);
}

int Execute(int argc, char** argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  switch (line.outcome) {
    case CommandLine::Outcome::kHelpShown:
      return EXIT_SUCCESS;
    case CommandLine::Outcome::kFailed: {
      std::string text = line.error + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      return EXIT_FAILURE;
    }
    case CommandLine::Outcome::kRun:
      break;
  }
  return Run(line.cfgFile);
}

}  // namespace qnh::app
