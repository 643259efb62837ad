// The daemon against clients that hold connections instead of making
// calls, as processes on loopback: the attacker comes from 127.0.0.2 (and
// its neighbours), the controller from 127.0.0.1. Idle connections up to
// the limits, connections pinned by answers that can never be written, and
// churn from hundreds of addresses leave the controller correct reports
// and Check; handshakes that never finish are closed; a stop ends within a
// second whatever is open and nothing is in flight; a start and a stop
// under a pids limit end with the right status.
//
// The stress cases need the Release tree's speed: they are built only
// where QNH_STRESS_TESTS is defined (not in a Debug tree, which the ASan
// tree is, nor a cross-built one run under emulation) and skip elsewhere.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "service/connection_budget.h"
#include "service/grpc_library_log.h"
#include "service/server_limits.h"
#include "support/h2_attackers.h"
#include "support/h2_client.h"
#include "support/log_records.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/pids_cgroup.h"
#include "support/test_certificates.h"

namespace qnh::service {
namespace {

using qnh::testing::ShellCommand;
using qnh::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace h2 = qnh::testing::h2;
using Clock = std::chrono::steady_clock;

const std::string kProgram = QNH_PROGRAM;
constexpr auto kGenerous = seconds(20);  // bound on waits that should end at once
// Report rounds the daemon runs at once by default: part of the reserve.
constexpr int64_t kReports = 32;
#if defined(QNH_STRESS_TESTS)
constexpr bool kStressTests = true;
#else
constexpr bool kStressTests = false;
#endif
// Under attack, a report may take one report's time (measured before the
// attack) plus this: the attackers' own threads share the machine's cores
// with the daemon and the stand-in node (two on CI, which runs two tests at
// once), and on a loaded machine a report's dozens of wake-ups each wait
// their turn. A shut-out controller fails outright or waits for a new
// connection's back-off, seconds more.
constexpr auto kSlack = seconds(3);

// The descriptor limit the daemon raises its own to: the hard one it inherits.
rlim_t HardDescriptorLimit() {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  return nofile.rlim_max;
}

int Port(const e2e::Daemon& daemon) { return std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1)); }

// A shell script that starts the daemon after `setup` (shell lines).
std::string Wrapper(const TempDir& dir, const std::string& name, const std::string& setup) {
  const std::string path = dir.WriteFile(name, fmt::format("#!/bin/sh\n{}\nexec {} \"$@\"\n", setup, ShellCommand(kProgram)));
  ::chmod(path.c_str(), 0755);
  return path;
}

// Check on `channel`, answered SERVING within `within`.
bool CheckAnswers(const std::shared_ptr<grpc::Channel>& channel, milliseconds within) {
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + within);
  context.set_wait_for_ready(false);
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, grpc::health::v1::HealthCheckRequest(), &response);
  return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// Check from a fresh client on a connection of its own.
bool CheckAnswers(const e2e::Daemon& daemon, milliseconds within) { return CheckAnswers(daemon.OwnConnection(), within); }

std::shared_ptr<grpc::Channel> PlaintextChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A channel on a connection of its own to `address` over mutual TLS,
// trusting `ca` and presenting `client`.
std::shared_ptr<grpc::Channel> MutualTLSChannel(const std::string& address, const std::string& ca,
                                                const testing::CertificatePair& client) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(ca);
  options.pem_private_key = ReadFile(client.key);
  options.pem_cert_chain = ReadFile(client.cert);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

// A full report from the controller on `channel`: "" when every
// component is healthy, else what went wrong.
std::string ReportProblem(const std::shared_ptr<grpc::Channel>& channel) {
  quornodehealth::GetReportTask task;
  task.set_task_id("controller");
  task.mutable_need_check_cilium()->set_agent(true);
  task.mutable_need_check_cilium()->set_operator_(true);
  task.mutable_need_check_cilium()->set_envoy(true);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(60));
  const grpc::Status status = quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, task, &response);
  if (!status.ok()) return "status " + status.error_message();
  const auto& node = response.report().systemd_services();
  const auto& cilium = response.report().cilium_services();
  const bool healthy = response.task_id() == "controller" && node.kubelet_healthy() && node.containerd_healthy() &&
                       node.haproxy_healthy() && node.quor_node_adm_healthy() && cilium.agent() == healthcheck::SERVING &&
                       cilium.operator_() == healthcheck::SERVING && cilium.envoy() == healthcheck::SERVING;
  return healthy ? "" : response.ShortDebugString();
}

std::string ReportProblem(const e2e::Daemon& daemon) { return ReportProblem(daemon.OwnConnection()); }

// A report on `channel` that is healthy and takes at most `within`; else
// what went wrong.
std::string TimedReportProblem(const std::shared_ptr<grpc::Channel>& channel, Clock::duration within) {
  const auto start = Clock::now();
  std::string problem = ReportProblem(channel);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  if (problem.empty() && took > within) problem = fmt::format("took {} ms", took.count());
  return problem;
}

// The slowest of three reports on new connections, before any attack.
Clock::duration OneReport(const std::function<std::shared_ptr<grpc::Channel>()>& new_channel) {
  Clock::duration slowest{};
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(ReportProblem(new_channel()), "");
    slowest = std::max(slowest, Clock::now() - start);
  }
  return slowest;
}

using Connections = std::vector<std::unique_ptr<h2::Connection>>;

// Opens `count` connections from `source` that send the preface and
// SETTINGS, then nothing.
void OpenIdle(int port, const std::string& source, size_t count, Connections& into) {
  for (size_t i = 0; i < count; ++i) {
    into.push_back(std::make_unique<h2::Connection>(port, source, h2::ClientOpening()));
  }
}

// How many of `conns` the daemon still holds, once it has had time to act
// (accepting a backlog of hundreds of connections takes it a moment, and
// longer in a sanitizer build): polled until it is no more than
// `expected`, for at most kGenerous.
size_t StillOpen(Connections& conns, size_t expected) {
  const auto until = Clock::now() + kGenerous;
  size_t open = 0;
  do {
    std::this_thread::sleep_for(milliseconds(100));
    open = 0;
    for (auto& conn : conns) open += conn->AwaitClose(milliseconds(0)) ? 0 : 1;
  } while (open > expected && Clock::now() < until);
  return open;
}

// Idle connections up to the limits, from one attacking address and from
// many, with the descriptor limit raised from a soft 1,024 and with it
// fixed at 1,024: the daemon holds the share of one address and the total,
// evicts the idle ones for new clients, says so once, and the controller
// gets correct reports and Check within 1 s.
TEST(ConnectionLimitsTest, IdleConnectionsLeaveTheControllerItsReports) {
  struct Limit {
    rlim_t soft, hard;
  } limits[] = {{1024, 4096}, {1024, 1024}};
  e2e::StandinNode node;
  for (const Limit& limit : limits) {
    for (bool many : {false, true}) {
      SCOPED_TRACE(fmt::format("soft {} hard {}, {}", limit.soft, limit.hard, many ? "many addresses" : "one address"));
      TempDir dir;
      const std::string program =
          Wrapper(dir, "limited.sh", fmt::format("ulimit -S -n {} && ulimit -H -n {} || exit 99", limit.soft, limit.hard));
      const auto started = Clock::now();
      e2e::Daemon daemon(node, "", program);
      // The daemon raises its soft limit to the hard one first.
      const ConnectionLimits expected = DeriveConnectionLimits(limit.hard, kReports);
      Connections attacker;
      size_t sources = many ? expected.total / expected.per_peer + 2 : 1;
      for (size_t s = 0; s < sources; ++s) {
        OpenIdle(Port(daemon), fmt::format("127.0.{}.{}", 1 + s / 200, 2 + s % 200), expected.per_peer + 2, attacker);
      }
      const size_t held = many ? expected.total : expected.per_peer;
      EXPECT_EQ(StillOpen(attacker, held), held);

      EXPECT_TRUE(CheckAnswers(daemon, seconds(1))) << "Check did not answer within 1 s";
      EXPECT_EQ(ReportProblem(daemon), "");
      EXPECT_TRUE(daemon.WaitForRecord("GRPC-server connection limit reached", kGenerous));
      const size_t intervals = 1 + static_cast<size_t>((Clock::now() - started) / ConnectionBudget::kRecordInterval);
      EXPECT_LE(testing::WithMessage(daemon.Records(), "GRPC-server connection limit reached").size(), intervals)
          << "more than one record per interval";
    }
  }
}

// Connections that never finish their handshake are closed after the
// handshake bound; one that did stays open.
TEST(ConnectionLimitsTest, UnfinishedHandshakesAreClosed) {
  e2e::StandinNode node;
  e2e::Daemon daemon(node);
  struct Case {
    const char* name;
    std::string opening;
    bool closed;
  } cases[] = {
      {"plain TCP", "", true},
      {"half a preface", std::string(h2::kClientPreface.substr(0, 12)), true},
      {"a preface without SETTINGS", std::string(h2::kClientPreface), true},
      {"a preface and SETTINGS", h2::ClientOpening(), false},
  };
  Connections conns;
  for (const Case& c : cases) {
    // Not acknowledging, the client sends nothing while it waits.
    conns.push_back(std::make_unique<h2::Connection>(Port(daemon), "127.0.0.2", c.opening, false));
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto left = std::chrono::duration_cast<milliseconds>(start + kHandshakeBound + seconds(2) - Clock::now());
    EXPECT_EQ(conns[i]->AwaitClose(cases[i].closed ? left : milliseconds(0)), cases[i].closed);
    if (cases[i].closed) {
      EXPECT_GE(Clock::now() - start, kHandshakeBound - milliseconds(500));
    }
  }
}

// With nothing in flight, SIGTERM ends the daemon within 1 s, whatever
// connections are open: plain TCP, half a preface, a preface and SETTINGS
// and then silence (acknowledging or not), an idle gRPC client.
TEST(ConnectionLimitsTest, StopWithIdleConnectionsEndsWithinASecond) {
  e2e::StandinNode node;
  e2e::Daemon daemon(node);
  Connections conns;
  for (const std::string& opening : {std::string(), std::string(h2::kClientPreface.substr(0, 12)), h2::ClientOpening()}) {
    conns.push_back(std::make_unique<h2::Connection>(Port(daemon), "127.0.0.2", opening));
  }
  conns.push_back(std::make_unique<h2::Connection>(Port(daemon), "127.0.0.2", h2::ClientOpening(), false));
  ASSERT_TRUE(CheckAnswers(daemon, seconds(5)));
  auto idle_client = daemon.OwnConnection();
  ASSERT_TRUE(idle_client->WaitForConnected(std::chrono::system_clock::now() + kGenerous));

  const auto start = Clock::now();
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(kGenerous), 0);
  EXPECT_LT(Clock::now() - start, seconds(1));
}

// A connection with a call in flight (a report waiting on a hung kubelet)
// is neither evicted for newcomers nor closed by the stop before its call
// has its answer.
TEST(ConnectionLimitsTest, ConnectionsWithACallInFlightAreKept) {
  e2e::StandinNode node;
  e2e::Daemon daemon(node, "http_healthzcheck:\n  http_timeout: 5\n");
  const ConnectionLimits limits = DeriveConnectionLimits(HardDescriptorLimit(), kReports);
  node.Switch("kubelet", "hanging");
  Connections conns;
  conns.push_back(std::make_unique<h2::Connection>(Port(daemon), "127.0.0.2", h2::ClientOpening()));
  // A GetReportTask with task_id "t".
  ASSERT_TRUE(conns[0]->Send(h2::UnaryCall(1, "/quornodehealth.QuorNodeHealth/GetHealthReport", std::string("\x0a\x01t", 3))));
  ASSERT_TRUE(daemon.WaitForRecord("get node health report", kGenerous));
  for (size_t s = 0; conns.size() < limits.total + 5; ++s) {
    OpenIdle(Port(daemon), fmt::format("127.0.{}.{}", 1 + s / 200, 3 + s % 200),
             std::min(limits.per_peer, limits.total + 5 - conns.size()), conns);
  }
  EXPECT_FALSE(conns[0]->AwaitClose(milliseconds(500))) << "the connection with a call in flight was evicted";

  daemon.process().Signal(SIGTERM);
  EXPECT_FALSE(daemon.process().Wait(milliseconds(1000))) << "the stop did not wait for the call";
  const h2::Answer answer = conns[0]->AwaitAnswer(1, kGenerous);
  EXPECT_EQ(answer.trailers.count("grpc-status") ? answer.trailers.at("grpc-status") : "<none>", "0");
  EXPECT_EQ(daemon.process().Wait(kGenerous), 0);
}

// The budget pinned by Checks whose answers can never be written (every
// stream's window at 0), from 8 addresses, each at its share: through the
// report port, and through the plaintext health port while the report port
// speaks mutual TLS. The controller's reports, on its kept channel and on
// new connections, come back healthy within one report's time plus the
// slack, and Check answers (on the health port when there is one), while
// the attacker opens a new pinned connection for each one closed.
TEST(ConnectionLimitsTest, PinnedBudgetLeavesTheControllerItsReports) {
  if (!kStressTests) GTEST_SKIP() << "a stress case: Release tree only";
  e2e::StandinNode node;
  testing::TestCertificates certs;
  const std::vector<std::string> attackers = testing::h2::LoopbackSources(2, 8);
  const ConnectionLimits all = DeriveConnectionLimits(HardDescriptorLimit(), kReports);
  for (bool health_port : {false, true}) {
    SCOPED_TRACE(health_port ? "through the health port, the report port on mutual TLS" : "through the report port");
    const int health = testing::FreeLoopbackPort();
    const std::string extra =
        health_port ? fmt::format("server:\n  health_port: {}\n  tls: {{cert_file: {}, key_file: {}, client_ca_file: "
                                  "{}, allowed_clients: [controller.example]}}\n",
                                  health, certs.server().cert, certs.server().key, certs.ca())
                    : "";
    e2e::Daemon daemon(node, extra);
    auto controller = [&] {
      return health_port ? MutualTLSChannel(daemon.address(), certs.ca(), certs.client()) : daemon.OwnConnection();
    };
    auto checker = [&] {
      return health_port ? PlaintextChannel(fmt::format("127.0.0.1:{}", health)) : daemon.OwnConnection();
    };
    const Clock::duration within = OneReport(controller) + kSlack;
    std::shared_ptr<grpc::Channel> kept = controller();
    ASSERT_EQ(ReportProblem(kept), "");

    const ConnectionLimits share = SplitConnectionLimits(all, health_port, false)[static_cast<size_t>(
        health_port ? Share::kHealth : Share::kReport)];
    ASSERT_EQ(attackers.size() * share.per_peer, share.total) << "the attack does not fill the share";
    testing::h2::ZeroWindowPins pins(health_port ? health : Port(daemon), attackers, share.per_peer);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GE(pins.held() + 2, share.total) << "the attack did not pin the share";

    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(TimedReportProblem(kept, within), "") << "on the kept channel";
      EXPECT_EQ(TimedReportProblem(controller(), within), "") << "on a new connection";
      EXPECT_TRUE(CheckAnswers(checker(), seconds(1))) << "Check did not answer within 1 s";
    }
  }
}

// New connections from 245 addresses as fast as this machine opens them,
// each held until the budget evicts it: the controller's kept channel,
// idle between reports, is never the one evicted, and its reports come
// back healthy within one report's time plus the slack.
TEST(ConnectionLimitsTest, ChurnLeavesTheControllerItsReports) {
  if (!kStressTests) GTEST_SKIP() << "a stress case: Release tree only";
  if (testing::UnderEmulation()) {
    GTEST_SKIP() << "the churn must fill the connection budget faster than the daemon lets connections go, "
                    "and native clients against the emulated daemon, many times slower, cannot show its pace";
  }
  constexpr auto kChurn = seconds(6);
  e2e::StandinNode node;
  e2e::Daemon daemon(node);
  const Clock::duration within = OneReport([&] { return daemon.OwnConnection(); }) + kSlack;
  std::shared_ptr<grpc::Channel> kept = daemon.OwnConnection();
  ASSERT_EQ(ReportProblem(kept), "");

  testing::h2::ConnectionChurn churn(Port(daemon), testing::h2::LoopbackSources(258, 245), 2, 600);
  const auto end = Clock::now() + kChurn;
  int reports = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(300));  // idle between reports, as a controller's channel is
    EXPECT_EQ(TimedReportProblem(kept, within), "") << "report " << reports << " on the kept channel";
    ++reports;
  }
  EXPECT_EQ(TimedReportProblem(daemon.OwnConnection(), within), "") << "on a new connection";
  std::printf("churn: %.0f new connections a second from 245 addresses; %d reports on the kept channel\n",
              churn.Rate(), reports);
  EXPECT_TRUE(daemon.WaitForRecord("GRPC-server connection limit reached", kGenerous)) << "the total was never reached";
}

// A Check whose answer can never be written (the stream's window at 0)
// ends its connection once the answer has waited the stuck bound, and so
// does not hold the stop, which then ends with status 0 well before its
// forced end.
TEST(ConnectionLimitsTest, AStuckAnswerEndsItsConnectionAndDoesNotHoldTheStop) {
  e2e::StandinNode node;
  e2e::Daemon daemon(node);
  h2::Connection stuck(Port(daemon), "127.0.0.2", h2::ClientOpening(0));
  ASSERT_TRUE(stuck.Send(h2::UnaryCall(1, "/grpc.health.v1.Health/Check", "")));
  const auto sent = Clock::now();
  // The answer's headers come (they take no window): the call is in.
  const std::vector<h2::Frame> frames = stuck.AwaitQuiet(milliseconds(300), kGenerous);
  ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), [](const h2::Frame& f) {
    return f.type == h2::kHeaders && f.stream == 1;
  })) << "no answer was handed over";
  daemon.process().Signal(SIGTERM);
  EXPECT_FALSE(stuck.AwaitClose(ConnectionBudget::kStuckAfter - seconds(1))) << "closed before the stuck bound";
  EXPECT_TRUE(stuck.AwaitClose(seconds(3))) << "still open past the stuck bound";
  EXPECT_EQ(daemon.process().Wait(seconds(5)), 0);
  EXPECT_LT(Clock::now() - sent, ConnectionBudget::kStuckAfter + seconds(5));
}

// Under a pids limit too low for the daemon's threads, the start fails
// with status 1 and says why; it never aborts. With the metrics endpoint
// on and no thread to spare at all, its own thread is the first refused.
TEST(ConnectionLimitsTest, StartWithoutThreadsFailsWithAMessage) {
  struct Case {
    int pids;
    std::string extra;
    const char* error;
  } cases[] = {
      {8, "", "start thread: Resource temporarily unavailable"},
      {1, fmt::format("metrics:\n  address: 127.0.0.1:{}\n", testing::FreeLoopbackPort()),
       "error starting metrics endpoint: start thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("pids.max {}{}", c.pids, c.extra.empty() ? "" : ", metrics on"));
    // Under emulation, qemu-user's own thread starts before the program's first.
    testing::PidsCgroup cgroup(c.pids + (testing::UnderEmulation() ? 1 : 0));
    TempDir dir;
    const std::string program = Wrapper(dir, "pids.sh", fmt::format("echo $$ > {} || exit 99", cgroup.procs()));
    const std::string config = dir.WriteFile(
        "c.yaml", "log:\n  use_stdout: true\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n" + c.extra);
    testing::ProgramResult r = testing::RunProgram({program, "--config", config});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error starting quor-node-health app"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out << r.err;
  }
}

// A burst of reports against a hung kubelet runs into a pids limit; SIGTERM
// then ends the daemon with status 0 within the 30 s stop bound.
TEST(ConnectionLimitsTest, StopAfterABurstUnderAPidsLimit) {
  testing::PidsCgroup cgroup(40);
  TempDir dir;
  const std::string program = Wrapper(dir, "pids.sh", fmt::format("echo $$ > {} || exit 99", cgroup.procs()));
  e2e::StandinNode node;
  const std::string metrics = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  e2e::Daemon daemon(node, "http_healthzcheck:\n  http_timeout: 1\n  check_attempts: 1\n" + e2e::MetricsAt(metrics),
                     program);
  node.Switch("kubelet", "hanging");
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int c = 0; c < 4; ++c) channels.push_back(daemon.OwnConnection());
  std::vector<quornodehealth::GetReportTask> tasks(200);
  e2e::ReportCalls burst(channels, tasks, seconds(60));
  ASSERT_TRUE(e2e::WaitUntilAllReached(burst, tasks.size(), metrics, seconds(20)))
      << "of 200 calls " << burst.done() << " have ended and " << e2e::CallsInQueue(metrics) << " are queued";

  const auto start = Clock::now();
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(seconds(35)), 0) << daemon.process().Stderr();
  EXPECT_LT(Clock::now() - start, seconds(30));
  burst.WaitAll(seconds(10));
}

}  // namespace
}  // namespace qnh::service
