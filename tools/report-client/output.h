// How qnh-report shows an answer and judges it: proto3 JSON for scripts, a
// table for people, and the verdict that becomes the exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <grpcpp/support/string_ref.h>

#include "grpc/health/v1/health.pb.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"

namespace qnh::report_client {

enum class OutputFormat { kJson, kTable };

// Why components failed, as the daemon's trailers say it: component name
// ("kubelet") to the entry's value ("refused", or "refused: <error>").
using FailureReasons = std::map<std::string, std::string>;

// The "qnh-failure-<component>" entries of a report call's trailing
// metadata; a byte outside printable ASCII is shown as \xNN. Empty from a
// daemon that sends none.
FailureReasons FailureReasonsFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& trailers);

// Today's proto3 JSON: indented, fields at their zero value included.
std::string JsonText(const google::protobuf::Message& message);

// One line per component: the four node components, then each Cilium
// component that was asked for, with SERVING or NOT_SERVING (Cilium's own
// status names as the daemon reported them), and, when the daemon said
// why any failed, a REASON column.
std::string ReportTable(const quornodehealth::GetReportResponse& response,
                        const healthcheck::CiliumComponents& asked, const FailureReasons& reasons = {});

// One line: the service asked about ("" is the server as a whole) and its status.
std::string CheckTable(const std::string& service, const grpc::health::v1::HealthCheckResponse& response);

// Names of the components that keep the report from being healthy: every node
// component whose flag is false and every asked Cilium component that is not
// SERVING. Empty when healthy. (A report with a code other than 0, one the
// daemon did not complete, is never healthy either; callers check that first.)
std::vector<std::string> UnhealthyComponents(const quornodehealth::GetReportResponse& response,
                                             const healthcheck::CiliumComponents& asked);

// The verdict line for standard error in every output form: "unhealthy: "
// and the names, each with its reason in parentheses when the daemon gave one.
std::string UnhealthyLine(const std::vector<std::string>& unhealthy, const FailureReasons& reasons);

}  // namespace qnh::report_client
