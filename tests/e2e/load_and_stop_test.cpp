// The daemon under slow components: other calls keep being answered, a
// burst from one address is bounded and leaves the controller its turn, and
// a stop on a signal waits for reports in progress, by force after 30 seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace qnh::e2e {
namespace {

using namespace std::chrono_literals;

// `count` report calls on one channel, started at once.
std::vector<quornodehealth::GetReportTask> Tasks(int count) {
  std::vector<quornodehealth::GetReportTask> tasks(count);
  for (int i = 0; i < count; ++i) tasks[i].set_task_id("load-" + std::to_string(i));
  return tasks;
}

// Polls `reached` every 10 ms until it holds or `timeout` passes.
bool PollUntil(const std::function<bool()>& reached, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

grpc::Status Check(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (status.ok() && response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "not SERVING");
  }
  return status;
}

TEST(LoadTest, CheckAnswersWhileReportsWaitAndEveryReportCompletes) {
  StandinNode node;
  node.Switch("kubelet", "hanging");
  const std::string metrics = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  Daemon daemon(node, "log:\n  debug: false\nhttp_healthzcheck:\n  http_timeout: 3\n  check_attempts: 2\n" +
                          MetricsAt(metrics));
  // The daemon takes 100 of them at once, the most one connection carries
  // (as many run as one address may, the rest wait in its queue); the other
  // 100 wait in the client.
  ReportCalls reports({daemon.Channel()}, Tasks(200), 120s);
  // Until every report the daemon holds is waiting on the kubelet or for its turn.
  ASSERT_TRUE(PollUntil([&] { return CallsInQueue(metrics) == 100; }, 20s))
      << "the daemon holds " << CallsInQueue(metrics) << " report calls, not 100";
  auto start = std::chrono::steady_clock::now();
  // A kubelet's prober comes on a connection of its own.
  grpc::Status check = Check(daemon.OwnConnection(), 100ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(check.ok()) << check.error_message() << " after " << took.count() << " ms";
  std::printf("Check beside 200 waiting reports: %lld ms\n", static_cast<long long>(took.count()));

  node.Switch("kubelet", "healthy");  // the second attempt of every report succeeds
  ASSERT_TRUE(reports.WaitAll(60s));
  for (const auto& call : reports.calls()) {
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_EQ(call.response.task_id(), call.request.task_id());
    EXPECT_TRUE(call.response.report().systemd_services().kubelet_healthy());
  }
}

// The daemon's threads now, from /proc.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// 1,000 reports at once from one address (127.0.0.2) against a hung
// kubelet: each is a correct report or RESOURCE_EXHAUSTED within its
// deadline, the daemon's threads stay within the 32 report threads, the
// watch thread and what gRPC itself starts under load (8), Check keeps
// answering, and the controller's report from 127.0.0.1 comes within one
// report's time (about 1 s here) plus 3 s.
TEST(LoadTest, ABurstFromOneAddressGivesNoWrongReportAndLeavesTheControllerItsTurn) {
  StandinNode node;
  node.Switch("kubelet", "hanging");
  const std::string metrics = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  Daemon daemon(node, "log:\n  debug: false\nhttp_healthzcheck:\n  http_timeout: 1\n  check_attempts: 1\n" +
                          MetricsAt(metrics));
  const pid_t pid = daemon.process().pid();
  const int idle_threads = Threads(pid);
  std::vector<std::shared_ptr<grpc::Channel>> attacker;
  for (int i = 0; i < 10; ++i) attacker.push_back(ChannelFrom("127.0.0.2", daemon.address()));
  const auto started = std::chrono::steady_clock::now();
  ReportCalls burst(attacker, Tasks(1000), 60s);
  ASSERT_TRUE(WaitUntilAllReached(burst, 1000, metrics, 20s))
      << "of 1000 calls " << burst.done() << " have ended and " << CallsInQueue(metrics) << " are queued";

  int most_threads = 0;
  std::vector<std::chrono::milliseconds> checks;
  const auto check_channel = daemon.OwnConnection();
  for (int i = 0; i < 100; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Check(check_channel, 1000ms).ok());
    checks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    most_threads = std::max(most_threads, Threads(pid));
    std::this_thread::sleep_for(20ms);
  }
  std::sort(checks.begin(), checks.end());
  EXPECT_LE(checks[98], 100ms) << "Check p99 during the burst";

  const auto asked = std::chrono::steady_clock::now();
  ReportCalls controller({daemon.OwnConnection()}, Tasks(1), 60s);
  ASSERT_TRUE(controller.WaitAll(30s));
  const auto controller_took = std::chrono::steady_clock::now() - asked;
  EXPECT_LE(controller_took, 1s + 3s);
  ASSERT_TRUE(controller.calls()[0].status.ok()) << controller.calls()[0].status.error_message();

  ASSERT_TRUE(burst.WaitAll(70s));
  EXPECT_LE(std::chrono::steady_clock::now() - started, 62s);
  most_threads = std::max(most_threads, Threads(pid));
  EXPECT_LE(most_threads, idle_threads + 32 + 1 + 8);
  int answered = 0, refused = 0;
  for (const auto& call : burst.calls()) {
    if (call.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    const auto& systemd = call.response.report().systemd_services();
    EXPECT_FALSE(systemd.kubelet_healthy());
    EXPECT_TRUE(systemd.containerd_healthy() && systemd.haproxy_healthy() && systemd.quor_node_adm_healthy())
        << call.response.ShortDebugString();
    ++answered;
  }
  std::printf("burst of 1000: %d answered, %d refused; threads %d (idle %d); Check p50 %lld ms, p99 %lld ms; "
              "controller %lld ms\n",
              answered, refused, most_threads, idle_threads, static_cast<long long>(checks[50].count()),
              static_cast<long long>(checks[98].count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(controller_took).count()));
}

TEST(StopTest, SignalWaitsForAReportInProgress) {
  StandinNode node;
  node.Switch("containerd", "hanging");
  Daemon daemon(node, "grpc_healthzcheck:\n  grpc_deadline: 4\n");
  ReportCalls report({daemon.Channel()}, Tasks(1), 120s);
  ASSERT_TRUE(daemon.WaitForRecord("get node health report", 10s)) << "the report never started";
  daemon.process().Signal(SIGTERM);

  ASSERT_TRUE(report.WaitAll(30s));
  const auto& call = report.calls()[0];
  ASSERT_TRUE(call.status.ok()) << call.status.error_message();
  EXPECT_FALSE(call.response.report().systemd_services().containerd_healthy());
  EXPECT_TRUE(call.response.report().systemd_services().kubelet_healthy());
  EXPECT_EQ(daemon.process().Wait(10s), 0);
  auto records = daemon.Records();
  ASSERT_EQ(WithMessage(records, "got a signal").size(), 1u);
  EXPECT_EQ(WithMessage(records, "got a signal")[0].Field("sig"), "terminated");
  EXPECT_EQ(WithMessage(records, "GRPC-server has been stopped").size(), 1u);
  EXPECT_TRUE(WithMessage(records, "force stop GRPC-server").empty());
}

// Takes 30 seconds: the bound of a graceful stop.
TEST(StopTest, ReportLongerThanTheBoundIsCutOff) {
  StandinNode node;
  node.Switch("containerd", "hanging");
  Daemon daemon(node, "grpc_healthzcheck:\n  grpc_deadline: 90\n");
  ReportCalls report({daemon.Channel()}, Tasks(1), 120s);
  ASSERT_TRUE(daemon.WaitForRecord("get node health report", 10s)) << "the report never started";
  auto signalled = std::chrono::steady_clock::now();
  daemon.process().Signal(SIGTERM);
  std::this_thread::sleep_for(2s);
  daemon.process().Signal(SIGINT);  // changes nothing

  std::optional<int> status = daemon.process().Wait(45s);
  auto stopped_after = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0);
  EXPECT_GE(stopped_after, 29s);
  EXPECT_LE(stopped_after, 40s);
  ASSERT_TRUE(report.WaitAll(10s));
  EXPECT_FALSE(report.calls()[0].status.ok());
  auto records = daemon.Records();
  EXPECT_EQ(WithMessage(records, "got a signal").size(), 1u);
  EXPECT_EQ(WithMessage(records, "force stop GRPC-server").size(), 1u);
  EXPECT_TRUE(WithMessage(records, "GRPC-server has been stopped").empty());
}

}  // namespace
}  // namespace qnh::e2e
