/*
 * Runs a gRPC server that answers the standard health Check with a status read at each call, or
 * holds the call open. Start builds the server, registers either the health service or an
 * unimplemented other service, binds a UNIX socket and/or a loopback TCP port, and records the
 * targets clients should dial. Each Check first records the caller's peer under the mutex, and
 * CheckPeers copies that list out. The destructor shuts down with an immediate deadline, so held
 * calls are cancelled rather than awaited.
 */
#include "fakes/grpc_health_server.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace qnh::fakes {

namespace {

using grpc::health::v1::HealthCheckResponse;

// Maps an answer to its wire status. kUnknown and kNever both fall through to UNKNOWN, but kNever
// never reaches this point because Check returns a held call before calling it.
HealthCheckResponse::ServingStatus StatusOf(HealthAnswer answer) {
  switch (answer) {
    case HealthAnswer::kServing: return HealthCheckResponse::SERVING;
    case HealthAnswer::kNotServing: return HealthCheckResponse::NOT_SERVING;
    case HealthAnswer::kServiceUnknown: return HealthCheckResponse::SERVICE_UNKNOWN;
    case HealthAnswer::kUnknown:
    case HealthAnswer::kNever: break;
  }
  return HealthCheckResponse::UNKNOWN;
}

// A call left unanswered. The library cancels it when the client's deadline
// passes, the client goes away or the server stops; only then does it end.
class HungCall final : public grpc::ServerUnaryReactor {
 public:
  // Finish is still required after cancellation; only then does the library go on to call OnDone.
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  // Check allocates each HungCall with new and keeps no other owner, so the reactor frees itself
  // here.
  void OnDone() override { delete this; }
};

}  // namespace

class GrpcHealthServer::HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  explicit HealthService(GrpcHealthServer& owner) : owner_(owner) {}

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  HealthCheckResponse* response) override {
    {
      // The peer is logged before the answer is chosen, so held calls and NOT_FOUND replies are
      // recorded too.
      std::lock_guard lock(owner_.mu_);
      owner_.peers_.push_back(context->peer());
    }
    // Read once per call because SetAnswer may change answer_ from another thread; the local copy
    // keeps this call consistent.
    const HealthAnswer answer = owner_.answer_;
    if (answer == HealthAnswer::kNever) return new HungCall();

    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // Like a real daemon, only the server as a whole (empty name) is known.
    if (!request->service().empty()) {
      // A named service gets NOT_FOUND whatever the current answer, except kNever, which has
      // already been held above.
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
      return reactor;
    }
    response->set_status(StatusOf(answer));
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  GrpcHealthServer& owner_;
};

// The service keeps a reference to this object, so the object must stay at one address; Start
// creates it on the heap and hands it out in a unique_ptr.
GrpcHealthServer::GrpcHealthServer() : service_(std::make_unique<HealthService>(*this)) {}

Result<std::unique_ptr<GrpcHealthServer>> GrpcHealthServer::Start(const GrpcHealthServerOptions& options) {
  std::unique_ptr<GrpcHealthServer> fake(new GrpcHealthServer());
  fake->answer_ = options.answer;

  grpc::ServerBuilder builder;
  if (!options.unix_path.empty()) {
    builder.AddListeningPort("unix:" + options.unix_path, grpc::InsecureServerCredentials());
  }
  int port = 0;
  // Port 0 lets the system choose; the builder writes the chosen port into port when BuildAndStart
  // binds it.
  if (options.tcp) builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (options.health_service) {
    builder.RegisterService(fake->service_.get());
  } else {
    builder.RegisterService(&fake->other_service_);
  }

  fake->server_ = builder.BuildAndStart();
  // A port still at 0 means the TCP listener did not bind, even when a server object was returned.
  if (!fake->server_ || (options.tcp && port == 0)) {
    return Error::New(fmt::format("gRPC health server failed to listen (unix path {:?}, tcp {})",
                                  options.unix_path, options.tcp));
  }
  if (options.tcp) fake->tcp_address_ = fmt::format("127.0.0.1:{}", port);
  if (!options.unix_path.empty()) fake->unix_target_ = "unix://" + options.unix_path;
  return fake;
}

GrpcHealthServer::~GrpcHealthServer() {
  // An immediate deadline cancels the calls still in progress instead of
  // waiting for them.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

// Returns a copy taken under the lock, so callers can read it while Check calls keep appending.
std::vector<std::string> GrpcHealthServer::CheckPeers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

}  // namespace qnh::fakes
