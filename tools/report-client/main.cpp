// qnh-report: asks a quor-node-health daemon for a node health report, or
// for its own grpc.health.v1 status, prints the answer and says in its exit
// status what it found, as the standard gRPC health probe tool does:
// 0 healthy, 1 bad arguments, 2 no connection, 3 the call failed, 4 answered
// but unhealthy. `qnh-report --help` shows examples.
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "options.h"
#include "output.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace qnh::report_client {
namespace {

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(duration.count()) / 1000);
  return text;
}

std::chrono::system_clock::time_point After(std::chrono::milliseconds duration) {
  return std::chrono::system_clock::now() + duration;
}

// Waits for the channel to connect; the connection is made once, here, so
// that its failure is told apart from the call's.
bool Connect(grpc::Channel& channel, const Options& opts) {
  if (channel.WaitForConnected(After(opts.connect_timeout))) return true;
  std::fprintf(stderr, "error: no connection to %s within %s\n", opts.address.c_str(),
               Seconds(opts.connect_timeout).c_str());
  return false;
}

int RpcFailed(const grpc::Status& status) {
  std::fprintf(stderr, "error: the call failed: code %d: %s\n", static_cast<int>(status.error_code()),
               status.error_message().c_str());
  return kRpcFailure;
}

void Print(const std::string& text) { std::fputs(text.c_str(), stdout); }

int RunCheck(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(opts.service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(After(opts.rpc_timeout));
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (!status.ok()) return RpcFailed(status);
  Print(opts.output == OutputFormat::kTable ? CheckTable(opts.service, response) : JsonText(response));
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING ? kHealthy : kUnhealthy;
}

quornodehealth::GetReportTask ReportRequest(const Options& opts) {
  quornodehealth::GetReportTask request;
  request.set_task_id(opts.task_id);
  if (opts.cilium.empty()) return request;
  auto* asked = request.mutable_need_check_cilium();
  for (const std::string& name : opts.cilium) {
    if (name == "agent") asked->set_agent(true);
    if (name == "operator") asked->set_operator_(true);
    if (name == "envoy") asked->set_envoy(true);
    if (name == "hubble_relay") asked->set_hubble_relay(true);
  }
  return request;
}

int RunReport(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  quornodehealth::GetReportTask request = ReportRequest(opts);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(After(opts.rpc_timeout));
  grpc::Status status =
      quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, request, &response);
  if (!status.ok()) return RpcFailed(status);
  const healthcheck::CiliumComponents& asked = request.need_check_cilium();
  Print(opts.output == OutputFormat::kTable ? ReportTable(response, asked) : JsonText(response));
  if (response.code() != 0) {
    std::fprintf(stderr, "unhealthy: the daemon did not complete the report: code %u: %s\n", response.code(),
                 response.message().c_str());
    return kUnhealthy;
  }
  std::vector<std::string> unhealthy = UnhealthyComponents(response, asked);
  if (unhealthy.empty()) return kHealthy;
  std::string names;
  for (const std::string& name : unhealthy) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "unhealthy: %s\n", names.c_str());
  return kUnhealthy;
}

int Run(const Options& opts) {
  auto channel = grpc::CreateChannel(opts.address, grpc::InsecureChannelCredentials());
  if (!Connect(*channel, opts)) return kConnectionFailure;
  return opts.check ? RunCheck(channel, opts) : RunReport(channel, opts);
}

}  // namespace
}  // namespace qnh::report_client

int main(int argc, char** argv) {
  using namespace qnh::report_client;
  auto parsed = ParseOptions(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return Run(std::get<Options>(parsed));
}
