// The component probes: one free function per node component.
//
// A probe asks its component's own health endpoint whether it is healthy
// right now and answers with an error value: empty when healthy, otherwise
// an error saying why not (errGlobalConfig while no configuration is
// loaded), marked with the class of the failure (failure_reason.h). Each
// call reads `config::Config` afresh and hands its section to the probe
// behind it as settings values (probe_settings.h, http_probes.h,
// grpc_probe.h), which builds its own client, connection and deadlines,
// writes its records through the borrowed logger and keeps nothing after it
// returns, so calls from different report requests may overlap freely. A
// probe takes no cancellation: its own time limits bound it.
#pragma once

#include "base/error.h"
#include "log/logger.h"
#include "probes/failure_reason.h"

namespace qnh::healthzcheck {

// The signature every probe has.
using Probe = Error (*)(const log::Logger& logger);

// Returned (joined with the cause) by the Cilium probes when their HTTP
// request cannot be built; the report shows such a component as UNKNOWN.
// A `request` failure (failure_reason.h).
inline const Error ErrCreateHTTPReq =
    Error::WithCause("failed to create HTTP request", ReasonMark(FailureReason::kRequest));

// HTTP GET "/healthz" at kubelet.address.
Error Kubelet(const log::Logger& logger);
// HTTPS GET "/livez" at kubeapiserver.address, through the local HAProxy.
Error Haproxy(const log::Logger& logger);
// HTTP GET "/healthz" at the cilium section's agent, operator and Envoy addresses.
Error CiliumAgent(const log::Logger& logger);
Error CiliumOperator(const log::Logger& logger);
Error CiliumEnvoy(const log::Logger& logger);

// grpc.health.v1 Check over containerd.socket_path.
Error Containerd(const log::Logger& logger);
// grpc.health.v1 Check over TCP at quornodeadm.address.
Error QuorNodeAdm(const log::Logger& logger);

}  // namespace qnh::healthzcheck
