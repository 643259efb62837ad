// What a full health report costs: this build's daemon against the daemon of
// an earlier commit (93ed38f unless another is named), which this program
// builds from git itself, side by side in one run. Both run as processes
// and are measured from outside, alternately, against the same components,
// in two set-ups:
//   - the stand-in node: every component from qnh-standin-node;
//   - real haproxy and containerd: the API server's TLS endpoint is a real
//     haproxy (in front of a plain HTTP API server, as the probe tests have
//     it) and the containerd socket a real containerd; the other components
//     from the stand-in node.
// Every report asks for all seven components, all healthy.
//
// Per build it prints: CPU per report (utime + stime from /proc) sequential
// and at 10 concurrent; mean latency sequential and at 10 concurrent;
// start-up, from exec to a port that accepts (median of 15); resident
// memory idle and after 1,000 reports; context switches per report (all
// threads, from wait4, less what the same build does idle); then new ÷ old
// and the targets.
//
//   report_bench [baseline commit]
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include "daemon_process.h"
#include "fakes/http_server.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/real_components.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stub = quornodehealth::QuorNodeHealth::Stub;
using qnh::bench::DaemonProcess;

constexpr const char* kDefaultBaseline = "93ed38f";
constexpr int kStarts = 15;
constexpr int kRounds = 5;
constexpr int kWarmup = 10;
constexpr int kSequentialPerRound = 38;
constexpr int kConcurrentPerRound = 160;
constexpr int kConcurrency = 10;
constexpr int kReports = kWarmup + kRounds * (kSequentialPerRound + kConcurrentPerRound);
static_assert(kReports == 1000, "memory is read after 1,000 reports");
constexpr auto kIdleReference = std::chrono::seconds(3);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "report_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// Builds the daemon of `commit` from git; returns the path of its binary.
std::string BuildBaseline(const std::string& commit) {
  const std::string log = std::string(QNH_BASELINE_DIR) + ".log";
  const std::string command = fmt::format("mkdir -p '{0}' && '{1}' '{2}' '{3}' '{0}' '{4}' 2>'{5}'", QNH_BASELINE_DIR,
                                          QNH_BASELINE_SCRIPT, QNH_REPOSITORY, commit, QNH_BUILD_TYPE, log);
  fmt::print("building {} from git (log: {}) ...\n", commit, log);
  std::fflush(stdout);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) Die("cannot run " + command);
  std::string last, line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) last = line;
  }
  const int status = ::pclose(out);
  if (status != 0) Die(fmt::format("building {} failed; see {}", commit, log));
  return last;
}

struct Build {
  std::string name;
  std::string binary;
};

// Everything measured of one build in one set-up.
struct Figures {
  std::vector<double> startup_ms;
  std::vector<double> start_stop_switches;  // a start and an immediate stop
  std::vector<double> start_stop_seconds;
  double idle_switches_per_second = 0;

  struct Load {
    double cpu_seconds = 0;
    int reports = 0;
    std::vector<double> latency_ms;
  };
  Load sequential, concurrent;
  double busy_seconds = 0;  // wall time of its own batches
  long rss_idle_kib = 0;
  long rss_after_kib = 0;
  double switches_per_report = 0;
};

// The configuration files of the daemons of one set-up: the components of
// `node`, no log output, the server on a loopback port of its own.
class Configs {
 public:
  explicit Configs(YAML::Node node) : node_(std::move(node)) {}

  std::string Write(int port) {
    YAML::Node config = YAML::Clone(node_);
    config["log"]["use_stdout"] = false;
    config["server"]["ip"] = "127.0.0.1";
    config["server"]["port"] = port;
    config["server"]["protocol"] = "tcp";
    YAML::Emitter out;
    out << config;
    return dir_.WriteFile(fmt::format("daemon-{}.yaml", port), out.c_str());
  }

 private:
  YAML::Node node_;
  qnh::testing::TempDir dir_;
};

// A daemon on a port of its own, with a client channel to it.
struct Running {
  int port;
  std::unique_ptr<DaemonProcess> process;
  std::unique_ptr<Stub> stub;

  Running(const Build& build, Configs& configs) : port(qnh::testing::FreeLoopbackPort()) {
    process = std::make_unique<DaemonProcess>(build.binary, configs.Write(port), port);
    stub = quornodehealth::QuorNodeHealth::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
  }
};

void Report(Stub& stub) {
  quornodehealth::GetReportTask request;
  request.set_task_id("bench");
  request.mutable_need_check_cilium()->set_agent(true);
  request.mutable_need_check_cilium()->set_operator_(true);
  request.mutable_need_check_cilium()->set_envoy(true);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (const grpc::Status status = stub.GetHealthReport(&context, request, &response); !status.ok()) {
    Die("report call failed: " + status.error_message());
  }
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  if (!systemd.kubelet_healthy() || !systemd.containerd_healthy() || !systemd.haproxy_healthy() ||
      !systemd.quor_node_adm_healthy() || cilium.agent() != healthcheck::SERVING ||
      cilium.operator_() != healthcheck::SERVING || cilium.envoy() != healthcheck::SERVING) {
    Die("report is not all healthy: " + response.ShortDebugString());
  }
}

// `count` reports, `concurrency` at a time: the daemon's CPU over the batch and every latency.
void RunBatch(Running& daemon, int count, int concurrency, Figures::Load& load, double& busy_seconds) {
  std::vector<std::vector<double>> latencies(concurrency);
  std::atomic<int> next{0};
  const double cpu_before = daemon.process->CPUSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c) {
    clients.emplace_back([&, c] {
      while (next++ < count) {
        const auto sent = Clock::now();
        Report(*daemon.stub);
        latencies[c].push_back(Seconds(Clock::now() - sent) * 1000);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  busy_seconds += Seconds(Clock::now() - start);
  load.cpu_seconds += daemon.process->CPUSeconds() - cpu_before;
  load.reports += count;
  for (const auto& some : latencies) load.latency_ms.insert(load.latency_ms.end(), some.begin(), some.end());
}

// Start-ups, alternating which build goes first; then what each build's
// threads switch when it only idles, to take out of the loaded figure.
void MeasureStartups(const std::array<Build, 2>& builds, Configs& configs, std::array<Figures, 2>& figures) {
  for (int i = 0; i < kStarts; ++i) {
    for (int k = 0; k < 2; ++k) {
      const size_t b = (i % 2 == 0) ? k : 1 - k;
      const int port = qnh::testing::FreeLoopbackPort();
      DaemonProcess daemon(builds[b].binary, configs.Write(port), port);
      figures[b].startup_ms.push_back(daemon.startup().count() * 1000);
      const DaemonProcess::Totals totals = daemon.Stop();
      figures[b].start_stop_switches.push_back(static_cast<double>(totals.context_switches));
      figures[b].start_stop_seconds.push_back(totals.lifetime.count());
    }
  }
  for (size_t b = 0; b < 2; ++b) {
    const int port = qnh::testing::FreeLoopbackPort();
    DaemonProcess daemon(builds[b].binary, configs.Write(port), port);
    std::this_thread::sleep_for(kIdleReference);
    const DaemonProcess::Totals totals = daemon.Stop();
    const double extra_seconds = totals.lifetime.count() - Median(figures[b].start_stop_seconds);
    figures[b].idle_switches_per_second =
        std::max(0.0, (totals.context_switches - Median(figures[b].start_stop_switches)) / extra_seconds);
  }
}

void MeasureLoad(const std::array<Build, 2>& builds, Configs& configs, std::array<Figures, 2>& figures) {
  std::array<std::unique_ptr<Running>, 2> daemons;
  for (size_t b = 0; b < 2; ++b) daemons[b] = std::make_unique<Running>(builds[b], configs);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (size_t b = 0; b < 2; ++b) figures[b].rss_idle_kib = daemons[b]->process->ResidentKiB();

  for (size_t b = 0; b < 2; ++b) {
    for (int i = 0; i < kWarmup; ++i) Report(*daemons[b]->stub);
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::array<size_t, 2> order = round % 2 == 0 ? std::array<size_t, 2>{0, 1} : std::array<size_t, 2>{1, 0};
    for (size_t b : order) {
      RunBatch(*daemons[b], kSequentialPerRound, 1, figures[b].sequential, figures[b].busy_seconds);
    }
    for (size_t b : order) {
      RunBatch(*daemons[b], kConcurrentPerRound, kConcurrency, figures[b].concurrent, figures[b].busy_seconds);
    }
  }
  for (size_t b = 0; b < 2; ++b) {
    Figures& f = figures[b];
    f.rss_after_kib = daemons[b]->process->ResidentKiB();
    const DaemonProcess::Totals totals = daemons[b]->process->Stop();
    const double idle_seconds = std::max(0.0, totals.lifetime.count() - f.busy_seconds - Median(f.start_stop_seconds));
    const double idle_switches = Median(f.start_stop_switches) + f.idle_switches_per_second * idle_seconds;
    f.switches_per_report = (totals.context_switches - idle_switches) / kReports;
  }
}

void PrintRow(const std::string& what, double new_value, double old_value, std::optional<double> target) {
  const double ratio = old_value != 0 ? new_value / old_value : 0;
  std::string verdict;
  if (target) verdict = fmt::format("<= {:.2f} {}", *target, ratio <= *target ? "reached" : "NOT reached");
  fmt::print("  {:<44}{:>10.2f}{:>10.2f}{:>9.3f}   {}\n", what, new_value, old_value, ratio, verdict);
}

void PrintFigures(const std::string& setup, const std::array<Build, 2>& builds, const std::array<Figures, 2>& f) {
  auto cpu_ms = [](const Figures::Load& load) { return load.cpu_seconds * 1000 / load.reports; };
  fmt::print("\n{}\n", setup);
  fmt::print("  {:<44}{:>10}{:>10}{:>9}   {}\n", "", builds[0].name, builds[1].name, "new/old", "target");
  PrintRow("CPU per report, sequential (ms)", cpu_ms(f[0].sequential), cpu_ms(f[1].sequential), 0.55);
  PrintRow("CPU per report, 10 concurrent (ms)", cpu_ms(f[0].concurrent), cpu_ms(f[1].concurrent), 0.55);
  PrintRow("mean latency, sequential (ms)", Mean(f[0].sequential.latency_ms), Mean(f[1].sequential.latency_ms),
           std::nullopt);
  PrintRow("mean latency, 10 concurrent (ms)", Mean(f[0].concurrent.latency_ms), Mean(f[1].concurrent.latency_ms),
           0.7);
  PrintRow(fmt::format("start-up, exec to accepting (ms, median of {})", kStarts), Median(f[0].startup_ms),
           Median(f[1].startup_ms), 0.7);
  PrintRow("resident memory idle (MiB)", f[0].rss_idle_kib / 1024.0, f[1].rss_idle_kib / 1024.0, std::nullopt);
  PrintRow(fmt::format("resident memory after {} reports (MiB)", kReports), f[0].rss_after_kib / 1024.0,
           f[1].rss_after_kib / 1024.0, 0.85);
  PrintRow("context switches per report", f[0].switches_per_report, f[1].switches_per_report, std::nullopt);
  std::fflush(stdout);
}

void RunSetup(const std::string& setup, const YAML::Node& node, const std::array<Build, 2>& builds) {
  Configs configs(node);
  std::array<Figures, 2> figures;
  MeasureStartups(builds, configs, figures);
  MeasureLoad(builds, configs, figures);
  PrintFigures(setup, builds, figures);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string baseline = argc > 1 ? argv[1] : kDefaultBaseline;
  try {
    const std::array<Build, 2> builds{Build{"new", QNH_DAEMON_BINARY}, Build{baseline, BuildBaseline(baseline)}};
    fmt::print("full reports (7 components, all healthy): this build ({}) against {} built from git\n",
               QNH_BUILD_TYPE, baseline);
    fmt::print("{} reports per build and set-up: {} warm-up, {} rounds of {} sequential + {} at {} concurrent,\n"
               "alternating which build goes first; machine load average at start: {} ({} cores)\n",
               kReports, kWarmup, kRounds, kSequentialPerRound, kConcurrentPerRound, kConcurrency, LoadAverage(),
               std::thread::hardware_concurrency());

    qnh::e2e::StandinNode node;
    const YAML::Node standin = YAML::Load(node.ConfigYaml());
    RunSetup("set-up: stand-in node", standin, builds);

    qnh::testing::RealContainerd containerd;
    qnh::Result<std::unique_ptr<qnh::fakes::HTTPServer>> apiserver = qnh::fakes::HTTPServer::Start();
    if (!apiserver.ok()) Die(apiserver.error().text());
    apiserver.value()->Answer("/livez", 200, "ok");
    qnh::testing::RealHaproxy haproxy(apiserver.value()->address());
    YAML::Node real = YAML::Clone(standin);
    real["kubeapiserver"]["address"] = haproxy.address();
    real["containerd"]["socket_path"] = containerd.socket_path();
    RunSetup("set-up: real haproxy (TLS, in front of a plain HTTP API server) and real containerd, the rest from "
             "the stand-in node",
             real, builds);
    fmt::print("\nmachine load average at the end: {}\n", LoadAverage());
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}
