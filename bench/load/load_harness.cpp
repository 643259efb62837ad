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
//   load_harness pinned|pinned-health [--daemon PATH] [--reports N]
//     N (default 20) full reports of the controller (10 s deadline), in
//     turn on its kept channel and on a new connection, each followed by a
//     Check on a new connection (1 s), before and while 8 addresses hold 64 connections each (the
//     share of one address at the default settings), each with one Check
//     whose answer can never be written (every stream's window at 0), a new
//     one opened for each the daemon closes: through the report port, or
//     with pinned-health through the plaintext health port while the report
//     port speaks mutual TLS. Prints the controller's success rate and
//     latency, and Check's, before and under the attack.
//
//   load_harness churn [--daemon PATH] [--seconds S]
//     The controller's full reports on its kept channel, one every 300 ms,
//     before and for S seconds (default 20) while 2 threads open new
//     connections from 245 loopback addresses as fast as they can, each
//     held until the daemon closes it (or 600 newer ones of its thread are
//     open). Prints the rate the churn reached and the controller's
//     success rate and latency.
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
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "measure.h"
#include "support/h2_attackers.h"
#include "support/h2_client.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/test_certificates.h"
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
  int seconds = 20;
};

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    Die("usage: load_harness burst|hung|soak|pinned|pinned-health|churn [MINUTES] [--daemon PATH] [--reports N] "
        "[--connections C] [--sources S] [--max-reports M] [--clients K] [--seconds S]");
  }
  o.mode = argv[1];
  if (o.mode.starts_with("pinned")) o.reports = 20;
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
    else if (arg == "--seconds") o.seconds = std::stoi(value());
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

// Switches the kubelet through every way of failing and back, one phase
// every 20 s, until `stop`.
void FlapKubelet(qnh::e2e::StandinNode& node, const std::atomic<bool>& stop) {
  const char* modes[] = {"failing", "hanging", "refusing", "healthy"};
  for (int i = 0; !stop; ++i) {
    node.Switch("kubelet", modes[i % 4]);
    for (int t = 0; t < 200 && !stop; ++t) std::this_thread::sleep_for(100ms);
  }
  node.Switch("kubelet", "healthy");
}

// From 127.0.0.2..11: every 10 s, 200 connections that send the preface and
// SETTINGS and then nothing, held until the next round, until `stop`.
void HoldIdleConnections(int port, const std::atomic<bool>& stop) {
  namespace h2 = qnh::testing::h2;
  while (!stop) {
    std::vector<std::unique_ptr<h2::Connection>> conns;
    for (int i = 0; i < 200; ++i) {
      try {
        conns.push_back(std::make_unique<h2::Connection>(port, "127.0.0." + std::to_string(2 + i % 10),
                                                         h2::ClientOpening()));
      } catch (const std::runtime_error&) {
        // refused: the daemon's limits at work
      }
    }
    for (int t = 0; t < 100 && !stop; ++t) std::this_thread::sleep_for(100ms);
  }
}

// Every component but the kubelet healthy, and the task identifier back:
// what a report must say while only the kubelet flaps.
bool OthersHealthy(const quornodehealth::GetReportTask& request, const quornodehealth::GetReportResponse& response) {
  const auto& systemd = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  return response.task_id() == request.task_id() && response.code() == 0 && systemd.containerd_healthy() &&
         systemd.haproxy_healthy() && systemd.quor_node_adm_healthy() && cilium.agent() == healthcheck::SERVING &&
         cilium.operator_() == healthcheck::SERVING && cilium.envoy() == healthcheck::SERVING;
}

int Soak(const Options& o) {
  qnh::e2e::StandinNode node;
  qnh::e2e::Daemon daemon(node, "log:\n  use_stdout: false\ngrpc_healthzcheck:\n  grpc_dial_deadline: 5\n  grpc_deadline: 10\n",
                          o.daemon);
  const pid_t pid = daemon.process().pid();
  const auto start = Clock::now();
  CheckProber checks(daemon.address(), start);

  std::atomic<bool> stop{false};
  std::atomic<long> reports{0}, refused{0}, failures{0}, wrong{0};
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
        if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
        } else if (!status.ok()) {
          ++failures;
        } else if (!OthersHealthy(request, response)) {
          ++wrong;
        }
      }
    });
  }
  std::thread flapper(FlapKubelet, std::ref(node), std::cref(stop));
  std::thread attacker(HoldIdleConnections, std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1)),
                       std::cref(stop));
  std::printf("soak: %d clients asking for full reports one after another, the kubelet failing, hanging, refusing "
              "and healthy in turn (20 s each), 200 idle connections renewed every 10 s; %.1f minutes\n",
              o.clients, o.minutes);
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
  flapper.join();
  attacker.join();
  for (auto& t : clients) t.join();
  std::printf("  reports %ld: refused %ld, failed %ld, WRONG REPORTS %ld\n", reports.load(), refused.load(),
              failures.load(), wrong.load());
  return failures == 0 && wrong == 0 ? 0 : 1;
}

// Calls of one kind, as the controller saw them.
struct Tally {
  std::vector<double> ms;  // of the calls that succeeded
  int calls = 0;
  std::string first_failure;

  void Add(const std::string& problem, double took_ms) {
    ++calls;
    if (problem.empty()) {
      ms.push_back(took_ms);
    } else if (first_failure.empty()) {
      first_failure = problem;
    }
  }
  void Print(const char* what) const {
    std::printf("  %-40s %3zu/%-3d ok (%5.1f%%)  p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms\n", what, ms.size(), calls,
                calls > 0 ? 100.0 * static_cast<double>(ms.size()) / calls : 0.0, Percentile(ms, 0.5),
                Percentile(ms, 0.99), Percentile(ms, 1.0));
    if (!first_failure.empty()) std::printf("    first failure: %s\n", first_failure.c_str());
  }
};

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One full report on `channel` within 10 s, every component healthy.
void ControllerReport(const std::shared_ptr<grpc::Channel>& channel, Tally& tally) {
  const auto request = FullReportTask("controller");
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  const auto start = Clock::now();
  const grpc::Status status = quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, request, &response);
  const double ms = MillisecondsSince(start);
  tally.Add(!status.ok() ? fmt::format("{} ({})", status.error_message(), static_cast<int>(status.error_code()))
            : Healthy(request, response) ? ""
                                         : response.ShortDebugString(),
            ms);
}

// Check on `channel` within 1 s, as a kubelet's probe.
void KubeletCheck(const std::shared_ptr<grpc::Channel>& channel, Tally& tally) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 1s);
  grpc::health::v1::HealthCheckResponse response;
  const auto start = Clock::now();
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, grpc::health::v1::HealthCheckRequest(), &response);
  tally.Add(status.ok() ? "" : status.error_message(), MillisecondsSince(start));
}

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address,
                                          const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, credentials, args);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

int Pinned(const Options& o, bool through_health) {
  qnh::e2e::StandinNode node;
  qnh::testing::TestCertificates certs;
  const std::string health = "127.0.0.1:" + std::to_string(qnh::testing::FreeLoopbackPort());
  std::string config = "log:\n  use_stdout: false\n";
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (through_health) {
    config += fmt::format("server:\n  health_port: {}\n  tls: {{cert_file: {}, key_file: {}, client_ca_file: {}}}\n",
                          Port(health), certs.server().cert, certs.server().key, certs.ca());
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFile(certs.ca());
    tls.pem_private_key = ReadFile(certs.client().key);
    tls.pem_cert_chain = ReadFile(certs.client().cert);
    credentials = grpc::SslCredentials(tls);
  }
  qnh::e2e::Daemon daemon(node, config, o.daemon);
  const std::string attacked = through_health ? health : daemon.address();
  auto controller = [&] { return OwnChannel(daemon.address(), credentials); };
  auto checker = [&] { return OwnChannel(attacked, grpc::InsecureChannelCredentials()); };
  std::shared_ptr<grpc::Channel> kept = controller();
  // Each phase: the reports in turn on the kept channel and a new
  // connection, a Check on a new connection after each.
  auto phase = [&](Tally& reports, Tally& checks) {
    for (int i = 0; i < o.reports; ++i) {
      ControllerReport(i % 2 == 0 ? kept : controller(), reports);
      KubeletCheck(checker(), checks);
    }
  };
  Tally before_reports, before_checks, reports, checks;
  phase(before_reports, before_checks);
  size_t held = 0, opened = 0;
  {
    qnh::testing::h2::ZeroWindowPins pins(Port(attacked), qnh::testing::h2::LoopbackSources(2, 8), 64);
    std::this_thread::sleep_for(1s);
    held = pins.held();
    phase(reports, checks);
    opened = pins.opened();
  }
  std::printf("%s: 8 addresses x 64 connections, each a Check whose answer can never be written, through the %s\n",
              through_health ? "pinned-health" : "pinned",
              through_health ? "plaintext health port, the report port on mutual TLS" : "report port");
  std::printf("  the attack held %zu connections 1 s after it began and opened %zu in all\n", held, opened);
  before_reports.Print("controller's reports before");
  reports.Print("controller's reports under attack");
  before_checks.Print("Check on the attacked port before");
  checks.Print("Check on the attacked port under attack");
  std::fflush(stdout);
  return 0;
}

int Churn(const Options& o) {
  qnh::e2e::StandinNode node;
  qnh::e2e::Daemon daemon(node, "log:\n  use_stdout: false\n", o.daemon);
  std::shared_ptr<grpc::Channel> kept = daemon.OwnConnection();
  Tally before, during;
  for (int i = 0; i < 10; ++i) {
    ControllerReport(kept, before);
    std::this_thread::sleep_for(300ms);
  }
  double rate = 0;
  {
    qnh::testing::h2::ConnectionChurn churn(Port(daemon.address()), qnh::testing::h2::LoopbackSources(258, 245), 2,
                                            600);
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(300ms);  // idle between reports, as a controller's channel is
      ControllerReport(kept, during);
    }
    rate = churn.Rate();
  }
  std::printf("churn: new connections from 245 addresses at %.0f a second for %d s, each held until closed\n", rate,
              o.seconds);
  before.Print("controller's reports before");
  during.Print("controller's reports under churn");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == CheckProber::kCheckProberMode) ProbeChecks(argv[2]);
  const Options o = Parse(argc, argv);
  if (o.mode == "burst") return Burst(o);
  if (o.mode == "hung") return Hung(o);
  if (o.mode == "soak") return Soak(o);
  if (o.mode == "pinned") return Pinned(o, false);
  if (o.mode == "pinned-health") return Pinned(o, true);
  if (o.mode == "churn") return Churn(o);
  Die("unknown mode " + o.mode);
}
