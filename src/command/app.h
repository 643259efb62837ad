// The command `quor-node-health`: its flags and the start-up sequence.
//
// `Execute` parses the command line; `--version` and `--help` print and
// end, `--check-config` checks the configuration and ends
// (command/check_config.h). Otherwise it runs the start-up: find and load
// the configuration, build the logger and write what the load noted,
// configure the process (command/process.h), initialise the libraries the
// probes use (probes/libraries.h), start the metrics endpoint when the
// configuration has a `metrics` address (metrics/endpoint.h), serve until
// a signal. The components it calls return their errors; only the command
// ends the process. A failure before the logger exists ends it through
// `exitWithErr` (standard error, status 1); afterwards through a fatal log
// record (status 1).
#pragma once

#include "base/error.h"

namespace qnh::app {

// Runs the root command with the process arguments; returns the exit status.
int Execute(int argc, char** argv);

// Writes "application is exiting after error: <text>" to standard error and
// ends the process with status 1.
[[noreturn]] void exitWithErr(const Error& err);

}  // namespace qnh::app
