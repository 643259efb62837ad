// The HTTP probe behind `Kubelet`, `Haproxy` and the three Cilium probes.
//
// All five run one attempt loop on one client (http_client.h): a GET of
// the component's URL, retried after a pause until an attempt gets 200 or
// the attempts run out, each failed attempt written as a record. They
// differ only in the target: the URL, whether one `http_timeout` bounds all
// attempts together, what becomes of the body and how a request that cannot
// be built is reported. The entry points (healthzcheck.h) read the
// configuration and call `ProbeHTTP` with its settings as values. Internal
// to the probes; tests include it to run a probe with settings of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "probes/http_client.h"
#include "probes/probe_settings.h"

namespace qnh::healthzcheck {

// How one HTTP probe reaches its component and reports trouble.
struct HTTPProbeTarget {
  std::string url;
  BodyHandling body;
  bool probe_deadline;  // one http_timeout bounds all attempts together
  // The record and the error when the request cannot be built.
  std::string_view create_request_msg;
  Error (*create_request_error)(const Error& failure);
};

// HTTP GET "/healthz" at `address`; only the status counts, so the body is never read.
HTTPProbeTarget KubeletTarget(const std::string& address);
// HTTPS GET "/livez" at `address`, the certificate unchecked; the body is never read.
HTTPProbeTarget HaproxyTarget(const std::string& address);
// HTTP GET "/healthz" at `address` of a Cilium component: the body is read
// to its end, one http_timeout bounds all attempts, and a request that
// cannot be built carries ErrCreateHTTPReq, so that the report tells such a
// component (UNKNOWN) from an unhealthy one.
HTTPProbeTarget CiliumTarget(const std::string& address);

// Asks `target` until it answers 200, at most `settings.attempts` times,
// pausing `settings.interval` through `settings.sleep` after each failure.
// A failure for the daemon's own resources ends the probe at once. The
// failure carries the class of the last attempt's (failure_reason.h):
// `http_status` for an answer other than 200, `request` when the request
// cannot be built.
Error ProbeHTTP(const log::Logger& logger, const HTTPProbeSettings& settings, const HTTPProbeTarget& target);

}  // namespace qnh::healthzcheck
