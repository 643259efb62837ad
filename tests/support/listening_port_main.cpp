// qnh-listening-port: prints the TCP port on which a process listens, for
// scripts that start a server on port 0 (bench/server/bench-check.sh).
//
//   qnh-listening-port PID [TIMEOUT_MS]
//
// Waits up to TIMEOUT_MS (default 5000) for the process to listen; exits 1
// when it never does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/listening_port.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qnh-listening-port PID [TIMEOUT_MS]\n");
    return 2;
  }
  const std::chrono::milliseconds timeout(argc == 3 ? std::atol(argv[2]) : 5000);
  const std::optional<int> port = qnh::testing::WaitListeningPort(std::atoi(argv[1]), timeout);
  if (!port) return 1;
  std::printf("%d\n", *port);
  return 0;
}
