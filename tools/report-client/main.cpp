// qnh-report: asks a quor-node-health daemon for a node health report, or
// for its own grpc.health.v1 status, and prints the answer as proto3 JSON.
//
//   qnh-report --address 127.0.0.1:63203 --task-id t1 --cilium agent,envoy
//   qnh-report --address 127.0.0.1:63203 --check
//
// Exit status: 0 when every requested component is healthy (or the daemon
// is SERVING), 1 when something is not, 2 when the call itself failed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace {

constexpr int kHealthy = 0;
constexpr int kUnhealthy = 1;
constexpr int kCallFailed = 2;

struct Options {
  std::string address = "127.0.0.1:63203";
  std::string task_id;
  std::vector<std::string> cilium;
  bool check = false;
  std::string service;
  int timeout_seconds = 120;  // a report probes up to seven components in turn
};

void PrintJson(const google::protobuf::Message& message) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  std::fputs(json.c_str(), stdout);
}

int CallFailed(const grpc::Status& status) {
  std::fprintf(stderr, "call failed: code %d: %s\n", static_cast<int>(status.error_code()),
               status.error_message().c_str());
  return kCallFailed;
}

std::unique_ptr<grpc::ClientContext> ContextWithDeadline(const Options& opts) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(opts.timeout_seconds));
  return context;
}

int RunCheck(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(opts.service);
  grpc::health::v1::HealthCheckResponse response;
  auto context = ContextWithDeadline(opts);
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(context.get(), request, &response);
  if (!status.ok()) return CallFailed(status);
  PrintJson(response);
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING ? kHealthy : kUnhealthy;
}

bool ReportHealthy(const quornodehealth::GetReportResponse& response,
                   const healthcheck::CiliumComponents& asked) {
  if (response.code() != 0) return false;
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  bool healthy = systemd.kubelet_healthy() && systemd.containerd_healthy() &&
                 systemd.haproxy_healthy() && systemd.quor_node_adm_healthy();
  if (asked.agent()) healthy = healthy && cilium.agent() == healthcheck::SERVING;
  if (asked.operator_()) healthy = healthy && cilium.operator_() == healthcheck::SERVING;
  if (asked.envoy()) healthy = healthy && cilium.envoy() == healthcheck::SERVING;
  return healthy;
}

int RunReport(const std::shared_ptr<grpc::Channel>& channel, const Options& opts) {
  quornodehealth::GetReportTask request;
  request.set_task_id(opts.task_id);
  if (!opts.cilium.empty()) {
    auto* asked = request.mutable_need_check_cilium();
    for (const std::string& name : opts.cilium) {
      if (name == "agent") asked->set_agent(true);
      if (name == "operator") asked->set_operator_(true);
      if (name == "envoy") asked->set_envoy(true);
      if (name == "hubble_relay") asked->set_hubble_relay(true);
    }
  }
  quornodehealth::GetReportResponse response;
  auto context = ContextWithDeadline(opts);
  grpc::Status status =
      quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(context.get(), request, &response);
  if (!status.ok()) return CallFailed(status);
  PrintJson(response);
  return ReportHealthy(response, request.need_check_cilium()) ? kHealthy : kUnhealthy;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  CLI::App app{"Asks a quor-node-health daemon for a node health report", "qnh-report"};
  app.add_option("--address", opts.address, "the daemon's gRPC address (host:port or unix:path)")
      ->capture_default_str();
  app.add_option("--task-id", opts.task_id, "the task identifier to send");
  app.add_option("--cilium", opts.cilium, "Cilium components to probe: agent, operator, envoy, hubble_relay")
      ->delimiter(',')
      ->check(CLI::IsMember({"agent", "operator", "envoy", "hubble_relay"}));
  app.add_flag("--check", opts.check, "call grpc.health.v1 Check instead of GetHealthReport");
  app.add_option("--service", opts.service, "the service name for --check");
  app.add_option("--timeout", opts.timeout_seconds, "deadline of the call in seconds")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  auto channel = grpc::CreateChannel(opts.address, grpc::InsecureChannelCredentials());
  return opts.check ? RunCheck(channel, opts) : RunReport(channel, opts);
}
