// The grpc.health.v1 probe behind `Containerd` and `QuorNodeAdm`.
//
// Both daemons are asked the same way: a fresh plaintext connection of the
// probe's own, ready (connected, HTTP/2 settings exchanged) within the dial
// deadline and retried after a back-off until then, then one `Check` for
// the whole server (empty service name) bounded by the call deadline counted
// from the ready connection. The connection closes before the probe returns,
// whatever the outcome. They differ only in the target, the messages and the
// error for an answer other than SERVING. The entry points (healthzcheck.h)
// read the configuration and call `CheckGrpcHealth` with its settings as
// values. Internal to the probes; tests include it to recognise the
// not-healthy errors and to run a probe with settings of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "probes/failure_reason.h"
#include "probes/probe_settings.h"

namespace qnh::healthzcheck {

// Returned as they are, without a record, when the daemon answers but not
// SERVING; both are `grpc_status` failures (failure_reason.h).
inline const Error errContainerdNotHealthy =
    Error::WithCause("containerd daemon is not healthy", ReasonMark(FailureReason::kGRPCStatus));
inline const Error errNodeAdmNotHealthy =
    Error::WithCause("quor-node-adm daemon is not healthy", ReasonMark(FailureReason::kGRPCStatus));

// What sets one daemon's health probe apart.
struct GRPCHealthTarget {
  std::string target;               // "unix://<path>" or "<host>:<port>"
  std::string_view connect_failed;  // record and error context when the connection is not made
  std::string_view check_failed;    // record and error context when the health call fails
  const Error& not_healthy;         // any answer other than SERVING
};

// containerd at the UNIX socket `socket_path`.
GRPCHealthTarget ContainerdTarget(const std::string& socket_path);
// quor-node-adm at `address` ("<host>:<port>") over TCP.
GRPCHealthTarget QuorNodeAdmTarget(const std::string& address);

// One connection, one health call; success only for SERVING. The dial's
// back-off pauses through `settings.sleep`. A failure carries its class
// (failure_reason.h); a dial that ran out of retries, the last attempt's.
Error CheckGrpcHealth(const log::Logger& logger, const GRPCProbeSettings& settings, const GRPCHealthTarget& daemon);

}  // namespace qnh::healthzcheck
