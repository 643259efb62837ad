// The daemon's own figures, as the metrics endpoint shows them.
//
// The `Registry` holds every counter, gauge and histogram of the daemon in
// fixed slots made at start: components, report outcomes, gRPC methods and
// codes are all known then, so recording never allocates or looks anything
// up, and takes no lock: each figure is an atomic that the report path
// bumps and a scrape reads. A scrape sees each figure whole, not all of
// them at one instant, as with every Prometheus client library.
//
// Nothing records unless the configuration has a `metrics` section: then
// the command makes one registry and hands it to what records (the report,
// the server's parts) as a constructor argument; where the metrics are off
// they get a null registry and skip their work.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "tls/refusal.h"

namespace qnh::metrics {

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down, or is set.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations in seconds, counted in buckets of fixed upper bounds.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double seconds);

  std::span<const double> bounds() const { return bounds_; }
  // Observations at or below each bound, then the count of all (+Inf).
  std::vector<uint64_t> CumulativeCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound, then +Inf; not cumulative
  std::atomic<double> sum_{0};
};

// How a report round ended: answered with the probes' results, answered at
// once because the client had cancelled, or no report because a probe
// could not run for the daemon's own want of descriptors or memory.
enum class ReportOutcome { kAnswered, kCancelled, kFailed };
inline constexpr std::array<std::string_view, 3> kReportOutcomes = {"answered", "cancelled", "failed"};

// The gRPC methods the daemon serves, counted by status code.
inline constexpr std::array<std::string_view, 3> kMethods = {
    "/grpc.health.v1.Health/Check", "/grpc.health.v1.Health/Watch", "/quornodehealth.QuorNodeHealth/GetHealthReport"};
inline constexpr size_t kStatusCodes = 17;  // OK .. UNAUTHENTICATED

// Calls the server refuses on a limit of its own before the service sees them.
enum class CallRefusal { kCompressed, kHeaderSize };
inline constexpr std::array<std::string_view, 2> kCallRefusals = {"compressed", "header_size"};

// Connections to the metrics endpoint itself that it refused.
enum class ScrapeRefusal { kPerAddress };
inline constexpr std::array<std::string_view, 1> kScrapeRefusals = {"per_address"};

// The connection budget's limits on the connections of every listener.
enum class ConnectionLimit { kPerAddress, kTotal };
inline constexpr std::array<std::string_view, 2> kConnectionLimits = {"per_address", "total"};

// Why the report queue refused a call, as its warn record counts them.
enum class QueueRefusal { kQueueFull, kWaitEnded, kNoThread };
inline constexpr std::array<std::string_view, 3> kQueueRefusals = {"queue_full", "wait_ended", "no_thread"};

// Why a TLS handshake with a client failed, from OpenSSL's reason: no
// client certificate where the CA is set; a chain the CA does not vouch for;
// a certificate expired or not yet valid; one a CRL revokes; bytes that are
// not TLS (a plaintext client) or a version the server does not speak;
// anything else.
enum class HandshakeFailure {
  kNoClientCertificate,
  kUntrustedCertificate,
  kExpiredCertificate,
  kNotTLS,
  kOther,
  kRevokedCertificate
};
inline constexpr std::array<std::string_view, 6> kHandshakeFailures = {
    "no_client_certificate", "untrusted_certificate", "expired_certificate", "not_tls", "other",
    "revoked_certificate"};

// The reason a chain the client trust refused counts under.
constexpr HandshakeFailure HandshakeFailureOf(tls::Refusal refusal) {
  switch (refusal) {
    case tls::Refusal::kUntrusted: return HandshakeFailure::kUntrustedCertificate;
    case tls::Refusal::kExpired: return HandshakeFailure::kExpiredCertificate;
    case tls::Refusal::kRevoked: return HandshakeFailure::kRevokedCertificate;
    case tls::Refusal::kOther: break;
  }
  return HandshakeFailure::kOther;
}

// Bucket bounds in seconds: a probe takes from a fraction of a millisecond
// (a local socket) to its time-outs of seconds, retries included; a report
// is the sum of up to seven probes.
inline constexpr std::array<double, 17> kProbeBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 15, 60};
inline constexpr std::array<double, 15> kReportBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1,      2.5,   5,    15,    60,   180};

struct ComponentMetrics {
  ComponentMetrics() : probe_duration(kProbeBuckets) {}
  Histogram probe_duration;
  // By why the probe failed, in the order of the registry's failure
  // reasons (the label values).
  std::unique_ptr<Counter[]> failures;
  // 1 healthy, 0 not, -1 never probed (the series is absent then).
  std::atomic<int> healthy{-1};
  Gauge last_probe_time;  // seconds since the epoch; 0 never probed (the series is absent then)
};

class Registry {
 public:
  // `components`: the check names, in the order the report walks them;
  // `failure_reasons`: the classes of a probe's failure, by their number
  // (the probes' FailureReason and its names).
  explicit Registry(std::vector<std::string> components, std::span<const std::string_view> failure_reasons = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A report round started and ended; `seconds` is its whole time.
  void ReportStarted() { reports_in_flight.Add(1); }
  void ReportFinished(ReportOutcome outcome, double seconds);
  // One probe of the component at `index` ended: healthy without a
  // `failure`, else failed for that reason. `counts_for_health` is false
  // when the report shows the component as neither healthy nor unhealthy
  // (a Cilium probe that could not even build its request): then the
  // healthy gauge keeps what it showed.
  // `failure` is the number of the failure reason; one the registry was
  // not given is counted in no failure counter.
  void ProbeFinished(size_t index, double seconds, std::optional<size_t> failure, bool counts_for_health);
  // A call of one of kMethods ended with `code`; other methods are not counted.
  void CallFinished(std::string_view method, int code);

  const std::vector<std::string>& components() const { return component_names_; }
  const std::vector<std::string>& failure_reasons() const { return failure_reasons_; }

  // The figures, each named as on the page. Recorded by the report's
  // assembly (through the calls above):
  Counter reports[kReportOutcomes.size()];
  Histogram report_duration{kReportBuckets};
  Gauge reports_in_flight;
  std::vector<ComponentMetrics> component;
  // by the gRPC server (service/call_metrics.h, service/memory_guard.h):
  Counter calls[kMethods.size()][kStatusCodes];
  Counter calls_refused[kCallRefusals.size()];
  Counter memory_guard_closes;
  // by the connection budget (service/connection_budget.h), all listeners
  // and this endpoint together:
  Gauge connections;
  Counter connections_refused[kConnectionLimits.size()];
  Counter connections_evicted;  // only a listener's total evicts
  Counter connections_stuck;    // closed for making no progress
  // by the report queue (service/report_queue.h):
  Gauge queue_waiting;
  Gauge queue_running;
  Counter queue_refusals[kQueueRefusals.size()];
  // by the TLS credentials (service/tls_credentials.h); the expiry stays 0,
  // and the TLS figures off the page, while TLS is off:
  Gauge tls_certificate_expiry;
  Gauge tls_certificate_not_before;  // the start of its validity: with the expiry, its lifetime
  Counter tls_identities_refused;
  Counter tls_rotations_refused;
  // by gRPC's log lines (service/tls_handshake_log.h) and the client trust
  // (service/client_trust.h):
  Counter tls_handshake_failures[kHandshakeFailures.size()];
  // by the metrics endpoint itself:
  Gauge scrape_connections;
  Counter scrape_refusals[kScrapeRefusals.size()];
  Counter scrape_evictions;  // silent connections closed for a new one
  // by the metrics endpoint's own TLS (metrics.tls), apart from the report
  // port's, as those above; the expiry stays 0, and these figures off the
  // page, while the endpoint speaks plain HTTP:
  Gauge scrape_tls_certificate_expiry;
  Gauge scrape_tls_certificate_not_before;
  Counter scrape_tls_identities_refused;  // handshakes of a client not in allowed_clients
  Counter scrape_tls_rotations_refused;
  Counter scrape_tls_handshake_failures[kHandshakeFailures.size()];

 private:
  std::vector<std::string> component_names_;
  std::vector<std::string> failure_reasons_;
};

}  // namespace qnh::metrics
