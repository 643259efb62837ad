// The node components a report covers: one row per component.
//
// A row names the check (as the records and the report client say it),
// the probe that asks the component, and where its result goes in the
// response: a healthy flag of the node services, or the status of a Cilium
// component, which is probed only when the request asks for it. Adding a
// component is one row here and its field in the configuration.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"
#include "probes/healthzcheck.h"

namespace qnh::report {

// A node service, probed in every report; its result is a healthy flag.
struct NodeServiceFlag {
  void (quornodehealth::SystemdServicesReport::*set_healthy)(bool);
};

// A Cilium component, probed when `asked` is set in the request; its result
// is a status (see fillCiliumServicesReport).
struct CiliumStatus {
  bool (healthcheck::CiliumComponents::*asked)() const;
  void (quornodehealth::CiliumServicesReport::*set_status)(healthcheck::ComponentStatus);
};

// Which limits bound the component's probe: the HTTP attempts with their
// pauses, one HTTP deadline for all attempts, or the gRPC dial and call.
enum class ProbeLimits { kHTTPAttempts, kHTTPOneDeadline, kGRPC };

struct Component {
  std::string_view name;
  healthzcheck::Probe probe;
  std::variant<NodeServiceFlag, CiliumStatus> result;
  ProbeLimits limits;
};

// Every component, in the order a report probes them.
std::span<const Component> Components();

// Their names, the records' and the metrics' check names, in the same order.
std::vector<std::string> ComponentNames();

// The longest a report round can take by its probes' own limits, every
// component asked and hanging: the sum of each probe's longest.
std::chrono::milliseconds LongestRound(const config::AppConfig& config);

}  // namespace qnh::report
