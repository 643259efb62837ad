/*
 * Declares the fixed table of probed components and derives from it the check names and the
 * longest a report round can take. Each row pairs a check name and its probe with where the result
 * lands, either a node-service healthy flag or a Cilium status, and with the kind of limits that
 * bound the probe. Components hands the table out in declared order, and ComponentNames,
 * LongestRound and the report assembly all walk it in that order.
 */
#include "report/components.h"

#include "probes/probe_settings.h"

namespace qnh::report {
namespace {

using quornodehealth::CiliumServicesReport;
using quornodehealth::SystemdServicesReport;
using Asked = healthcheck::CiliumComponents;

// A row's position is also the index the report passes to the metrics registry for its probe, so
// inserting a row shifts the index of every row after it.
const Component kComponents[] = {
    {"kubelet", healthzcheck::Kubelet, NodeServiceFlag{&SystemdServicesReport::set_kubelet_healthy},
     ProbeLimits::kHTTPAttempts},
    {"containerd", healthzcheck::Containerd, NodeServiceFlag{&SystemdServicesReport::set_containerd_healthy},
     ProbeLimits::kGRPC},
    {"haproxy", healthzcheck::Haproxy, NodeServiceFlag{&SystemdServicesReport::set_haproxy_healthy},
     ProbeLimits::kHTTPAttempts},
    {"quor-node-adm", healthzcheck::QuorNodeAdm,
     NodeServiceFlag{&SystemdServicesReport::set_quor_node_adm_healthy}, ProbeLimits::kGRPC},
    {"cilium-agent", healthzcheck::CiliumAgent, CiliumStatus{&Asked::agent, &CiliumServicesReport::set_agent},
     ProbeLimits::kHTTPOneDeadline},
    {"cilium-operator", healthzcheck::CiliumOperator,
     CiliumStatus{&Asked::operator_, &CiliumServicesReport::set_operator_}, ProbeLimits::kHTTPOneDeadline},
    {"cilium-envoy", healthzcheck::CiliumEnvoy, CiliumStatus{&Asked::envoy, &CiliumServicesReport::set_envoy},
     ProbeLimits::kHTTPOneDeadline},
};

}  // namespace

std::span<const Component> Components() { return kComponents; }

std::vector<std::string> ComponentNames() {
  std::vector<std::string> names;
  for (const Component& component : Components()) names.emplace_back(component.name);
  return names;
}

std::chrono::milliseconds LongestRound(const config::AppConfig& config) {
  const healthzcheck::HTTPProbeSettings http = healthzcheck::HTTPProbeSettingsFromConfig(config.HTTPHealthzcheck);
  const healthzcheck::GRPCProbeSettings grpc = healthzcheck::GRPCProbeSettingsFromConfig(config.GRPCHealthzcheck);
  std::chrono::milliseconds sum{0};
  // With this table the sum has two attempt-bounded HTTP terms, three one-deadline HTTP terms and
  // two gRPC terms.
  for (const Component& component : Components()) {
    switch (component.limits) {
      case ProbeLimits::kHTTPAttempts: sum += healthzcheck::LongestHTTPProbe(http, false); break;
      case ProbeLimits::kHTTPOneDeadline: sum += healthzcheck::LongestHTTPProbe(http, true); break;
      case ProbeLimits::kGRPC: sum += healthzcheck::LongestGRPCProbe(grpc); break;
    }
  }
  return sum;
}

}  // namespace qnh::report
