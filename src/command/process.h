// The process-wide settings of the daemon, made in one step at start.
//
// Signals, the allocator, the libraries' own logging and their global
// initialisation belong to the process rather than to any one component;
// the command sets them all here, once, after the logger is built and
// before the server's first thread starts. (The standard streams are made
// safe even earlier, in main.cpp, before any library's initialiser runs.)
#pragma once

namespace qnh::app {

// Ignores SIGPIPE unless the program already handles it, limits malloc to
// two arenas, silences the gRPC and protobuf libraries' own log lines,
// and turns off abseil's deadlock detection.
void ConfigureProcess();

}  // namespace qnh::app
