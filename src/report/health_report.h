// Assembly of one node health report from the probes' results.
//
// Every call probes afresh, one component of the table (report/components.h)
// after another on the calling thread, and turns each result into a report
// field: a healthy flag per node service, a `ComponentStatus` per Cilium
// component. A component's failures never fail the call; they become flags,
// statuses and warn records.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"
#include "probes/failure_reason.h"
#include "report/components.h"

namespace qnh::report {

// Runs one component's probe; tests substitute their own.
using ProbeRunner = std::function<Error(const Component& component, const log::Logger& logger)>;

// Calls the component's own probe.
Error RunProbe(const Component& component, const log::Logger& logger);

// A component whose probe failed in a round, and why.
struct ComponentFailure {
  std::string_view component;  // its check name, from the component table
  healthzcheck::FailureReason reason;
  Error error;  // the probe's failure, whose text its warn record has
};

// One round's answer: the response, and the components that failed in it,
// in the order the round probed them.
struct HealthReport {
  quornodehealth::GetReportResponse response;
  std::vector<ComponentFailure> failures;
};

// The answer to one report request. `cancelled` tells whether the client had
// already given up when the call started; then nothing is probed. Blocks for
// as long as the probes take. A probe that failed for the daemon's own want
// of resources (healthzcheck::kErrOwnResources) ends the round with no
// report: a flag would blame a component that was never asked. The error
// names the component and the reason.
Result<HealthReport> AssembleHealthReport(const log::Logger& logger, const quornodehealth::GetReportTask& request,
                                          bool cancelled, const ProbeRunner& probe = RunProbe,
                                          metrics::Registry* figures = nullptr);

// SERVING on success, UNKNOWN when the probe could not even build its
// request, NOT_SERVING for any other failure.
void fillCiliumServicesReport(healthcheck::ComponentStatus& status, const Error& err);

}  // namespace qnh::report
