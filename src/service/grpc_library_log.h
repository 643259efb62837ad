// Keeps the gRPC and protobuf libraries' own log lines off standard output and error.
//
// The program speaks only through its structured logger: a run whose logger
// has no destination prints nothing but the configuration line. Tests and
// benchmarks that run gRPC code call this too, for quiet output.
#pragma once

#include "metrics/registry.h"

namespace qnh::service {

// Drops every line the gRPC and protobuf libraries would write, after
// counting the failed TLS handshakes that gRPC's lines report into the
// registry of CountHandshakeFailuresInto (tls_handshake_log.h). Call it
// before the first gRPC object is made: the library may log while it
// initialises.
void SilenceGrpcLibraryLog();

// Where the failed handshakes of gRPC's lines are counted; null (the
// start) drops them uncounted. The library's log hook is a plain function
// with no pointer of the caller's, so this one setting is the process's:
// the command sets it while its registry lives.
void CountHandshakeFailuresInto(metrics::Registry* registry);

// Turns off abseil's mutex deadlock detection, which Debian's build leaves
// on: it records the order of every lock taken in gRPC's threads, a few
// percent of all the program's CPU. The program's own locks never nest.
void TurnOffMutexDeadlockDetection();

}  // namespace qnh::service
