// Assembly of one node health report from the probes' results.
//
// Every call probes afresh, one component after another on the calling
// thread, and turns each result into a report field: a healthy flag per
// node service, a `ComponentStatus` per Cilium component. Probe failures
// never fail the call; they become flags, statuses and warn records.
#pragma once

#include "errors/error.h"
#include "log/logger.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"
#include "probes/healthzcheck.h"

namespace qnh::service {

// The probes a report runs; tests substitute their own.
struct ProbeSet {
  healthzcheck::Probe kubelet = healthzcheck::Kubelet;
  healthzcheck::Probe containerd = healthzcheck::Containerd;
  healthzcheck::Probe haproxy = healthzcheck::Haproxy;
  healthzcheck::Probe quorNodeAdm = healthzcheck::QuorNodeAdm;
  healthzcheck::Probe ciliumAgent = healthzcheck::CiliumAgent;
  healthzcheck::Probe ciliumOperator = healthzcheck::CiliumOperator;
  healthzcheck::Probe ciliumEnvoy = healthzcheck::CiliumEnvoy;
};

// The answer to one report request. `cancelled` tells whether the client had
// already given up when the call started; then nothing is probed. Blocks for
// as long as the probes take.
quornodehealth::GetReportResponse AssembleHealthReport(const log::Logger& logger,
                                                       const quornodehealth::GetReportTask& request,
                                                       bool cancelled, const ProbeSet& probes = {});

// SERVING on success, UNKNOWN when the probe could not even build its
// request, NOT_SERVING for any other failure.
void fillCiliumServicesReport(healthcheck::ComponentStatus& status, const Error& err);

}  // namespace qnh::service
