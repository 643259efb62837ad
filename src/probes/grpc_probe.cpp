#include "probes/grpc_probe.h"

#include <chrono>
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "config/config.h"
#include "grpc/health/v1/health.pb.h"
#include "probes/grpc_health_connection.h"
#include "probes/healthzcheck.h"

namespace qnh::healthzcheck {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// The pause before the next connection attempt grows as a gRPC channel's
// does: one second, then 1.6 times longer each time, give or take a fifth
// so that many probes of one restarting daemon spread out.
class Backoff {
 public:
  SteadyClock::duration Next() {
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    const auto pause = duration_cast<SteadyClock::duration>(duration<double>(seconds_ * jitter(random)));
    seconds_ = std::min(seconds_ * 1.6, 120.0);
    return pause;
  }

 private:
  double seconds_ = 1.0;
};

// The pause until `until`, rounded up so that it never ends early.
std::chrono::milliseconds MillisecondsUntil(Deadline until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The dial ran out of time; `reason` is the last attempt's failure.
Error NotReady(std::string_view target, std::string_view state, FailureReason reason) {
  return WithReason(
      Error::New(fmt::format("context deadline exceeded: {} not ready, channel state {}", target, state)), reason);
}

// Returns a connection only once it is ready. Until the deadline, a failed
// attempt is retried after a pause through `sleep`, so a socket that is
// missing now may still be answered within the deadline. The Check, allowed
// `call_timeout`, goes out with each attempt's first bytes.
Result<HealthConnection> DialBlocking(const std::string& target, Deadline deadline,
                                      SteadyClock::duration call_timeout, const Sleep& sleep) {
  Backoff backoff;
  for (;;) {
    Result<HealthConnection> connection = HealthConnection::Open(target, deadline, call_timeout);
    if (connection.ok() || connection.error().Is(kErrOwnResources)) return connection;
    if (connection.error().Is(kErrIOTimeout)) return NotReady(target, "CONNECTING", ReasonOf(connection.error()));
    const Deadline retry = SteadyClock::now() + backoff.Next();
    sleep(MillisecondsUntil(std::min(retry, deadline)));
    if (retry >= deadline) return NotReady(target, "TRANSIENT_FAILURE", ReasonOf(connection.error()));
  }
}

Error LogAndWrap(const log::Logger& logger, std::string_view message, const Error& cause) {
  logger.Error(message, log::NamedError(cause));
  return Error::Wrap(message, cause);
}

}  // namespace

GRPCHealthTarget ContainerdTarget(const std::string& socket_path) {
  return {.target = "unix://" + socket_path,
          .connect_failed = "failed to connect to containerd",
          .check_failed = "failed to healthcheck containerd",
          .not_healthy = errContainerdNotHealthy};
}

GRPCHealthTarget QuorNodeAdmTarget(const std::string& address) {
  return {.target = address,
          .connect_failed = "failed to connect to quor-node-adm",
          .check_failed = "failed to healthcheck quor-node-adm",
          .not_healthy = errNodeAdmNotHealthy};
}

Error CheckGrpcHealth(const log::Logger& logger, const GRPCProbeSettings& settings, const GRPCHealthTarget& daemon) {
  Result<HealthConnection> connection =
      DialBlocking(daemon.target, SteadyClock::now() + settings.dial_deadline, settings.call_deadline, settings.sleep);
  if (!connection.ok()) return LogAndWrap(logger, daemon.connect_failed, connection.error());

  const HealthConnection::Answer answer = connection.value().Check(SteadyClock::now() + settings.call_deadline);
  if (!answer.status.ok()) return LogAndWrap(logger, daemon.check_failed, answer.error());
  if (answer.serving != grpc::health::v1::HealthCheckResponse::SERVING) return daemon.not_healthy;
  return {};
}

Error Containerd(const log::Logger& logger) {
  if (Error err = config::CheckConfig()) return WithReason(err, FailureReason::kRequest);
  const config::AppConfig& cfg = *config::Config;
  return CheckGrpcHealth(logger, GRPCProbeSettingsFromConfig(cfg.GRPCHealthzcheck),
                         ContainerdTarget(cfg.Containerd.SocketPath));
}

Error QuorNodeAdm(const log::Logger& logger) {
  if (Error err = config::CheckConfig()) return WithReason(err, FailureReason::kRequest);
  const config::AppConfig& cfg = *config::Config;
  return CheckGrpcHealth(logger, GRPCProbeSettingsFromConfig(cfg.GRPCHealthzcheck),
                         QuorNodeAdmTarget(cfg.QuorNodeAdm.Address));
}

}  // namespace qnh::healthzcheck
