#include "report/components.h"

namespace qnh::report {
namespace {

using quornodehealth::CiliumServicesReport;
using quornodehealth::SystemdServicesReport;
using Asked = healthcheck::CiliumComponents;

const Component kComponents[] = {
    {"kubelet", healthzcheck::Kubelet, NodeServiceFlag{&SystemdServicesReport::set_kubelet_healthy}},
    {"containerd", healthzcheck::Containerd, NodeServiceFlag{&SystemdServicesReport::set_containerd_healthy}},
    {"haproxy", healthzcheck::Haproxy, NodeServiceFlag{&SystemdServicesReport::set_haproxy_healthy}},
    {"quor-node-adm", healthzcheck::QuorNodeAdm,
     NodeServiceFlag{&SystemdServicesReport::set_quor_node_adm_healthy}},
    {"cilium-agent", healthzcheck::CiliumAgent, CiliumStatus{&Asked::agent, &CiliumServicesReport::set_agent}},
    {"cilium-operator", healthzcheck::CiliumOperator,
     CiliumStatus{&Asked::operator_, &CiliumServicesReport::set_operator_}},
    {"cilium-envoy", healthzcheck::CiliumEnvoy, CiliumStatus{&Asked::envoy, &CiliumServicesReport::set_envoy}},
};

}  // namespace

std::span<const Component> Components() { return kComponents; }

std::vector<std::string> ComponentNames() {
  std::vector<std::string> names;
  for (const Component& component : Components()) names.emplace_back(component.name);
  return names;
}

}  // namespace qnh::report
