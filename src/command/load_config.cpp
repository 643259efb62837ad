#include "command/load_config.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace qnh::app {
namespace {

// A file that cannot be reached is said to be so before anything reads it.
Error LookUpConfigFile(const std::string& cfgFile) {
  struct stat st {};
  if (::stat(cfgFile.c_str(), &st) == 0) return {};
  return Error::Wrap(fmt::format("config file {} can't be read", cfgFile),
                     Error::FromErrno(fmt::format("stat {}", cfgFile)));
}

}  // namespace

Error LoadConfiguration(const CommandLine& line, config::LoadReport& report) {
  if (Error err = LookUpConfigFile(line.cfgFile)) return err;
  return config::Load({line.cfgFile, line.config_dir}, report);
}

}  // namespace qnh::app
