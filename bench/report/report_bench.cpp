// What a full health report costs: this build's daemon against the daemon of
// an earlier commit (bf4f54c unless another is named), which this program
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
// Per build it prints: CPU per report (utime + stime from /proc, over all
// rounds: the clock ticks at 10 ms, too coarse for one round) sequential
// and at 10 concurrent; latency sequential and at 10 concurrent (median of
// the rounds' means); start-up, from exec to a port that accepts (median
// of 15); resident memory idle and after 1,000 reports; context switches
// per report (all threads, from wait4, less what the same build does
// idle); then new ÷ old and the targets.
//
// Beside them, in the same rounds, the floor (floor_report.h) on this
// thread (its CPU from the thread's own clock), and, measured apart before
// the set-ups, the server side of a report (report_server: the daemon's
// service object with probes that succeed after a wait and at once,
// against a bare gRPC exchange of the same messages). The daemon's seven
// exchanges are its CPU per sequential report less that server side (the
// one with the wait), set against the floor.
// Last, system calls per report of both builds (syscalls.sh).
//
//   report_bench [baseline commit]
#include <sys/wait.h>
#include <time.h>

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

#include "baseline_build.h"
#include "daemon_process.h"
#include "floor_report.h"
#include "fakes/http_server.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/real_components.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stub = quornodehealth::QuorNodeHealth::Stub;
using qnh::bench::DaemonProcess;
using qnh::bench::LoadAverage;

constexpr const char* kDefaultBaseline = "bf4f54c";
constexpr int kStarts = 15;
constexpr int kRounds = 5;
constexpr int kWarmup = 10;
constexpr int kSequentialPerRound = 38;
constexpr int kConcurrentPerRound = 160;
constexpr int kConcurrency = 10;
constexpr int kReports = kWarmup + kRounds * (kSequentialPerRound + kConcurrentPerRound);
static_assert(kReports == 1000, "memory is read after 1,000 reports");
constexpr auto kIdleReference = std::chrono::seconds(3);
constexpr int kServerSideCalls = 300;  // per server and round
// Long enough for gRPC's threads to go to sleep while a round runs, short
// enough for enough calls to measure against the 10 ms ticks of /proc.
constexpr int kStubRoundMs = 3;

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
    std::vector<double> round_latency_ms;  // each round's mean
    double CPUms() const { return reports ? cpu_seconds * 1000 / reports : 0; }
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

// A daemon (or a report_server) on a port of its own, with a client channel to it.
struct Running {
  int port;
  std::unique_ptr<DaemonProcess> process;
  std::unique_ptr<Stub> stub;

  Running(int port, std::unique_ptr<DaemonProcess> started) : port(port), process(std::move(started)) {
    stub = quornodehealth::QuorNodeHealth::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
  }
};

std::unique_ptr<Running> StartBuild(const Build& build, Configs& configs) {
  const int port = qnh::testing::FreeLoopbackPort();
  return std::make_unique<Running>(port, std::make_unique<DaemonProcess>(build.binary, configs.Write(port), port));
}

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
  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  load.round_latency_ms.push_back(Mean(all));
}

double ThreadCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `count` floor reports on this thread.
void RunFloor(const qnh::bench::FloorReport& floor, int count, Figures::Load& load) {
  std::vector<double> latencies;
  const double cpu_before = ThreadCPUSeconds();
  for (int i = 0; i < count; ++i) {
    const auto sent = Clock::now();
    if (!floor.Run()) Die("a floor exchange failed");
    latencies.push_back(Seconds(Clock::now() - sent) * 1000);
  }
  load.cpu_seconds += ThreadCPUSeconds() - cpu_before;
  load.reports += count;
  load.round_latency_ms.push_back(Mean(latencies));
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

void MeasureLoad(const std::array<Build, 2>& builds, Configs& configs, const qnh::bench::FloorReport& floor,
                 std::array<Figures, 2>& figures, Figures::Load& floor_load) {
  std::array<std::unique_ptr<Running>, 2> daemons;
  for (size_t b = 0; b < 2; ++b) daemons[b] = StartBuild(builds[b], configs);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (size_t b = 0; b < 2; ++b) figures[b].rss_idle_kib = daemons[b]->process->ResidentKiB();

  for (size_t b = 0; b < 2; ++b) {
    for (int i = 0; i < kWarmup; ++i) Report(*daemons[b]->stub);
  }
  for (int i = 0; i < kWarmup; ++i) floor.Run();
  for (int round = 0; round < kRounds; ++round) {
    const std::array<size_t, 2> order = round % 2 == 0 ? std::array<size_t, 2>{0, 1} : std::array<size_t, 2>{1, 0};
    if (round % 2 == 1) RunFloor(floor, kSequentialPerRound, floor_load);
    for (size_t b : order) {
      RunBatch(*daemons[b], kSequentialPerRound, 1, figures[b].sequential, figures[b].busy_seconds);
    }
    if (round % 2 == 0) RunFloor(floor, kSequentialPerRound, floor_load);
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

// The server side of a report (report_server.cpp), in calls in sequence:
// CPU per call of the stub with probes that take a while (gRPC's threads
// sleep meanwhile, as in a real report), with probes that answer at once,
// and of the bare server; rounds
// alternate between them.
struct ServerSide {
  double stub_ms = 0;  // the figure of the target, and what a report less it leaves to the exchanges
  double instant_ms = 0;
  double bare_ms = 0;
};

ServerSide MeasureServerSide() {
  const std::array<std::string, 3> modes = {
      fmt::format("mode: stub\nprobe_wait_ms: {}\n", kStubRoundMs), "mode: stub\n", "mode: bare\n"};
  qnh::testing::TempDir dir;
  std::array<Figures::Load, 3> loads;
  std::array<std::unique_ptr<Running>, 3> servers;
  double busy = 0;
  for (size_t m = 0; m < modes.size(); ++m) {
    const int port = qnh::testing::FreeLoopbackPort();
    const std::string config =
        dir.WriteFile(fmt::format("server-{}.yaml", m), fmt::format("{}port: {}\n", modes[m], port));
    servers[m] = std::make_unique<Running>(port, std::make_unique<DaemonProcess>(QNH_REPORT_SERVER, config, port));
    for (int i = 0; i < kWarmup; ++i) Report(*servers[m]->stub);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < modes.size(); ++k) {
      const size_t m = (k + round) % modes.size();
      RunBatch(*servers[m], kServerSideCalls, 1, loads[m], busy);
    }
  }
  return {loads[0].CPUms(), loads[1].CPUms(), loads[2].CPUms()};
}

void PrintFigures(const std::string& setup, const std::array<Build, 2>& builds, const std::array<Figures, 2>& f,
                  const Figures::Load& floor, const ServerSide& server) {
  fmt::print("\n{}\n", setup);
  fmt::print("  {:<44}{:>10}{:>10}{:>9}   {}\n", "", builds[0].name, builds[1].name, "new/old", "target");
  PrintRow("CPU per report, sequential (ms)", f[0].sequential.CPUms(), f[1].sequential.CPUms(), std::nullopt);
  PrintRow("CPU per report, 10 concurrent (ms)", f[0].concurrent.CPUms(), f[1].concurrent.CPUms(), std::nullopt);
  PrintRow("latency, sequential (ms)", Median(f[0].sequential.round_latency_ms),
           Median(f[1].sequential.round_latency_ms), 0.8);
  PrintRow("latency, 10 concurrent (ms)", Median(f[0].concurrent.round_latency_ms),
           Median(f[1].concurrent.round_latency_ms), 0.8);
  PrintRow(fmt::format("start-up, exec to accepting (ms, median of {})", kStarts), Median(f[0].startup_ms),
           Median(f[1].startup_ms), 0.8);
  PrintRow("resident memory idle (MiB)", f[0].rss_idle_kib / 1024.0, f[1].rss_idle_kib / 1024.0, std::nullopt);
  PrintRow(fmt::format("resident memory after {} reports (MiB)", kReports), f[0].rss_after_kib / 1024.0,
           f[1].rss_after_kib / 1024.0, std::nullopt);
  PrintRow("context switches per report", f[0].switches_per_report, f[1].switches_per_report, std::nullopt);
  const double exchanges = f[0].sequential.CPUms() - server.stub_ms;
  fmt::print("  against the floor (one thread, the same seven exchanges):\n");
  fmt::print("  {:<44}{:>10}{:>10}{:>10}  {}\n", "", "new", "floor", "new/floor", "target");
  PrintRow("CPU of the seven exchanges (ms)", exchanges, floor.CPUms(), 1.15);
  PrintRow("latency, sequential (ms)", Median(f[0].sequential.round_latency_ms), Median(floor.round_latency_ms),
           std::nullopt);
  std::fflush(stdout);
}

void RunSetup(const std::string& setup, const YAML::Node& node, const std::array<Build, 2>& builds,
              const ServerSide& server) {
  Configs configs(node);
  const qnh::bench::FloorReport floor(node);
  std::array<Figures, 2> figures;
  Figures::Load floor_load;
  MeasureStartups(builds, configs, figures);
  MeasureLoad(builds, configs, floor, figures, floor_load);
  PrintFigures(setup, builds, figures, floor_load, server);
}

void PrintServerSide(const ServerSide& server) {
  fmt::print("\nserver side of a report, {} rounds of {} calls in sequence, CPU per call (ms):\n", kRounds,
             kServerSideCalls);
  fmt::print("  the daemon's service, probes taking {} ms     {:>8.3f}   target <= 0.300 {}\n", kStubRoundMs,
             server.stub_ms, server.stub_ms <= 0.3 ? "reached" : "NOT reached");
  fmt::print("  the daemon's service, probes answering at once {:>8.3f}\n", server.instant_ms);
  fmt::print("  a bare gRPC exchange of the same messages      {:>8.3f}\n", server.bare_ms);
  std::fflush(stdout);
}

// System calls per report of both builds, by syscalls.sh (target: at most
// 100): with a new client connection per report, then on a kept channel.
void PrintSystemCalls(const std::array<Build, 2>& builds) {
  for (const std::string_view mode : {"", "--kept-channel"}) {
    fmt::print("\nsystem calls per report (strace -f -c over 200 reports in sequence, {}, median of 3 rounds; "
               "target <= 100):\n",
               mode.empty() ? "a new connection each" : "one kept channel");
    std::fflush(stdout);
    const std::string command = fmt::format("SYSCALLS_TOP=12 '{}' --reports 200 --rounds 3 {} '{}' '{}'",
                                            QNH_SYSCALLS_SCRIPT, mode, builds[0].binary, builds[1].binary);
    if (std::system(command.c_str()) != 0) Die("syscalls.sh failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string baseline = argc > 1 ? argv[1] : kDefaultBaseline;
  try {
    const std::optional<std::string> old = qnh::bench::BuildFromGit(baseline, QNH_BASELINE_DIR);
    if (!old) Die(fmt::format("building {} failed; see {}.log", baseline, QNH_BASELINE_DIR));
    const std::array<Build, 2> builds{Build{"new", QNH_DAEMON_BINARY}, Build{baseline, *old}};
    fmt::print("full reports (7 components, all healthy): this build ({}) against {} built from git\n",
               QNH_BUILD_TYPE, baseline);
    fmt::print("{} reports per build and set-up: {} warm-up, {} rounds of {} sequential + {} at {} concurrent,\n"
               "alternating which build goes first; machine load average at start: {} ({} cores)\n",
               kReports, kWarmup, kRounds, kSequentialPerRound, kConcurrentPerRound, kConcurrency, LoadAverage(),
               std::thread::hardware_concurrency());

    const ServerSide server = MeasureServerSide();
    PrintServerSide(server);

    qnh::e2e::StandinNode node;
    const YAML::Node standin = YAML::Load(node.ConfigYaml());
    RunSetup("set-up: stand-in node", standin, builds, server);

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
             real, builds, server);
    PrintSystemCalls(builds);
    fmt::print("\nmachine load average at the end: {}\n", LoadAverage());
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}
