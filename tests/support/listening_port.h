// The TCP port on which a process listens, read from /proc: for tests that
// start a server on port 0 and must find the port the system chose.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace qnh::testing {

// The port of the first listening TCP socket of process `pid`, if any.
std::optional<int> ListeningPort(pid_t pid);

// Polls ListeningPort until the process listens or `timeout` passes.
std::optional<int> WaitListeningPort(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace qnh::testing
