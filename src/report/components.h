// The node components a report covers: one row per component.
//
// A row names the check (as the records and the report client say it),
// the probe that asks the component, and where its result goes in the
// response: a healthy flag of the node services, or the status of a Cilium
// component, which is probed only when the request asks for it. Adding a
// component is one row here and its field in the configuration.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

struct Component {
  std::string_view name;
  healthzcheck::Probe probe;
  std::variant<NodeServiceFlag, CiliumStatus> result;
};

// Every component, in the order a report probes them.
std::span<const Component> Components();

// Their names, the records' and the metrics' check names, in the same order.
std::vector<std::string> ComponentNames();

}  // namespace qnh::report
