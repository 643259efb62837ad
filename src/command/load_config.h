// The configuration step of start-up, shared by a start and by
// `--check-config`: the `--config` file looked up, then loaded with the
// drop-ins of `--config-dir` (config/config.h).
#pragma once

#include "base/error.h"
#include "command/command_line.h"
#include "config/config.h"

namespace qnh::app {

// "config file <path> can't be read: stat <path>: <reason>" when the file
// cannot be looked up; else the load's error unchanged, or success with
// `Config` published and `report` holding the files read and the warnings.
Error LoadConfiguration(const CommandLine& line, config::LoadReport& report);

}  // namespace qnh::app
