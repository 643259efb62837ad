// Calls whose work blocks, run the way the service object runs them, beside
// quick ones on a real loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "log/logger.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "service/grpc_library_log.h"
#include "service/off_thread_calls.h"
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
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (grpc::Service* service : services) builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~LoopbackServer() { server_->Shutdown(In(milliseconds(0))); }

  grpc::Server& server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A node health service whose reports wait behind a gate, their work handed
// to OffThreadCalls the way a report's probes are.
class GatedReports final : public quornodehealth::QuorNodeHealth::CallbackService {
 public:
  explicit GatedReports(milliseconds idle_timeout = std::chrono::seconds(30)) : calls_(idle_timeout) {}

  grpc::ServerUnaryReactor* GetHealthReport(grpc::CallbackServerContext* context,
                                            const quornodehealth::GetReportTask* request,
                                            quornodehealth::GetReportResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    calls_.Run(reactor, [this, request, response] {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(lock, kGenerous, [this] { return open_; });  // bounded: a failing test ends
      response->set_task_id(request->task_id());
      return grpc::Status::OK;
    });
    return reactor;
  }

  // Opens the gate when a test ends early, so that no call waits on.
  struct OpenOnExit {
    GatedReports& reports;
    ~OpenOnExit() { reports.Open(); }
  };

  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kGenerous, [&] { return started_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Threads() const { return calls_.Threads(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
  OffThreadCalls calls_;  // last: waits for the work above to let go of the gate
};

// Report calls started on `channel`; the answers are kept as they arrive.
class ReportCalls {
 public:
  ReportCalls(const std::shared_ptr<grpc::Channel>& channel, int n)
      : stub_(quornodehealth::QuorNodeHealth::NewStub(channel)), calls_(n) {
    for (int i = 0; i < n; ++i) {
      Call& call = calls_[i];
      call.request.set_task_id("task-" + std::to_string(i));
      call.ctx.set_deadline(In(milliseconds(60000)));
      call.answered = call.done.get_future();
      stub_->async()->GetHealthReport(&call.ctx, &call.request, &call.response, [&call](grpc::Status s) {
        call.status = std::move(s);
        call.done.set_value();
      });
    }
  }
  ~ReportCalls() {
    for (Call& call : calls_) call.ctx.TryCancel();
    for (Call& call : calls_) call.answered.wait();
  }

  // Each call answered OK with its own task id.
  void ExpectAnswered() {
    for (Call& call : calls_) {
      ASSERT_EQ(call.answered.wait_for(kGenerous), std::future_status::ready) << call.request.task_id();
      EXPECT_TRUE(call.status.ok()) << call.status.error_message();
      EXPECT_EQ(call.response.task_id(), call.request.task_id());
    }
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    quornodehealth::GetReportTask request;
    quornodehealth::GetReportResponse response;
    grpc::Status status;
    std::promise<void> done;
    std::future<void> answered;
  };
  std::unique_ptr<quornodehealth::QuorNodeHealth::Stub> stub_;
  std::vector<Call> calls_;
};

TEST(OffThreadCallsTest, BlockedReportsLeaveCheckAnswering) {
  // More blocked calls than gRPC has event threads on any machine here.
  constexpr int kSlowCalls = 32;
  QuorNodeHealthServer health{log::Logger()};
  GatedReports reports;
  LoopbackServer server({health.HealthService(), &reports});
  ReportCalls calls(server.channel(), kSlowCalls);
  GatedReports::OpenOnExit open_on_exit{reports};
  ASSERT_TRUE(reports.WaitStarted(kSlowCalls));

  grpc::ClientContext ctx;
  ctx.set_deadline(In(milliseconds(5000)));
  HealthCheckResponse response;
  grpc::Status status = Health::NewStub(server.channel())->Check(&ctx, HealthCheckRequest(), &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  reports.Open();
  calls.ExpectAnswered();
}

TEST(OffThreadCallsTest, GracefulShutdownWaitsForReportInProgress) {
  GatedReports reports;
  LoopbackServer server({&reports});
  ReportCalls calls(server.channel(), 1);
  GatedReports::OpenOnExit open_on_exit{reports};
  ASSERT_TRUE(reports.WaitStarted(1));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.server().Shutdown();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopped) << "the stop did not wait for the call in progress";

  reports.Open();
  calls.ExpectAnswered();
  stopper.join();
  EXPECT_TRUE(stopped);
}

// Threads are reused while calls keep coming and end once idle: the pool
// grows to a burst and shrinks after it, down to the one ended thread that
// waits for the next call to join it; the others give back their stacks.
TEST(OffThreadCallsTest, ThreadsOfABurstAreReusedThenEnd) {
  constexpr int kBurst = 8;
  constexpr milliseconds kIdleTimeout(1500);
  GatedReports reports(kIdleTimeout);
  LoopbackServer server({&reports});
  {
    ReportCalls burst(server.channel(), kBurst);
    GatedReports::OpenOnExit open_on_exit{reports};
    ASSERT_TRUE(reports.WaitStarted(kBurst));
    EXPECT_EQ(reports.Threads(), kBurst);
    reports.Open();
    burst.ExpectAnswered();
  }
  for (int i = 0; i < 3; ++i) {
    ReportCalls(server.channel(), kBurst / 2).ExpectAnswered();
    EXPECT_EQ(reports.Threads(), kBurst);
  }

  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (reports.Threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_LE(reports.Threads(), 1);
}

}  // namespace
}  // namespace qnh::service
