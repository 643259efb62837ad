// The grpc.health.v1 probe behind `Containerd` and `QuorNodeAdm`.
//
// Both daemons are asked the same way: a fresh plaintext connection of the
// probe's own, ready (connected, HTTP/2 settings exchanged) within
// `grpc_dial_deadline` and retried until then, then one `Check` for the
// whole server (empty service name) bounded by `grpc_deadline` counted from
// the ready connection. The connection closes before the probe returns,
// whatever the outcome. They differ only in the target, the messages and the
// error for an answer other than SERVING. Internal to the probes; tests may
// include it to recognise the not-healthy errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace qnh::healthzcheck {

// Returned as they are, without a record, when the daemon answers but not SERVING.
inline const Error errContainerdNotHealthy = Error::New("containerd daemon is not healthy");
inline const Error errNodeAdmNotHealthy = Error::New("quor-node-adm daemon is not healthy");

// What sets one daemon's health probe apart.
struct GRPCHealthTarget {
  std::string target;               // "unix://<path>" or "<host>:<port>"
  std::string_view connect_failed;  // record and error context when the connection is not made
  std::string_view check_failed;    // record and error context when the health call fails
  const Error& not_healthy;         // any answer other than SERVING
};

// One connection, one health call; success only for SERVING. Reads the
// loaded configuration: callers have checked that there is one.
Error CheckGrpcHealth(const log::Logger& logger, const GRPCHealthTarget& daemon);

}  // namespace qnh::healthzcheck
