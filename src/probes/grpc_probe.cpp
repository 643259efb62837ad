#include "probes/grpc_probe.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "config/config.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "probes/healthzcheck.h"

namespace qnh::healthzcheck {

namespace {

using Clock = std::chrono::system_clock;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

std::string_view StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  return "Unknown";
}

// A plaintext channel with a subchannel pool of its own, so it never shares a
// connection with another channel, even one to the same target.
std::shared_ptr<grpc::Channel> NewPrivateChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// Opens a channel and returns it only once its connection is READY. Until
// the deadline the library keeps retrying with its own back-off, so a socket
// that is missing now may still be answered within the deadline.
Result<std::shared_ptr<grpc::Channel>> dialBlocking(const std::string& target, Clock::time_point deadline) {
  std::shared_ptr<grpc::Channel> channel = NewPrivateChannel(target);
  grpc_connectivity_state state;
  while ((state = channel->GetState(/*try_to_connect=*/true)) != GRPC_CHANNEL_READY) {
    if (!channel->WaitForStateChange(state, deadline)) {
      return Error::New(fmt::format("context deadline exceeded: {} not ready, channel state {}", target,
                                    StateName(state)));
    }
  }
  return channel;
}

Error statusError(const grpc::Status& status) {
  return Error::New(
      fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()));
}

Error logAndWrap(const log::Logger& logger, std::string_view message, const Error& cause) {
  logger.Error(message, log::NamedError(cause));
  return Error::Wrap(message, cause);
}

}  // namespace

Error checkGRPCHealth(const log::Logger& logger, const GRPCHealthTarget& daemon) {
  const config::GRPCHealthzcheckConfig& settings = config::Config->GRPCHealthzcheck;

  const Result<std::shared_ptr<grpc::Channel>> channel =
      dialBlocking(daemon.target, Clock::now() + std::chrono::seconds(settings.DialDeadline));
  if (!channel.ok()) return logAndWrap(logger, daemon.connect_failed, channel.error());

  // Declared after the channel, so the call ends before the connection closes.
  grpc::ClientContext call;
  call.set_deadline(Clock::now() + std::chrono::seconds(settings.GRPCDeadline));
  call.set_wait_for_ready(true);
  HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel.value())->Check(&call, HealthCheckRequest(), &response);
  if (!status.ok()) return logAndWrap(logger, daemon.check_failed, statusError(status));
  if (response.status() != HealthCheckResponse::SERVING) return daemon.not_healthy;
  return {};
}

Error Containerd(const log::Logger& logger) {
  return checkGRPCHealth(logger, {.target = "unix://" + config::Config->Containerd.SocketPath,
                                  .connect_failed = "failed to connect to containerd",
                                  .check_failed = "failed to healthcheck containerd",
                                  .not_healthy = errContainerdNotHealthy});
}

Error QuorNodeAdm(const log::Logger& logger) {
  return checkGRPCHealth(logger, {.target = config::Config->QuorNodeAdm.Address,
                                  .connect_failed = "failed to connect to quor-node-adm",
                                  .check_failed = "failed to healthcheck quor-node-adm",
                                  .not_healthy = errNodeAdmNotHealthy});
}

}  // namespace qnh::healthzcheck
