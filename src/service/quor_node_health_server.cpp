#include "service/quor_node_health_server.h"

#include <chrono>
#include <utility>

#include "protocol/binding.h"
#include "service/call_metrics.h"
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

}  // namespace

bool ClientCancelled(const grpc::ServerContextBase& context) {
  // gRPC marks a call cancelled at its deadline too; only the client's own
  // cancellation counts here.
  return context.IsCancelled() && std::chrono::system_clock::now() < context.deadline();
}

QuorNodeHealthServer::QuorNodeHealthServer(log::Logger logger) : log_(std::move(logger)) {}

grpc::ServerUnaryReactor* QuorNodeHealthServer::Check(grpc::CallbackServerContext* context,
                                                      const grpc::health::v1::HealthCheckRequest*,
                                                      HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (grpc::Status refused = protocol::RefuseMalformedCall(*context); !refused.ok()) {
    CountRefusedCall(refused);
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
  CountRefusedCall(refused);
  if (refused.ok()) refused = protocol::DecodeRequest(*request, task);
  if (!refused.ok()) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(refused);
    return reactor;
  }
  // Looked at once, here: a cancellation while the probes run changes nothing.
  const bool cancelled = ClientCancelled(*context);
  return FinishOffEventThreads(context, [this, task = std::move(task), cancelled, response] {
    return protocol::EncodeResponse(report::AssembleHealthReport(log_, task, cancelled), *response);
  });
}

grpc::ServerUnaryReactor* QuorNodeHealthServer::FinishOffEventThreads(
    grpc::CallbackServerContext* context, std::function<grpc::Status()> work) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  off_thread_calls_.Run(reactor, std::move(work));
  return reactor;
}

std::unique_ptr<QuorNodeHealthServer> NewQuorNodeHealthServer(log::Logger logger) {
  return std::make_unique<QuorNodeHealthServer>(std::move(logger));
}

}  // namespace qnh::service
