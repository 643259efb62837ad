// The process-wide settings of the daemon, made in one step at start.
//
// Signals, the allocator, the libraries' own logging and their global
// initialisation belong to the process rather than to any one component;
// the command sets them all here, once, after the logger is built and
// before the server's first thread starts. (The standard streams are made
// safe even earlier, in main.cpp, before any library's initialiser runs,
// and SIGHUP gets its handler there too.)
#pragma once

#include "log/logger.h"

namespace qnh::app {

// Installs SIGHUP's handler (base/process/signal_queue.h): from then on a SIGHUP,
// one that comes before the logger exists included, never ends the
// process. main.cpp runs it before any library's initialiser. When it
// cannot, it says so on standard error and ends the process with status 1.
void CatchHangupsFromTheStart();

// Ignores SIGPIPE, SIGUSR1 and SIGUSR2 unless the program already handles
// them, raises the soft descriptor limit to the hard one (a debug record
// says so), limits malloc to two arenas, silences the gRPC and protobuf
// libraries' own log lines and turns off abseil's deadlock detection.
void ConfigureProcess(const log::Logger& logger);

}  // namespace qnh::app
