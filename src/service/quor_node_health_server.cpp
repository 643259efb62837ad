#include "service/quor_node_health_server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "config/config.h"
#include "protocol/binding.h"
#include "report/health_report.h"

namespace qnh::service {
namespace {

using grpc::health::v1::HealthCheckResponse;

// Ends a Watch call as soon as it starts.
class WatchRefusal final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchRefusal() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported")); }
  void OnDone() override { delete this; }
};

// A report call: it waits in the report queue, then its round runs on a
// report thread; a cancellation while it waits ends it at once.
class ReportReactor final : public grpc::ServerUnaryReactor, public ReportQueue::Call {
 public:
  ReportReactor(ReportQueue& queue, std::function<grpc::Status()> round)
      : queue_(queue), round_(std::move(round)) {}

  void Run() override { Finish(round_()); }
  void Refuse(const grpc::Status& status) override { Finish(status); }
  void OnCancel() override {
    if (queue_.Withdraw(this)) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  ReportQueue& queue_;
  const std::function<grpc::Status()> round_;
};

// The call's deadline on the steady clock the queue keeps; none (or one
// beyond a year) counts as a year.
ReportQueue::Clock::time_point SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  constexpr auto kYear = std::chrono::hours(24 * 365);
  const auto left = std::min<std::chrono::system_clock::duration>(deadline - std::chrono::system_clock::now(), kYear);
  return ReportQueue::Clock::now() + std::chrono::duration_cast<ReportQueue::Clock::duration>(left);
}

// The report encoded into `response`; a round that failed for the daemon's
// own reason is no report, and the call ends UNAVAILABLE with that reason.
grpc::Status Answer(const Result<quornodehealth::GetReportResponse>& report, grpc::ByteBuffer& response) {
  if (!report.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, report.error().text());
  return protocol::EncodeResponse(report.value(), response);
}

}  // namespace

bool ClientCancelled(const grpc::ServerContextBase& context) {
  // gRPC marks a call cancelled at its deadline too; only the client's own
  // cancellation counts here.
  return context.IsCancelled() && std::chrono::system_clock::now() < context.deadline();
}

QuorNodeHealthServer::QuorNodeHealthServer(log::Logger logger, ReportLimits limits, report::ProbeRunner probe)
    : log_(std::move(logger)), probe_(std::move(probe)), reports_(limits, log_) {}

grpc::ServerUnaryReactor* QuorNodeHealthServer::Check(grpc::CallbackServerContext* context,
                                                      const grpc::health::v1::HealthCheckRequest*,
                                                      HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (grpc::Status refused = protocol::RefuseMalformedCall(*context); !refused.ok()) {
    reactor->Finish(refused);
    return reactor;
  }
  response->set_status(ClientCancelled(*context) ? HealthCheckResponse::UNKNOWN
                                                 : HealthCheckResponse::SERVING);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* QuorNodeHealthServer::Watch(
    grpc::CallbackServerContext*, const grpc::health::v1::HealthCheckRequest*) {
  return new WatchRefusal();
}

grpc::ServerUnaryReactor* QuorNodeHealthServer::GetHealthReport(grpc::CallbackServerContext* context,
                                                                const grpc::ByteBuffer* request,
                                                                grpc::ByteBuffer* response) {
  quornodehealth::GetReportTask task;
  grpc::Status refused = protocol::RefuseMalformedCall(*context);
  if (refused.ok()) refused = protocol::DecodeRequest(*request, task);
  if (!refused.ok()) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(refused);
    return reactor;
  }
  // Looked at once, here: a cancellation while the probes run changes
  // nothing. A call given up already needs no probe, so no slot either.
  if (ClientCancelled(*context)) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(Answer(report::AssembleHealthReport(log_, task, true), *response));
    return reactor;
  }
  auto* reactor = new ReportReactor(reports_, [this, task = std::move(task), response] {
    return Answer(report::AssembleHealthReport(log_, task, false, probe_), *response);
  });
  reports_.Submit(reactor, PeerAddress(context->peer()), SteadyDeadline(context->deadline()));
  return reactor;
}

std::unique_ptr<QuorNodeHealthServer> NewQuorNodeHealthServer(log::Logger logger) {
  const ReportLimits limits = config::Config ? ReportLimitsFrom(config::Config->Server) : ReportLimits{};
  return std::make_unique<QuorNodeHealthServer>(std::move(logger), limits);
}

}  // namespace qnh::service
