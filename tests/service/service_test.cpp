// The service object on a real loopback server: report rounds whose probes
// block, beside Check; the report queue's bounds, turns between peers,
// deadlines, cancellation and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "config/config.h"
#include "log/logger.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "service/grpc_library_log.h"
#include "log/testing.h"
#include "metrics/registry.h"
#include "probes/failure_reason.h"
#include "report/components.h"
#include "support/node_fixture.h"
#include "service/quor_node_health_server.h"

namespace qnh::service {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using std::chrono::milliseconds;

constexpr auto kGenerous = std::chrono::seconds(10);  // bound on waits that should end at once

std::chrono::system_clock::time_point In(milliseconds delay) { return std::chrono::system_clock::now() + delay; }

// A gRPC server on a loopback port that the system chooses.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<grpc::Service*> services) {
    SilenceGrpcLibraryLog();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* service : services) builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }
  ~LoopbackServer() { server_->Shutdown(In(milliseconds(0))); }

  grpc::Server& server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // A connection of its own from another loopback address: another peer.
  std::shared_ptr<grpc::Channel> From(const std::string& source_ip) const {
    return e2e::ChannelFrom(source_ip, address());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Report rounds whose first probe waits until it is let go, in the order
// the rounds started (or until the gate opens); every other probe answers
// at once, healthy.
class GatedProbes {
 public:
  report::ProbeRunner Runner() {
    return [this](const report::Component& component, const log::Logger&) -> Error {
      if (component.name == report::Components()[0].name) Enter();
      return {};
    };
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int most_inside() {
    std::lock_guard lock(mu_);
    return most_inside_;
  }
  // Lets the next `n` rounds, in the order they started, go on.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Rounds that start from now on pass; those waiting keep waiting.
  void PassNewRounds() {
    std::lock_guard lock(mu_);
    passing_ = true;
  }

 private:
  void Enter() {
    std::unique_lock lock(mu_);
    const int number = started_++;
    if (passing_) return;
    most_inside_ = std::max(most_inside_, ++inside_);
    changed_.notify_all();
    // Bounded: a failing test ends.
    changed_.wait_for(lock, kGenerous, [&] { return open_ || number < released_; });
    --inside_;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int inside_ = 0;
  int most_inside_ = 0;
  int released_ = 0;
  bool open_ = false;
  bool passing_ = false;
};

// `n` report calls started on `channel`, with task ids "<name>-<i>";
// `deadline` zero: the calls have none.
e2e::ReportCalls StartReports(const std::shared_ptr<grpc::Channel>& channel, int n,
                              milliseconds deadline = milliseconds(60000), const std::string& name = "task") {
  std::vector<quornodehealth::GetReportTask> requests(n);
  for (int i = 0; i < n; ++i) requests[i].set_task_id(name + "-" + std::to_string(i));
  return e2e::ReportCalls({channel}, std::move(requests), deadline);
}

// Each call answered OK with its own task id.
void ExpectAnswered(e2e::ReportCalls& calls) {
  for (size_t i = 0; i < calls.calls().size(); ++i) {
    const auto& call = calls.calls()[i];
    ASSERT_TRUE(calls.Answered(i, kGenerous)) << call.request.task_id();
    EXPECT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_EQ(call.response.task_id(), call.request.task_id());
  }
}

// The service object with report limits and gated probes, on a loopback server.
struct GatedService {
  explicit GatedService(ReportLimits limits, log::Logger logger = log::Logger(), metrics::Registry* figures = nullptr)
      : health(std::move(logger), limits, probes.Runner(), FailureText::kMutualTLSOnly, figures),
        server({health.HealthService(), health.NodeHealthService()}) {}
  ~GatedService() { probes.Open(); }

  GatedProbes probes;
  QuorNodeHealthServer health;
  LoopbackServer server;
};

ReportLimits Limits(int running, int per_peer, int waiting) {
  ReportLimits limits;
  limits.max_running = running;
  limits.max_per_peer = per_peer;
  limits.max_waiting = waiting;
  return limits;
}

TEST(ReportQueueTest, BlockedReportsLeaveCheckAnswering) {
  constexpr int kSlowCalls = 32;  // more than gRPC has event threads on any machine here
  GatedService service(Limits(kSlowCalls, kSlowCalls, 4));
  e2e::ReportCalls calls = StartReports(service.server.channel(), kSlowCalls);
  ASSERT_TRUE(service.probes.WaitStarted(kSlowCalls));

  grpc::ClientContext ctx;
  ctx.set_deadline(In(milliseconds(5000)));
  HealthCheckResponse response;
  grpc::Status status = Health::NewStub(service.server.channel())->Check(&ctx, HealthCheckRequest(), &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  service.probes.Open();
  ExpectAnswered(calls);
}

TEST(ReportQueueTest, GracefulShutdownWaitsForReportInProgress) {
  GatedService service(Limits(4, 4, 4));
  e2e::ReportCalls calls = StartReports(service.server.channel(), 1);
  ASSERT_TRUE(service.probes.WaitStarted(1));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service.server.server().Shutdown();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopped) << "the stop did not wait for the call in progress";

  service.probes.Open();
  ExpectAnswered(calls);
  stopper.join();
  EXPECT_TRUE(stopped);
}

// A report never waits behind a blocked one while a slot is free: with
// three rounds blocked and a fourth slot free, the next call runs at once.
TEST(ReportQueueTest, AFreeSlotIsNeverHeldBehindABlockedRound) {
  GatedService service(Limits(4, 4, 8));
  e2e::ReportCalls blocked = StartReports(service.server.channel(), 3, milliseconds(60000), "blocked");
  ASSERT_TRUE(service.probes.WaitStarted(3));
  service.probes.PassNewRounds();
  e2e::ReportCalls next = StartReports(service.server.channel(), 1, milliseconds(60000), "next");
  ASSERT_TRUE(next.Answered(0, milliseconds(3000))) << "the free slot waited behind the blocked rounds";
  EXPECT_TRUE(next.status(0).ok()) << next.status(0).error_message();
  service.probes.Open();
  ExpectAnswered(blocked);
}

// N run at a time and k for one peer; the rest wait without a thread and
// run as slots come free; threads stay within N plus the watch thread.
TEST(ReportQueueTest, RunsAtMostNAtOnceAndKForOnePeer) {
  GatedService service(Limits(4, 2, 16));
  e2e::ReportCalls first = StartReports(service.server.channel(), 6, milliseconds(60000), "first");
  e2e::ReportCalls second = StartReports(service.server.From("127.0.0.2"), 6, milliseconds(60000), "second");
  e2e::ReportCalls third = StartReports(service.server.From("127.0.0.3"), 6, milliseconds(60000), "third");
  ASSERT_TRUE(service.probes.WaitStarted(4));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(service.probes.started(), 4);
  EXPECT_LE(service.health.ReportThreads(), 4 + 1);

  service.probes.Open();
  ExpectAnswered(first);
  ExpectAnswered(second);
  ExpectAnswered(third);
  EXPECT_EQ(service.probes.started(), 18);
  EXPECT_EQ(service.probes.most_inside(), 4);
  EXPECT_LE(service.health.ReportThreads(), 4 + 1);
}

// One address with many waiting calls gets one turn like any other: the
// controller's call, coming later, runs when the first slot comes free.
TEST(ReportQueueTest, PeersTakeTurns) {
  GatedService service(Limits(2, 2, 16));
  ASSERT_TRUE(service.server.channel()->WaitForConnected(In(kGenerous)));  // the controller's call goes at once
  e2e::ReportCalls flood = StartReports(service.server.From("127.0.0.2"), 10, milliseconds(60000), "flood");
  ASSERT_TRUE(service.probes.WaitStarted(2));
  std::this_thread::sleep_for(milliseconds(300));  // the other eight are queued
  e2e::ReportCalls controller = StartReports(service.server.channel(), 1, milliseconds(60000), "controller");
  std::this_thread::sleep_for(milliseconds(300));
  // The two flood rounds end; the slots go to each address in turn: the
  // flood's next call and the controller's, not two more of the flood's.
  service.probes.Release(2);
  ASSERT_TRUE(service.probes.WaitStarted(4));
  service.probes.Release(2);
  ASSERT_TRUE(controller.Answered(0, milliseconds(3000))) << "the controller waited behind the flood";
  EXPECT_TRUE(controller.status(0).ok()) << controller.status(0).error_message();
  service.probes.Open();
  ExpectAnswered(flood);
}

TEST(ReportQueueTest, ACallCancelledWhileWaitingLeavesAtOnce) {
  GatedService service(Limits(1, 1, 1));
  e2e::ReportCalls running = StartReports(service.server.channel(), 1, milliseconds(60000), "running");
  ASSERT_TRUE(service.probes.WaitStarted(1));
  e2e::ReportCalls cancelled = StartReports(service.server.channel(), 1, milliseconds(60000), "cancelled");
  std::this_thread::sleep_for(milliseconds(200));
  cancelled.Cancel(0);
  std::this_thread::sleep_for(milliseconds(200));
  // Its place in the queue of one is free again.
  e2e::ReportCalls later = StartReports(service.server.channel(), 1, milliseconds(60000), "later");
  EXPECT_FALSE(later.Answered(0, milliseconds(300))) << later.status(0).error_message();
  service.probes.Open();
  ExpectAnswered(running);
  ExpectAnswered(later);
  EXPECT_EQ(service.probes.started(), 2) << "the cancelled call still ran";
}

// A waiting call ends with RESOURCE_EXHAUSTED before its deadline once the
// deadline leaves no room for a round; one without a deadline after the
// stated bound.
TEST(ReportQueueTest, TheWaitEndsWithinTheDeadline) {
  ReportLimits limits = Limits(1, 1, 8);
  limits.max_wait = milliseconds(5000);
  GatedService service(limits);
  e2e::ReportCalls running = StartReports(service.server.channel(), 1, milliseconds(60000), "running");
  ASSERT_TRUE(service.probes.WaitStarted(1));
  e2e::ReportCalls with_deadline = StartReports(service.server.channel(), 1, milliseconds(3000), "deadline");
  e2e::ReportCalls without = StartReports(service.server.channel(), 1, milliseconds(0), "none");

  for (e2e::ReportCalls* calls : {&with_deadline, &without}) {
    ASSERT_TRUE(calls->Answered(0, kGenerous));
    EXPECT_EQ(calls->status(0).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(calls->status(0).error_message(),
              "no report slot came free in time: 1 reports run at once, 1 for one peer address");
  }
  EXPECT_LT(with_deadline.took(0), milliseconds(3000));
  EXPECT_LT(without.took(0), milliseconds(5000));
  EXPECT_EQ(service.probes.started(), 1);
}

// A full queue makes the address with the most waiting calls give way,
// never another one; the refusals are counted in warn records, the first
// at once, then at most one per interval.
TEST(ReportQueueTest, AFullQueueRefusesTheHeaviestAddress) {
  metrics::Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  log::testing::CapturedLog log;
  ReportLimits limits = Limits(1, 1, 2);
  limits.record_interval = milliseconds(1000);
  GatedService service(limits, log.logger(), &registry);
  e2e::ReportCalls running = StartReports(service.server.channel(), 1, milliseconds(60000), "running");
  ASSERT_TRUE(service.probes.WaitStarted(1));
  e2e::ReportCalls flood = StartReports(service.server.channel(), 3, milliseconds(60000), "flood");
  std::this_thread::sleep_for(milliseconds(300));
  e2e::ReportCalls other = StartReports(service.server.From("127.0.0.2"), 1, milliseconds(60000), "other");
  std::this_thread::sleep_for(milliseconds(300));

  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    if (!flood.Answered(i, milliseconds(0))) continue;
    ++refused;
    EXPECT_EQ(flood.status(i).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(flood.status(i).error_message(), "the report queue is full: 2 calls wait already");
  }
  EXPECT_EQ(refused, 2);  // one when the queue was full, one to make room for the other address
  EXPECT_EQ(registry.queue_refusals[static_cast<size_t>(metrics::QueueRefusal::kQueueFull)].Value(), 2u);
  EXPECT_EQ(registry.queue_waiting.Value(), 2);
  EXPECT_EQ(registry.queue_running.Value(), 1);
  EXPECT_FALSE(other.Answered(0, milliseconds(0)));
  service.probes.Open();
  ASSERT_TRUE(other.Answered(0, kGenerous));
  EXPECT_TRUE(other.status(0).ok()) << other.status(0).error_message();

  const auto counted = [&] {
    int records = 0, full = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("GRPC-server refused report calls") == std::string::npos) continue;
      ++records;
      full += std::stoi(line.substr(line.find(R"("queue_full":)") + 13));
    }
    return std::make_pair(records, full);
  };
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (counted().second < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(counted().second, 2);
  EXPECT_LE(counted().first, 2);
  EXPECT_EQ(registry.queue_waiting.Value(), 0);
}

// Threads are reused while calls keep coming and end once idle: the pool
// grows to a burst and shrinks after it, down to the one ended thread that
// waits for the next call to join it; the others give back their stacks.
TEST(ReportQueueTest, ThreadsOfABurstAreReusedThenEnd) {
  constexpr int kBurst = 8;
  ReportLimits limits = Limits(kBurst, kBurst, 8);
  limits.idle_timeout = milliseconds(1500);
  GatedService service(limits);
  {
    e2e::ReportCalls burst = StartReports(service.server.channel(), kBurst);
    ASSERT_TRUE(service.probes.WaitStarted(kBurst));
    EXPECT_EQ(service.health.ReportThreads(), kBurst);
    service.probes.Open();
    ExpectAnswered(burst);
  }
  for (int i = 0; i < 3; ++i) {
    e2e::ReportCalls calls = StartReports(service.server.channel(), kBurst / 2);
    ExpectAnswered(calls);
    EXPECT_EQ(service.health.ReportThreads(), kBurst);
  }

  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (service.health.ReportThreads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_LE(service.health.ReportThreads(), 1);
}

TEST(ReportQueueTest, LimitsFromTheSettings) {
  config::ServerConfig server;
  server.MaxConcurrentReports = 32;
  server.MaxReportsPerPeer = 8;
  ReportLimits limits = ReportLimitsFrom(server);
  EXPECT_EQ(std::make_tuple(limits.max_running, limits.max_per_peer, limits.max_waiting), std::make_tuple(32, 8, 128));
  // The loader keeps the settings within their ranges before the queue sees them.
  ASSERT_FALSE(config::initFromString("server: {max_concurrent_reports: 1000000, max_reports_per_peer: 5000}"));
  limits = ReportLimitsFrom(config::Config->Server);
  EXPECT_EQ(std::make_tuple(limits.max_running, limits.max_per_peer), std::make_tuple(1024, 1024));
}

}  // namespace
}  // namespace qnh::service
