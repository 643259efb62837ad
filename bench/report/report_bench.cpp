// What a full health report costs, measured from outside: the daemon and the
// stand-in node run as separate processes and a controller asks for reports
// with all seven components, all healthy.
//
// Every probe builds its own client, so the least a report can cost is one
// bare exchange per component: a libcurl GET with a fresh handle for the
// five HTTP endpoints, a fresh grpc++ channel + Check for the two gRPC ones.
// Each round measures that floor and one report back to back, so load on the
// shared machine falls on both alike; the figures are over all rounds. The
// target is a median report at most 1.2 times the median floor. Last, the
// daemon's resident memory after 1,000 and 2,000 reports next to its idle
// figure.
//
//   report_bench [rounds]   (default 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include "bare_exchanges.h"
#include "node_fixture.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "report_bench: %s\n", why.c_str());
  std::exit(1);
}

// The seven bare exchanges a report cannot do with less.
struct Floor {
  std::vector<std::string> urls;
  std::vector<std::string> grpc_targets;

  explicit Floor(const std::string& node_yaml) {
    YAML::Node node = YAML::Load(node_yaml);
    urls = {"http://" + node["kubelet"]["address"].as<std::string>() + "/healthz",
            "https://" + node["kubeapiserver"]["address"].as<std::string>() + "/livez"};
    for (const char* key : {"agent_address", "operator_address", "envoy_address"}) {
      urls.push_back("http://" + node["cilium"][key].as<std::string>() + "/healthz");
    }
    grpc_targets = {"unix://" + node["containerd"]["socket_path"].as<std::string>(),
                    node["quornodeadm"]["address"].as<std::string>()};
  }

  void Run() const {
    for (const auto& url : urls) {
      if (!qnh::bench::BareGet(url)) Die("bare GET failed: " + url);
    }
    for (const auto& target : grpc_targets) {
      if (!qnh::bench::BareHealthCheck(target)) Die("bare Check failed: " + target);
    }
  }
};

void Report(quornodehealth::QuorNodeHealth::Stub& stub) {
  quornodehealth::GetReportTask request;
  request.set_task_id("bench");
  request.mutable_need_check_cilium()->set_agent(true);
  request.mutable_need_check_cilium()->set_operator_(true);
  request.mutable_need_check_cilium()->set_envoy(true);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (!stub.GetHealthReport(&context, request, &response).ok()) Die("report call failed");
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  if (!systemd.kubelet_healthy() || !systemd.containerd_healthy() || !systemd.haproxy_healthy() ||
      !systemd.quor_node_adm_healthy() || cilium.agent() != healthcheck::SERVING ||
      cilium.operator_() != healthcheck::SERVING || cilium.envoy() != healthcheck::SERVING) {
    Die("report is not all healthy: " + response.ShortDebugString());
  }
}

template <typename F>
double TimeMicros(F&& f) {
  auto start = Clock::now();
  f();
  return Micros(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qnh::e2e::StandinNode node;
  qnh::e2e::Daemon daemon(node, "log:\n  use_stdout: false\n");
  auto stub = quornodehealth::QuorNodeHealth::NewStub(daemon.Channel());
  Floor floor(node.ConfigYaml());

  Report(*stub);  // warm up: the first report also sets up the daemon's libraries
  const long idle_kib = ResidentKiB(daemon.process().pid());

  std::vector<double> reports, floors;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) floors.push_back(TimeMicros([&] { floor.Run(); }));
    reports.push_back(TimeMicros([&] { Report(*stub); }));
    if (i % 2 == 1) floors.push_back(TimeMicros([&] { floor.Run(); }));
  }
  for (int i = rounds + 1; i < 1000; ++i) Report(*stub);
  const long after_kib = ResidentKiB(daemon.process().pid());
  // A second thousand tells growth that goes on from a one-time warm-up.
  for (int i = 0; i < 1000; ++i) Report(*stub);
  const long after_2000_kib = ResidentKiB(daemon.process().pid());

  const double report_median = Percentile(reports, 0.5), floor_median = Percentile(floors, 0.5);
  std::printf("full report (7 components), %d rounds\n", rounds);
  std::printf("  report      median %8.0f us   p99 %8.0f us\n", report_median, Percentile(reports, 0.99));
  std::printf("  bare floor  median %8.0f us   p99 %8.0f us   (5 fresh GETs + 2 fresh gRPC Checks)\n",
              floor_median, Percentile(floors, 0.99));
  std::printf("  ratio of medians %.3f (target <= 1.2)\n", report_median / floor_median);
  std::printf("daemon resident memory: idle %ld KiB, after 1000 reports %ld KiB, after 2000 reports %ld KiB\n",
              idle_kib, after_kib, after_2000_kib);
  return 0;
}
