// Keeps the gRPC and protobuf libraries' own log lines off standard output and error.
//
// The program speaks only through its structured logger: a run whose logger
// has no destination prints nothing but the configuration line. Tests and
// benchmarks that run gRPC code call this too, for quiet output.
#pragma once

namespace qnh::service {

// Drops every line the gRPC and protobuf libraries would write, after
// counting the failed TLS handshakes that gRPC's lines report (when the
// metrics are on; tls_handshake_log.h). Call it before the first gRPC
// object is made: the library may log while it initialises.
void SilenceGrpcLibraryLog();

// Turns off abseil's mutex deadlock detection, which Debian's build leaves
// on: it records the order of every lock taken in gRPC's threads, a few
// percent of all the program's CPU. The program's own locks never nest.
void TurnOffMutexDeadlockDetection();

}  // namespace qnh::service
