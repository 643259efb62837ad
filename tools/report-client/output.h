// How qnh-report shows an answer and judges it: proto3 JSON for scripts, a
// table for people, and the verdict that becomes the exit status.
#pragma once

#include <string>
#include <vector>

#include "grpc/health/v1/health.pb.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"

namespace qnh::report_client {

enum class OutputFormat { kJson, kTable };

// Today's proto3 JSON: indented, fields at their zero value included.
std::string JsonText(const google::protobuf::Message& message);

// One line per component: the four node components, then each Cilium
// component that was asked for, with SERVING or NOT_SERVING (Cilium's own
// status names as the daemon reported them).
std::string ReportTable(const quornodehealth::GetReportResponse& response,
                        const healthcheck::CiliumComponents& asked);

// One line: the service asked about ("" is the server as a whole) and its status.
std::string CheckTable(const std::string& service, const grpc::health::v1::HealthCheckResponse& response);

// Names of the components that keep the report from being healthy: every node
// component whose flag is false and every asked Cilium component that is not
// SERVING. Empty when healthy. (A report with a code other than 0, one the
// daemon did not complete, is never healthy either; callers check that first.)
std::vector<std::string> UnhealthyComponents(const quornodehealth::GetReportResponse& response,
                                             const healthcheck::CiliumComponents& asked);

}  // namespace qnh::report_client
