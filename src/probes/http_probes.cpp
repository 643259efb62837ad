// The five HTTP probes share one attempt loop and one client; they differ
// only in the target, a deadline over the whole probe, what becomes of the
// body and how a request that cannot be built is reported.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "probes/attempt_pause.h"
#include "probes/healthzcheck.h"
#include "probes/http_client.h"

namespace qnh::healthzcheck {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How one HTTP probe reaches its component and reports trouble.
struct HTTPProbe {
  std::string url;
  BodyHandling body;
  bool probe_deadline;  // one http_timeout bounds all attempts together
  // The record and the error when the request cannot be built.
  std::string_view create_request_msg;
  Error (*create_request_error)(const Error& failure);
};

Error WrapCreateFailure(const Error& failure) { return Error::Wrap("failed to create HTTP request", failure); }
Error JoinCreateFailure(const Error& failure) { return Error::Join({ErrCreateHTTPReq, failure}); }

// The kubelet and HAProxy: only the status counts, so the body is never read.
HTTPProbe NodeProbe(std::string url) {
  return {std::move(url), BodyHandling::kSkip, false, "failed to create request", &WrapCreateFailure};
}

// The Cilium components: the caller tells a request that cannot be built
// (UNKNOWN) from an unhealthy component by the sentinel.
HTTPProbe CiliumProbe(const std::string& address) {
  return {fmt::format("http://{}/healthz", address), BodyHandling::kDrain, true, ErrCreateHTTPReq.text(),
          &JoinCreateFailure};
}

// The URL and the client together: everything an attempt needs.
struct Request {
  net::HTTPURL url;
  std::unique_ptr<HTTPClient> client;
};

Result<Request> BuildRequest(const HTTPProbe& probe, const config::HTTPHealthzcheckConfig& settings) {
  Result<net::HTTPURL> url = net::ParseHTTPURL(probe.url);
  if (!url.ok()) return url.error();
  return Request{std::move(url).value(), NewHTTPClient(settings, probe.body)};
}

Result<long> Attempt(Request& request, const HTTPProbe& probe, milliseconds http_timeout,
                     steady_clock::time_point deadline) {
  steady_clock::time_point ends = steady_clock::now() + http_timeout;
  if (probe.probe_deadline) {
    if (deadline <= steady_clock::now()) {
      return Error::New(fmt::format("Get \"{}\": context deadline exceeded", probe.url));
    }
    ends = std::min(ends, deadline);
  }
  return request.client->Get(request.url, ends);
}

void LogFailedAttempt(const log::Logger& logger, const std::string& url, int64_t attempt, const Result<long>& status) {
  if (!status.ok()) {
    logger.Error("healthzcheck failed, empty response", log::String("url", url), log::Int("attempt", attempt),
                 log::NamedError(status.error()));
  } else {
    logger.Error("healthzcheck failed", log::Int("status_code", status.value()), log::String("url", url),
                 log::Int("attempt", attempt));
  }
}

Error RunAttempts(const log::Logger& logger, const config::HTTPHealthzcheckConfig& settings, const HTTPProbe& probe) {
  const milliseconds http_timeout = BoundedSeconds(settings.HTTPTimeout);
  const steady_clock::time_point deadline = steady_clock::now() + http_timeout;
  Result<Request> request = BuildRequest(probe, settings);
  if (!request.ok()) {
    logger.Error(probe.create_request_msg, log::NamedError(request.error()));
    return probe.create_request_error(request.error());
  }
  for (int64_t attempt = 1;; ++attempt) {
    const Result<long> status = Attempt(request.value(), probe, http_timeout, deadline);
    if (status.ok() && status.value() == 200) return {};
    LogFailedAttempt(logger, probe.url, attempt, status);
    if (!status.ok() && status.error().Is(kErrOwnResources)) return status.error();  // no retry can help
    if (attempt >= settings.CheckAttempts) {
      std::string msg = fmt::format("failed to healthcheck {} after {} attempts", probe.url, attempt);
      logger.Error(msg);
      return Error::New(std::move(msg));
    }
    PauseBetweenAttempts(BoundedSeconds(settings.CheckInterval));
  }
}

// Reads the configuration afresh and runs the probe that `make` describes.
Error Run(const log::Logger& logger, HTTPProbe (*make)(const config::AppConfig&)) {
  if (Error err = config::CheckConfig()) return err;
  const config::AppConfig& cfg = *config::Config;
  return RunAttempts(logger, cfg.HTTPHealthzcheck, make(cfg));
}

}  // namespace

Error Kubelet(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) {
    return NodeProbe(fmt::format("http://{}/healthz", cfg.Kubelet.Address));
  });
}

// The API server's certificate is not one this host trusts, and the probe sends
// nothing secret: only the status code matters, so verification is off.
Error Haproxy(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) {
    return NodeProbe(fmt::format("https://{}/livez", cfg.KubeAPIServer.Address));
  });
}

Error CiliumAgent(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumProbe(cfg.Cilium.AgentAddress); });
}

Error CiliumOperator(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumProbe(cfg.Cilium.OperatorAddress); });
}

Error CiliumEnvoy(const log::Logger& logger) {
  return Run(logger, [](const config::AppConfig& cfg) { return CiliumProbe(cfg.Cilium.EnvoyAddress); });
}

}  // namespace qnh::healthzcheck
