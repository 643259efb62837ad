// The daemon under load and faults, measured from outside: the daemon and
// the stand-in node run as separate processes, a controller asks for full
// reports (all seven components), and a kubelet-like prober, a process of
// its own, calls Check every 10 ms with a 1 s time-out.
//
//   load_harness burst [--daemon PATH] [--reports N] [--connections C]
//     N reports at once, spread over C connections, while the kubelet
//     hangs; then the kubelet recovers and every report resumes its probes
//     at once. Prints the daemon's threads, descriptors and resident memory,
//     Check's p50/p99 during the hang and during the recovery burst, and
//     whether every report completed with a healthy answer. Exits 1 when
//     one did not, or when the run passes its time bound.
//
//   load_harness hung [--daemon PATH] [--reports N] [--connections C] [--sources S] [--max-reports M]
//     N full reports at once over C connections from S loopback addresses
//     (127.0.0.2 on), 60 s deadlines, while the kubelet hangs for good
//     (http_timeout 1, check_attempts 1). Prints the daemon's peak threads,
//     descriptors and resident memory, Check's p50/p99 meanwhile, and the
//     answers: correct reports, refusals (RESOURCE_EXHAUSTED, UNAVAILABLE),
//     other failures, and wrong reports (any flag but the kubelet's false;
//     the target is 0). Exits 1 on a wrong report. --max-reports sets
//     server.max_concurrent_reports, to compare queue sizes.
//
//   load_harness soak MINUTES [--daemon PATH] [--clients K]
//     K clients asking for reports one after another for MINUTES; every
//     30 s the daemon's resident memory, threads and descriptors, and
//     Check's p99 over those 30 s.
//
// --daemon runs another build of the daemon (an earlier commit) against
// the same harness; bench/load/load-harness.sh runs both side by side.
//
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "measure.h"
#include "support/node_fixture.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace {

using namespace qnh::bench;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "load_harness: %s\n", why.c_str());
  std::exit(1);
}

quornodehealth::GetReportTask FullReportTask(const std::string& task_id) {
  quornodehealth::GetReportTask request;
  request.set_task_id(task_id);
  request.mutable_need_check_cilium()->set_agent(true);
  request.mutable_need_check_cilium()->set_operator_(true);
  request.mutable_need_check_cilium()->set_envoy(true);
  return request;
}

// Every component healthy, and the task identifier back.
bool Healthy(const quornodehealth::GetReportTask& request, const quornodehealth::GetReportResponse& response) {
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  return response.task_id() == request.task_id() && response.code() == 0 && systemd.kubelet_healthy() &&
         systemd.containerd_healthy() && systemd.haproxy_healthy() && systemd.quor_node_adm_healthy() &&
         cilium.agent() == healthcheck::SERVING && cilium.operator_() == healthcheck::SERVING &&
         cilium.envoy() == healthcheck::SERVING;
}

// `count` full reports spread over `connections` connections of their own.
qnh::e2e::ReportCalls StartBurst(const qnh::e2e::Daemon& daemon, int count, int connections) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < connections; ++c) channels.push_back(daemon.OwnConnection());
  std::vector<quornodehealth::GetReportTask> requests;
  for (int i = 0; i < count; ++i) requests.push_back(FullReportTask("burst-" + std::to_string(i)));
  return {channels, std::move(requests), 300s};
}

// Calls answered OK with every component healthy.
size_t HealthyCount(qnh::e2e::ReportCalls& calls) {
  return calls.Inspect([](const auto& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const auto& c) { return c.status.ok() && Healthy(c.request, c.response); });
  });
}

// The first answer that is not a healthy report, for the record.
std::string FirstFailure(qnh::e2e::ReportCalls& calls) {
  return calls.Inspect([](const auto& all) -> std::string {
    for (const auto& c : all) {
      if (!c.status.ok()) return c.status.error_message();
      if (!Healthy(c.request, c.response)) return c.response.ShortDebugString();
    }
    return "";
  });
}

struct Options {
  std::string mode;
  double minutes = 10;
  std::string daemon;  // empty: the daemon built with the harness
  int reports = 1000;
  int connections = 10;
  int clients = 10;
  int sources = 10;
  int max_reports = 0;  // 0: the daemon's default
};

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    Die("usage: load_harness burst|hung|soak [MINUTES] [--daemon PATH] [--reports N] [--connections C] "
        "[--sources S] [--max-reports M] [--clients K]");
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--daemon") o.daemon = value();
    else if (arg == "--reports") o.reports = std::stoi(value());
    else if (arg == "--connections") o.connections = std::stoi(value());
    else if (arg == "--clients") o.clients = std::stoi(value());
    else if (arg == "--sources") o.sources = std::stoi(value());
    else if (arg == "--max-reports") o.max_reports = std::stoi(value());
    else o.minutes = std::stod(arg);
  }
  return o;
}

// The kubelet hangs for the first attempt of every report; its second
// attempt, after the recovery, succeeds. The gRPC probes keep their usual
// deadlines.
const std::string kBurstConfig =
    "log:\n  use_stdout: false\n"
    "http_healthzcheck:\n  http_timeout: 8\n  dial_timeout: 5\n  check_attempts: 2\n  check_interval: 1\n"
    "grpc_healthzcheck:\n  grpc_dial_deadline: 5\n  grpc_deadline: 10\n";

int Burst(const Options& o) {
  qnh::e2e::StandinNode node;
  qnh::e2e::Daemon daemon(node, kBurstConfig, o.daemon);
  const pid_t pid = daemon.process().pid();
  const auto start = Clock::now();
  ProcessSampler process(pid, start);
  CheckProber checks(daemon.address(), start);

  std::this_thread::sleep_for(2s);
  const double idle_end = Seconds(start);
  node.Switch("kubelet", "hanging");
  qnh::e2e::ReportCalls burst = StartBurst(daemon, o.reports, o.connections);
  std::this_thread::sleep_for(6s);  // every report is now waiting on the kubelet
  const double hang_end = Seconds(start);
  node.Switch("kubelet", "healthy");
  const bool all_done = burst.WaitAll(120s);
  const double burst_end = Seconds(start);
  std::this_thread::sleep_for(12s);  // past the memory trimmer's interval
  const double after_end = Seconds(start);
  std::this_thread::sleep_for(28s);  // past the time an idle report thread is kept
  const double later_end = Seconds(start);

  std::printf("burst: %d full reports over %d connections; the kubelet hangs %.1f s, then recovers\n", o.reports,
              o.connections, hang_end - idle_end);
  PrintProcess("idle", Peak(process.Between(0, idle_end)));
  PrintProcess("peak while hung", Peak(process.Between(idle_end, hang_end)));
  PrintProcess("peak in recovery burst", Peak(process.Between(hang_end, burst_end)));
  PrintProcess("12 s after the burst", Peak(process.Between(after_end - 0.5, after_end)));
  PrintProcess("40 s after the burst", Peak(process.Between(later_end - 0.5, later_end)));
  PrintChecks("idle", checks.Between(0, idle_end));
  PrintChecks("hung", checks.Between(idle_end + 1, hang_end));
  PrintChecks("burst", checks.Between(hang_end, burst_end));
  std::printf("  recovery burst lasted %.1f s; reports completed %zu/%d, healthy %zu\n", burst_end - hang_end,
              burst.done(), o.reports, HealthyCount(burst));
  if (HealthyCount(burst) != burst.done()) std::printf("  first report not healthy: %s\n", FirstFailure(burst).c_str());
  if (!all_done) std::printf("  FAILED: not every report completed\n");
  return all_done ? 0 : 1;
}

// Only the kubelet is down, and the task identifier comes back.
bool KubeletAloneDown(const quornodehealth::GetReportTask& request, const quornodehealth::GetReportResponse& response) {
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  return response.task_id() == request.task_id() && response.code() == 0 && !systemd.kubelet_healthy() &&
         systemd.containerd_healthy() && systemd.haproxy_healthy() && systemd.quor_node_adm_healthy() &&
         cilium.agent() == healthcheck::SERVING && cilium.operator_() == healthcheck::SERVING &&
         cilium.envoy() == healthcheck::SERVING;
}

int Hung(const Options& o) {
  qnh::e2e::StandinNode node;
  std::string config = "log:\n  use_stdout: false\nhttp_healthzcheck:\n  http_timeout: 1\n  check_attempts: 1\n";
  if (o.max_reports > 0) config += fmt::format("server:\n  max_concurrent_reports: {}\n", o.max_reports);
  qnh::e2e::Daemon daemon(node, config, o.daemon);
  const auto start = Clock::now();
  ProcessSampler process(daemon.process().pid(), start);
  CheckProber checks(daemon.address(), start);
  std::this_thread::sleep_for(2s);
  const double idle_end = Seconds(start);
  node.Switch("kubelet", "hanging");

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < o.connections; ++c) {
    channels.push_back(qnh::e2e::ChannelFrom(fmt::format("127.0.0.{}", 2 + c % o.sources), daemon.address()));
  }
  std::vector<quornodehealth::GetReportTask> requests;
  for (int i = 0; i < o.reports; ++i) requests.push_back(FullReportTask("hung-" + std::to_string(i)));
  qnh::e2e::ReportCalls burst(channels, std::move(requests), 60s);
  const bool all_done = burst.WaitAll(120s);
  const double burst_end = Seconds(start);

  struct Tally {
    size_t correct = 0, exhausted = 0, unavailable = 0, other = 0, wrong = 0;
    std::string first_other, first_wrong;
  };
  const Tally tally = burst.Inspect([](const auto& all) {
    Tally t;
    for (const auto& c : all) {
      if (c.status.ok()) {
        if (KubeletAloneDown(c.request, c.response)) ++t.correct;
        else if (++t.wrong == 1) t.first_wrong = c.response.ShortDebugString();
      } else if (c.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        ++t.exhausted;
      } else if (c.status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        ++t.unavailable;
      } else if (++t.other == 1) {
        t.first_other = c.status.error_message();
      }
    }
    return t;
  });
  std::printf("hung: %d full reports at once over %d connections from %d addresses, the kubelet hung for good\n",
              o.reports, o.connections, o.sources);
  PrintProcess("idle", Peak(process.Between(0, idle_end)));
  PrintProcess("peak in the burst", Peak(process.Between(idle_end, burst_end)));
  PrintChecks("burst", checks.Between(idle_end + 0.5, burst_end));
  std::printf("  burst lasted %.1f s; correct %zu, RESOURCE_EXHAUSTED %zu, UNAVAILABLE %zu, other failures %zu, "
              "WRONG REPORTS %zu\n",
              burst_end - idle_end, tally.correct, tally.exhausted, tally.unavailable, tally.other, tally.wrong);
  if (tally.other > 0) std::printf("  first other failure: %s\n", tally.first_other.c_str());
  if (tally.wrong > 0) std::printf("  first wrong report: %s\n", tally.first_wrong.c_str());
  if (!all_done) std::printf("  FAILED: not every call ended\n");
  return all_done && tally.wrong == 0 ? 0 : 1;
}

int Soak(const Options& o) {
  qnh::e2e::StandinNode node;
  qnh::e2e::Daemon daemon(node, "log:\n  use_stdout: false\ngrpc_healthzcheck:\n  grpc_dial_deadline: 5\n  grpc_deadline: 10\n",
                          o.daemon);
  const pid_t pid = daemon.process().pid();
  const auto start = Clock::now();
  CheckProber checks(daemon.address(), start);

  std::atomic<bool> stop{false};
  std::atomic<long> reports{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = quornodehealth::QuorNodeHealth::NewStub(daemon.OwnConnection());
      for (long i = 0; !stop; ++i) {
        auto request = FullReportTask("soak-" + std::to_string(c) + "-" + std::to_string(i));
        quornodehealth::GetReportResponse response;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        grpc::Status status = stub->GetHealthReport(&context, request, &response);
        ++reports;
        if (!status.ok() || !Healthy(request, response)) ++failures;
      }
    });
  }
  std::printf("soak: %d clients asking for full reports one after another, %.1f minutes\n", o.clients, o.minutes);
  std::printf("  %6s %10s %8s %12s %9s %14s\n", "time", "reports", "threads", "descriptors", "RSS MB", "Check p99 ms");
  auto print = [&](double t) {
    ProcessSample s = SampleProcess(pid, t);
    std::vector<double> ms;
    for (const CheckSample& c : checks.Between(t - 30, t)) ms.push_back(c.ms);
    std::printf("  %5.0fs %10ld %8d %12d %9.1f %14.1f\n", t, reports.load(), s.threads, s.fds,
                static_cast<double>(s.rss_kib) / 1024, Percentile(ms, 0.99));
    std::fflush(stdout);
  };
  print(0);
  for (int i = 1; i <= static_cast<int>(o.minutes * 2); ++i) {
    std::this_thread::sleep_until(start + i * 30s);
    print(Seconds(start));
  }
  stop = true;
  for (auto& t : clients) t.join();
  std::printf("  reports %ld, failed %ld\n", reports.load(), failures.load());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == CheckProber::kCheckProberMode) ProbeChecks(argv[2]);
  const Options o = Parse(argc, argv);
  if (o.mode == "burst") return Burst(o);
  if (o.mode == "hung") return Hung(o);
  if (o.mode == "soak") return Soak(o);
  Die("unknown mode " + o.mode);
}
