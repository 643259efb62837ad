// Why a probe found its component unhealthy: one of a fixed set of classes
// that a maintainer can name without reading code, for the metrics' `reason`
// label and the report call's trailers.
//
// The class is decided where the failure is known (the dialer, the
// resolver, the connection, the HTTP and gRPC exchanges) and travels inside
// the probe's error as a mark: a sentinel among its causes, found by
// identity, never by text, so every error text and record stays as it was.
// Marks nest as errors do; the outermost one counts, so a step that knows
// more (a name lookup that ran out of time is a lookup failure) overrules
// what the step below it marked. Every timeout carries the `timeout` mark
// through `kErrIOTimeout` (dialer.h). A failure for the daemon's own want of
// resources (kErrOwnResources) is no component's failure and has no class
// that counts: the round ends without a report.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace qnh::healthzcheck {

enum class FailureReason {
  kRefused,     // the connection was not made: refused, reset, unreachable, no socket at the path
  kTimeout,     // a deadline passed: connecting, the handshake, the answer, the probe's own
  kDNS,         // the component's name did not resolve (no such host, no answer in time)
  kTLS,         // the TLS handshake failed, or TLS broke on the connection
  kHTTPStatus,  // an HTTP answer with a status other than 200
  kGRPCStatus,  // a gRPC answer other than SERVING: NOT_SERVING, unknown service, a status error
  kProtocol,    // no well-formed answer: malformed, cut off, closed or reset before it was whole
  kRequest,     // the probe could not build its request (a URL or address it cannot use)
};

// The label values and trailer values, in the order of FailureReason.
inline constexpr std::array<std::string_view, 8> kFailureReasonNames = {
    "refused", "timeout", "dns", "tls", "http_status", "grpc_status", "protocol", "request"};

inline std::string_view FailureReasonName(FailureReason reason) {
  return kFailureReasonNames[static_cast<size_t>(reason)];
}

// The sentinel that marks `reason`; sentinels of a class are made with it
// as their cause (errContainerdNotHealthy is a grpc_status failure).
const Error& ReasonMark(FailureReason reason);

// `err` with the mark of `reason` outermost: the same text, the same causes.
// The empty error stays empty.
Error WithReason(const Error& err, FailureReason reason);

// The outermost mark of the failure `err`. A failure without any mark
// (none is known to remain) counts as kProtocol.
FailureReason ReasonOf(const Error& err);

}  // namespace qnh::healthzcheck
