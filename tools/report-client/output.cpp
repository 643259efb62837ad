/*
 * Renders daemon answers as proto3 JSON or as aligned text tables, and decides which components
 * make a report unhealthy. NodeRows and CiliumRows build the component rows that both ReportTable
 * and UnhealthyComponents read, so the table and the verdict always agree on names and statuses.
 * FailureReasonsFrom pulls "qnh-failure-" trailers into a name-to-reason map. ReportTable uses
 * that map for its REASON column and UnhealthyLine for the parenthesised reasons.
 */
#include "output.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

namespace qnh::report_client {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Node flags are bools; giving them the gRPC status names lets UnhealthyComponents compare with
// "SERVING".
std::string NodeStatus(bool healthy) { return healthy ? "SERVING" : "NOT_SERVING"; }

// The Cilium components in the report's order: name, asked, status. Hubble
// Relay is never probed, so it shows when asked but never counts.
struct CiliumRow {
  std::string name;
  bool asked;
  healthcheck::ComponentStatus status;
  // False only for hubble-relay, so it can appear in the table but never in the unhealthy list.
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

// Columns padded to their widest cell, two blanks apart; the last is not padded.
std::string Table(const std::vector<std::vector<std::string>>& lines) {
  // Rows may have different cell counts (ReportTable mixes two- and three-cell rows), so the width
  // list grows to the longest row. With {"COMPONENT","STATUS"} and {"kubelet","SERVING"} the
  // widths are 9 and 7, and "kubelet" is followed by 9-7+2 = 4 spaces.
  std::vector<size_t> widths;
  for (const auto& cells : lines) {
    widths.resize(std::max(widths.size(), cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  std::string out;
  for (const auto& cells : lines) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The last cell gets no padding, so lines carry no trailing blanks.
      if (i + 1 < cells.size()) out += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string Table(const std::string& first_heading, const Rows& rows) {
  std::vector<std::vector<std::string>> lines = {{first_heading, "STATUS"}};
  for (const auto& [name, status] : rows) lines.push_back({name, status});
  return Table(lines);
}

// Stripped from the key, so "qnh-failure-kubelet" becomes the reason for "kubelet", matching the
// row names.
constexpr std::string_view kFailurePrefix = "qnh-failure-";

// Keeps printable ASCII as is and writes every other byte as \xNN; "a\nb" becomes "a\x0ab". This
// stops daemon-sent control bytes from reaching the terminal.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

FailureReasons FailureReasonsFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& trailers) {
  FailureReasons reasons;
  for (const auto& [key, value] : trailers) {
    const std::string_view name(key.data(), key.size());
    if (name.starts_with(kFailurePrefix)) {
      // Map assignment means a later trailer for the same component replaces an earlier one.
      reasons[Printable(name.substr(kFailurePrefix.size()))] = Printable({value.data(), value.size()});
    }
  }
  return reasons;
}

std::string JsonText(const google::protobuf::Message& message) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Zero-valued fields, such as a false health flag or a code of 0, still appear in the JSON.
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json;
}

std::string ReportTable(const quornodehealth::GetReportResponse& response,
                        const healthcheck::CiliumComponents& asked, const FailureReasons& reasons) {
  Rows rows = NodeRows(response.report().systemd_services());
  for (const CiliumRow& row : CiliumRows(response.report().cilium_services(), asked)) {
    // Cilium rows appear only when asked for, shown with the enum's own name.
    if (row.asked) rows.emplace_back(row.name, healthcheck::ComponentStatus_Name(row.status));
  }
  // The third column appears only when at least one reason exists. Rows with no reason keep two
  // cells, which Table handles.
  if (reasons.empty()) return Table("COMPONENT", rows);
  std::vector<std::vector<std::string>> lines = {{"COMPONENT", "STATUS", "REASON"}};
  for (const auto& [name, status] : rows) {
    const auto reason = reasons.find(name);
    if (reason == reasons.end()) {
      lines.push_back({name, status});
    } else {
      lines.push_back({name, status, reason->second});
    }
  }
  return Table(lines);
}

std::string CheckTable(const std::string& service, const grpc::health::v1::HealthCheckResponse& response) {
  // An empty service name is shown as "" so the cell is not blank.
  return Table("SERVICE", {{service.empty() ? "\"\"" : service,
                            grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status())}});
}

std::vector<std::string> UnhealthyComponents(const quornodehealth::GetReportResponse& response,
                                             const healthcheck::CiliumComponents& asked) {
  std::vector<std::string> unhealthy;
  for (const auto& [name, status] : NodeRows(response.report().systemd_services())) {
    // A node row is unhealthy when its mapped name is NOT_SERVING.
    if (status != "SERVING") unhealthy.push_back(name);
  }
  for (const CiliumRow& row : CiliumRows(response.report().cilium_services(), asked)) {
    // Only asked Cilium rows that count are judged; any status other than SERVING fails.
    if (row.asked && row.counts && row.status != healthcheck::SERVING) unhealthy.push_back(row.name);
  }
  return unhealthy;
}

std::string UnhealthyLine(const std::vector<std::string>& unhealthy, const FailureReasons& reasons) {
  std::string line = "unhealthy: ";
  for (size_t i = 0; i < unhealthy.size(); ++i) {
    if (i > 0) line += ", ";
    line += unhealthy[i];
    if (const auto reason = reasons.find(unhealthy[i]); reason != reasons.end()) line += " (" + reason->second + ")";
  }
  return line + "\n";
}

}  // namespace qnh::report_client
