// `quor-node-health --check-config`: the checks of a start, without the start.
//
// It loads the configuration as a start does (the file, the drop-ins, the
// daemon's own settings), then checks what the start checks next, in the
// same order: the metrics endpoint's TLS files and address, the report
// server's TLS files (with the functions the start calls), and each gRPC
// listener's network kind and address, names looked up. It opens no listener, writes no file and starts no thread, so
// it can run beside the daemon it checks for. Standard output gets the
// "Config loaded from" lines; standard error one line per finding: every
// warning, then the first error a start would stop on.
#pragma once

#include "command/command_line.h"

namespace qnh::app {

// Status 1 when there is an error or a key the daemon does not know, else 0.
int CheckConfiguration(const CommandLine& line);

}  // namespace qnh::app
