// The server side of a report alone, for report_bench to measure from
// outside as it measures the daemon: a gRPC server on 127.0.0.1 that
// answers GetHealthReport in one of two ways.
//   - "stub": the daemon's own service object with the daemon's server
//     limits: the call is decoded, handed to a report thread through the
//     report queue, the report assembled (with its records, written
//     nowhere as the benchmark's daemons have them) from seven probes that
//     succeed, encoded and answered from that thread. With `probe_wait_ms`,
//     the first probe waits that long: gRPC's threads then go to sleep
//     while the round runs and must be woken for the answer, as with real
//     probes; without it they may still be awake when it comes.
//   - "bare": a plain callback service of the generated code that answers
//     the same all-healthy report at once, on the gRPC thread.
// The first is what a report costs the daemon besides its probes; the
// second what any gRPC server pays for the same exchange.
//
//   report_server --config FILE   (FILE: YAML with `mode`, `port` and, for
//                                  the stub, `probe_wait_ms`)
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include "log/logger.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "service/quor_node_health_server.h"
#include "service/server_limits.h"

namespace {

class BareService final : public quornodehealth::QuorNodeHealth::CallbackService {
  grpc::ServerUnaryReactor* GetHealthReport(grpc::CallbackServerContext* context,
                                            const quornodehealth::GetReportTask* request,
                                            quornodehealth::GetReportResponse* response) override {
    response->set_task_id(request->task_id());
    auto* systemd = response->mutable_report()->mutable_systemd_services();
    systemd->set_kubelet_healthy(true);
    systemd->set_containerd_healthy(true);
    systemd->set_haproxy_healthy(true);
    systemd->set_quor_node_adm_healthy(true);
    auto* cilium = response->mutable_report()->mutable_cilium_services();
    cilium->set_agent(healthcheck::SERVING);
    cilium->set_operator_(healthcheck::SERVING);
    cilium->set_envoy(healthcheck::SERVING);
    cilium->set_hubble_relay(healthcheck::NOT_APPLICABLE);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: report_server --config FILE\n");
    return 1;
  }
  const YAML::Node config = YAML::LoadFile(argv[2]);
  const std::string mode = config["mode"].as<std::string>();
  const int port = config["port"].as<int>();

  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials());
  qnh::service::ApplyServerLimits(builder);
  std::unique_ptr<grpc::Service> bare;
  std::unique_ptr<qnh::service::QuorNodeHealthServer> stub;
  if (mode == "bare") {
    bare = std::make_unique<BareService>();
    builder.RegisterService(bare.get());
  } else {
    qnh::Result<qnh::log::Logger> logger = qnh::log::InitLogger({});
    if (!logger.ok()) return 1;
    const auto wait = std::chrono::milliseconds(config["probe_wait_ms"].as<int>(0));
    stub = std::make_unique<qnh::service::QuorNodeHealthServer>(
        logger.value(), qnh::service::ReportLimits{},
        [wait](const qnh::report::Component& component, const qnh::log::Logger&) {
          if (component.name == "kubelet") std::this_thread::sleep_for(wait);
          return qnh::Error();
        });
    builder.RegisterService(stub->NodeHealthService());
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 1;
  server->Wait();  // until the benchmark kills it
  return 0;
}
