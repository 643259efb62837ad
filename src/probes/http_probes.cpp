/*
 * Each entry point reads the configuration through Run, builds its target from one configured
 * address and hands it to ProbeHTTP. ProbeHTTP parses the URL and builds one client, then makes up
 * to `settings.attempts` GETs, pausing `settings.interval` through `settings.sleep` between them;
 * only status 200 succeeds. Every failed attempt is logged, and the final error carries the last
 * attempt's class. Because the client lives across attempts, a connection it keeps after one
 * attempt may serve the next.
 */
#include "probes/http_probes.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "probes/failure_reason.h"
#include "probes/healthzcheck.h"

namespace qnh::healthzcheck {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both are `request` failures, the Cilium one through ErrCreateHTTPReq.
Error WrapCreateFailure(const Error& failure) {
  // The cause is wrapped under the same words and the whole marked `request`.
  return WithReason(Error::Wrap("failed to create HTTP request", failure), FailureReason::kRequest);
}
// The join carries ErrCreateHTTPReq's own mark, which makes it a `request` failure.
Error JoinCreateFailure(const Error& failure) { return Error::Join({ErrCreateHTTPReq, failure}); }

// The kubelet and HAProxy: only the status counts, so the body is never read.
HTTPProbeTarget NodeTarget(std::string url) {
  // The false leaves the overall deadline out, so every attempt gets its full http_timeout.
  return {std::move(url), BodyHandling::kSkip, false, "failed to create request", &WrapCreateFailure};
}

// The URL and the client together: everything an attempt needs.
struct Request {
  net::HTTPURL url;
  std::unique_ptr<HTTPClient> client;
};

Result<Request> BuildRequest(const HTTPProbeTarget& target, const HTTPClientSettings& settings) {
  Result<net::HTTPURL> url = net::ParseHTTPURL(target.url);
  if (!url.ok()) return url.error();
  // The client is built once here and kept in Request, so it lasts for every attempt.
  return Request{std::move(url).value(), NewHTTPClient(settings, target.body)};
}

Result<long> Attempt(Request& request, const HTTPProbeTarget& target, milliseconds http_timeout,
                     steady_clock::time_point deadline) {
  // With probe_deadline an attempt ends at its own http_timeout or the overall deadline, whichever
  // is first: with a 5 s timeout, a third attempt starting 7 s in finds the deadline passed and
  // fails as `timeout` without sending.
  steady_clock::time_point ends = steady_clock::now() + http_timeout;
  if (target.probe_deadline) {
    if (deadline <= steady_clock::now()) {
      return WithReason(Error::New(fmt::format("Get \"{}\": context deadline exceeded", target.url)),
                        FailureReason::kTimeout);
    }
    ends = std::min(ends, deadline);
  }
  return request.client->Get(request.url, ends);
}

void LogFailedAttempt(const log::Logger& logger, const std::string& url, int64_t attempt, const Result<long>& status) {
  if (!status.ok()) {
    // No status came at all; the next branch logs a status other than 200.
    logger.Error("healthzcheck failed, empty response", log::String("url", url), log::Int("attempt", attempt),
                 log::NamedError(status.error()));
  } else {
    logger.Error("healthzcheck failed", log::Int("status_code", status.value()), log::String("url", url),
                 log::Int("attempt", attempt));
  }
}

// The class of an attempt's failure: a status other than 200, or why no status came.
FailureReason AttemptFailure(const Result<long>& status) {
  // A status other than 200 is an `http_status` failure; otherwise the error's own class.
  return status.ok() ? FailureReason::kHTTPStatus : ReasonOf(status.error());
}

// Reads the configuration afresh and probes the target that `make` builds from it.
Error Run(const log::Logger& logger, HTTPProbeTarget (*make)(const config::AppConfig&)) {
  // Without a loaded configuration nothing is probed and the failure is a `request` one.
  if (Error err = config::CheckConfig()) return WithReason(err, FailureReason::kRequest);
  const config::AppConfig& cfg = *config::Config;
  return ProbeHTTP(logger, HTTPProbeSettingsFromConfig(cfg.HTTPHealthzcheck), make(cfg));
}

}  // namespace

HTTPProbeTarget KubeletTarget(const std::string& address) {
  return NodeTarget(fmt::format("http://{}/healthz", address));
}

// The API server's certificate is not one this host trusts, and the probe sends
// nothing secret: only the status code matters, so verification is off.
HTTPProbeTarget HaproxyTarget(const std::string& address) {
  return NodeTarget(fmt::format("https://{}/livez", address));
}

HTTPProbeTarget CiliumTarget(const std::string& address) {
  return {fmt::format("http://{}/healthz", address), BodyHandling::kDrain, true, ErrCreateHTTPReq.text(),
          &JoinCreateFailure};
}

Error ProbeHTTP(const log::Logger& logger, const HTTPProbeSettings& settings, const HTTPProbeTarget& target) {
  // Counted once from the start; only probe_deadline targets use it.
  const steady_clock::time_point deadline = steady_clock::now() + settings.http_timeout;
  Result<Request> request = BuildRequest(target, settings.client);
  if (!request.ok()) {
    logger.Error(target.create_request_msg, log::NamedError(request.error()));
    // A URL that does not parse ends the probe before any attempt.
    return target.create_request_error(request.error());
  }
  for (int64_t attempt = 1;; ++attempt) {
    const Result<long> status = Attempt(request.value(), target, settings.http_timeout, deadline);
    if (status.ok() && status.value() == 200) return {};
    LogFailedAttempt(logger, target.url, attempt, status);
    // Such an error is returned as it is, without the summary message.
    if (!status.ok() && status.error().Is(kErrOwnResources)) return status.error();  // no retry can help
    // Attempts count from 1, so one attempt always happens, even when `attempts` is 0 or less;
    // with 3, the third failure returns "after 3 attempts".
    if (attempt >= settings.attempts) {
      std::string msg = fmt::format("failed to healthcheck {} after {} attempts", target.url, attempt);
      logger.Error(msg);
      return WithReason(Error::New(std::move(msg)), AttemptFailure(status));
    }
    // The pause comes only between attempts, never after the last.
    settings.sleep(settings.interval);
  }
}

Error Kubelet(const log::Logger& logger) {
  // The lambda captures nothing, so it converts to the function pointer Run takes.
  return Run(logger, [](const config::AppConfig& cfg) { return KubeletTarget(cfg.Kubelet.Address); });
}

Error Haproxy(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return HaproxyTarget(cfg.KubeAPIServer.Address); });
}

Error CiliumAgent(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumTarget(cfg.Cilium.AgentAddress); });
}

Error CiliumOperator(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumTarget(cfg.Cilium.OperatorAddress); });
}

Error CiliumEnvoy(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumTarget(cfg.Cilium.EnvoyAddress); });
}

}  // namespace qnh::healthzcheck
