#include "output.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <utility>

namespace qnh::report_client {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string NodeStatus(bool healthy) { return healthy ? "SERVING" : "NOT_SERVING"; }

// The Cilium components in the report's order: name, asked, status. Hubble
// Relay is never probed, so it shows when asked but never counts.
struct CiliumRow {
  std::string name;
  bool asked;
  healthcheck::ComponentStatus status;
  bool counts;
};

std::vector<CiliumRow> CiliumRows(const quornodehealth::CiliumServicesReport& cilium,
                                  const healthcheck::CiliumComponents& asked) {
  return {
      {"cilium-agent", asked.agent(), cilium.agent(), true},
      {"cilium-operator", asked.operator_(), cilium.operator_(), true},
      {"cilium-envoy", asked.envoy(), cilium.envoy(), true},
      {"hubble-relay", asked.hubble_relay(), cilium.hubble_relay(), false},
  };
}

Rows NodeRows(const quornodehealth::SystemdServicesReport& node) {
  return {
      {"kubelet", NodeStatus(node.kubelet_healthy())},
      {"haproxy", NodeStatus(node.haproxy_healthy())},
      {"containerd", NodeStatus(node.containerd_healthy())},
      {"quor-node-adm", NodeStatus(node.quor_node_adm_healthy())},
  };
}

std::string Table(const std::string& first_heading, const Rows& rows) {
  size_t width = first_heading.size();
  for (const auto& row : rows) width = std::max(width, row.first.size());
  auto line = [width](const std::string& name, const std::string& status) {
    return name + std::string(width - name.size() + 2, ' ') + status + "\n";
  };
  std::string out = line(first_heading, "STATUS");
  for (const auto& [name, status] : rows) out += line(name, status);
  return out;
}

}  // namespace

std::string JsonText(const google::protobuf::Message& message) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json;
}

std::string ReportTable(const quornodehealth::GetReportResponse& response,
                        const healthcheck::CiliumComponents& asked) {
  Rows rows = NodeRows(response.report().systemd_services());
  for (const CiliumRow& row : CiliumRows(response.report().cilium_services(), asked)) {
    if (row.asked) rows.emplace_back(row.name, healthcheck::ComponentStatus_Name(row.status));
  }
  return Table("COMPONENT", rows);
}

std::string CheckTable(const std::string& service, const grpc::health::v1::HealthCheckResponse& response) {
  return Table("SERVICE", {{service.empty() ? "\"\"" : service,
                            grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status())}});
}

std::vector<std::string> UnhealthyComponents(const quornodehealth::GetReportResponse& response,
                                             const healthcheck::CiliumComponents& asked) {
  std::vector<std::string> unhealthy;
  for (const auto& [name, status] : NodeRows(response.report().systemd_services())) {
    if (status != "SERVING") unhealthy.push_back(name);
  }
  for (const CiliumRow& row : CiliumRows(response.report().cilium_services(), asked)) {
    if (row.asked && row.counts && row.status != healthcheck::SERVING) unhealthy.push_back(row.name);
  }
  return unhealthy;
}

}  // namespace qnh::report_client
