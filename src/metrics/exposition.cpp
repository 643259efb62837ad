/*
 * Builds the Prometheus text page from a Registry and optional process figures by appending to one
 * fmt memory buffer. RenderPage calls the section writers in a fixed order (reports, components,
 * server, the two TLS listeners, then process), and each section pairs a Family header with its
 * samples through the Sample, SamplesByLabel and HistogramSamples helpers. Every daemon metric
 * name gets the quor_node_health_ prefix; only the process rows are written without it. Figures
 * are read one at a time with relaxed loads, so the page is not a single-instant snapshot.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace qnh::metrics {
namespace {

// Prepended to every name that Sample and HistogramSamples write, and passed to Family by every
// section except Process.
constexpr std::string_view kPrefix = "quor_node_health_";

// The gRPC code names, as grpc-go and the gRPC documentation spell them.
constexpr std::string_view kCodeNames[kStatusCodes] = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

using Out = fmt::memory_buffer;

// Takes the prefix as a parameter so Process can pass an empty one; for example, prefix kPrefix
// and name "connections" give "# HELP quor_node_health_connections ..." and then its TYPE line.
void Family(Out& out, std::string_view prefix, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", prefix, name, help, prefix, name, type);
}

// One sample; `labels` is empty or `key="value",...` without braces.
template <typename Value>
void Sample(Out& out, std::string_view name, std::string_view labels, Value value) {
  // In fmt, {{ and }} are literal braces, so the labels a="b" render as name{a="b"} value; with no
  // labels the braces are left out entirely.
  if (labels.empty())
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", kPrefix, name, value);
  else
    fmt::format_to(std::back_inserter(out), "{}{}{{{}}} {}\n", kPrefix, name, labels, value);
}

// One sample of `name` per value of its one label, `key`: `values[i]`
// labels `figures[i]`.
template <size_t N, typename Figure>
void SamplesByLabel(Out& out, std::string_view name, std::string_view key,
                    const std::array<std::string_view, N>& values, const Figure (&figures)[N]) {
  // N is deduced from both the label array and the figures array, so the two must have the same
  // length or the call does not compile; the i-th label value goes with the i-th figure, matching
  // the enum order.
  for (size_t i = 0; i < N; ++i) Sample(out, name, fmt::format("{}=\"{}\"", key, values[i]), figures[i].Value());
}

// Emits one cumulative bucket line per bound, then the +Inf bucket, _sum and _count; _count is the
// +Inf total, so the two always agree. With bounds {0.001, 0.0025} and raw buckets {2,1,3}, the
// lines read le="0.001" 2, le="0.0025" 3, le="+Inf" 6, and _count 6.
void HistogramSamples(Out& out, std::string_view name, std::string_view labels, const Histogram& h) {
  const std::vector<uint64_t> counts = h.CumulativeCounts();
  // The comma separates the given labels from le only when there are labels, so an unlabelled
  // histogram reads name_bucket{le="..."}.
  const std::string_view comma = labels.empty() ? "" : ",";
  for (size_t i = 0; i < h.bounds().size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}{}_bucket{{{}{}le=\"{}\"}} {}\n", kPrefix, name, labels, comma,
                   h.bounds()[i], counts[i]);
  }
  fmt::format_to(std::back_inserter(out), "{}{}_bucket{{{}{}le=\"+Inf\"}} {}\n", kPrefix, name, labels, comma,
                 counts.back());
  // Sum and count need braces only when labels exist; le never appears on them.
  const std::string_view open = labels.empty() ? "" : "{", close = labels.empty() ? "" : "}";
  fmt::format_to(std::back_inserter(out), "{}{}_sum{}{}{} {}\n", kPrefix, name, open, labels, close, h.Sum());
  fmt::format_to(std::back_inserter(out), "{}{}_count{}{}{} {}\n", kPrefix, name, open, labels, close, counts.back());
}

void Reports(Out& out, const Registry& r) {
  // build_info is a constant 1 whose information sits in its version label, taken from the
  // QNH_VERSION macro.
  Family(out, kPrefix, "build_info", "gauge", "The daemon's version, as the label of a gauge that is always 1.");
  Sample(out, "build_info", fmt::format("version=\"{}\"", QNH_VERSION), 1);
  Family(out, kPrefix, "reports_total", "counter",
         "Report rounds by outcome: answered with the probes' results, cancelled by the client before probing, or "
         "failed for the daemon's own want of resources.");
  // The label values come from kReportOutcomes in ReportOutcome order, which is the same index
  // ReportFinished counts under.
  SamplesByLabel(out, "reports_total", "outcome", kReportOutcomes, r.reports);
  Family(out, kPrefix, "report_duration_seconds", "histogram",
         "Time in seconds to assemble one report, all its probes included, of every round whatever its outcome.");
  HistogramSamples(out, "report_duration_seconds", "", r.report_duration);
  Family(out, kPrefix, "reports_in_flight", "gauge", "Report rounds being assembled now.");
  Sample(out, "reports_in_flight", "", r.reports_in_flight.Value());
}

void Components(Out& out, const Registry& r) {
  // Index i follows the registry's component order, which is the same index ProbeFinished records
  // under.
  const auto label = [&r](size_t i) { return fmt::format("component=\"{}\"", r.components()[i]); };
  Family(out, kPrefix, "probe_duration_seconds", "histogram",
         "Time in seconds of one probe of a component, its retries included; its count is the probes made.");
  for (size_t i = 0; i < r.component.size(); ++i) {
    HistogramSamples(out, "probe_duration_seconds", label(i), r.component[i].probe_duration);
  }
  Family(out, kPrefix, "probe_failures_total", "counter",
         "Probes of a component that failed, by why the last attempt failed: refused, timeout, dns, tls, "
         "http_status, grpc_status, protocol (a malformed or broken-off answer), request (not made).");
  // Every component gets one line per failure reason, zeros included, so each series exists from
  // the first scrape; if the registry was given no reasons, none are written.
  for (size_t i = 0; i < r.component.size(); ++i) {
    for (size_t reason = 0; reason < r.failure_reasons().size(); ++reason) {
      fmt::format_to(std::back_inserter(out), "{}probe_failures_total{{component=\"{}\",reason=\"{}\"}} {}\n",
                     kPrefix, r.components()[i], r.failure_reasons()[reason],
                     r.component[i].failures[reason].Value());
    }
  }
  Family(out, kPrefix, "component_healthy", "gauge",
         "1 when the last probe of the component found it healthy, else 0; absent until it is first probed.");
  for (size_t i = 0; i < r.component.size(); ++i) {
    // -1 marks a component never probed; its series is skipped rather than shown as 0, which would
    // read as unhealthy.
    int healthy = r.component[i].healthy.load(std::memory_order_relaxed);
    if (healthy >= 0) Sample(out, "component_healthy", label(i), healthy);
  }
  Family(out, kPrefix, "component_last_probe_timestamp_seconds", "gauge",
         "When the component was last probed, in seconds since the epoch; absent until it is first probed.");
  for (size_t i = 0; i < r.component.size(); ++i) {
    // 0 stands for never probed, so only a positive timestamp is written.
    const double when = r.component[i].last_probe_time.Value();
    if (when > 0) Sample(out, "component_last_probe_timestamp_seconds", label(i), when);
  }
}

void Server(Out& out, const Registry& r) {
  Family(out, kPrefix, "grpc_calls_total", "counter",
         "gRPC calls of the daemon's methods that ended, by method and status code.");
  // Only method and code pairs with a nonzero count are written, so up to 3 x 17 = 51 series
  // appear as calls end; kCodeNames is indexed by the numeric gRPC code.
  for (size_t m = 0; m < kMethods.size(); ++m) {
    for (size_t code = 0; code < kStatusCodes; ++code) {
      if (uint64_t n = r.calls[m][code].Value()) {
        Sample(out, "grpc_calls_total", fmt::format("method=\"{}\",code=\"{}\"", kMethods[m], kCodeNames[code]), n);
      }
    }
  }
  Family(out, kPrefix, "grpc_calls_refused_total", "counter",
         "gRPC calls refused on a limit of the server before the service saw them, by limit.");
  SamplesByLabel(out, "grpc_calls_refused_total", "limit", kCallRefusals, r.calls_refused);
  Family(out, kPrefix, "memory_guard_closes_total", "counter",
         "gRPC connections the memory guard closed because they fed the heap past its bound.");
  Sample(out, "memory_guard_closes_total", "", r.memory_guard_closes.Value());
  Family(out, kPrefix, "connections", "gauge",
         "Connections open to every gRPC listener and this metrics endpoint, which share one budget.");
  Sample(out, "connections", "", r.connections.Value());
  Family(out, kPrefix, "connections_refused_total", "counter",
         "Connections closed at once by the connection budget, by the limit they met.");
  SamplesByLabel(out, "connections_refused_total", "limit", kConnectionLimits, r.connections_refused);
  Family(out, kPrefix, "connections_evicted_total", "counter",
         "gRPC connections closed to make room for a new one at their listener's share of the budget.");
  Sample(out, "connections_evicted_total", "", r.connections_evicted.Value());
  Family(out, kPrefix, "connections_stuck_total", "counter",
         "gRPC connections closed for making no progress: an answer not read, or a request not arrived whole.");
  Sample(out, "connections_stuck_total", "", r.connections_stuck.Value());
  Family(out, kPrefix, "report_queue_calls_waiting", "gauge", "Report calls waiting in the queue for a slot.");
  Sample(out, "report_queue_calls_waiting", "", r.queue_waiting.Value());
  Family(out, kPrefix, "report_queue_rounds_running", "gauge", "Report rounds the queue runs now.");
  Sample(out, "report_queue_rounds_running", "", r.queue_running.Value());
  Family(out, kPrefix, "report_queue_refusals_total", "counter", "Report calls the queue refused, by reason.");
  SamplesByLabel(out, "report_queue_refusals_total", "reason", kQueueRefusals, r.queue_refusals);
  Family(out, kPrefix, "metrics_connections", "gauge", "Connections open to this metrics endpoint.");
  Sample(out, "metrics_connections", "", r.scrape_connections.Value());
  Family(out, kPrefix, "metrics_connections_refused_total", "counter",
         "Connections to this metrics endpoint closed at once, by the limit they met.");
  SamplesByLabel(out, "metrics_connections_refused_total", "limit", kScrapeRefusals, r.scrape_refusals);
  Family(out, kPrefix, "metrics_connections_evicted_total", "counter",
         "Connections to this metrics endpoint that had sent no whole request, closed to make room for a new one.");
  Sample(out, "metrics_connections_evicted_total", "", r.scrape_evictions.Value());
}

// One listener's TLS figures, under the names that begin with `name` and
// the help texts that speak of `what`.
struct TLSFigures {
  std::string_view name;  // "tls_" or "metrics_tls_"
  std::string_view what;  // what serves the certificate
  std::string_view refused;  // what an identity not allowed is refused
  std::string_view clients;  // whose handshakes
  // These fields are references into the Registry, so a TLSFigures value must not outlive it;
  // RenderPage builds each one as a temporary for a single TLS call.
  const Gauge& expiry;
  const Gauge& not_before;
  const Counter& identities_refused;
  const Counter& rotations_refused;
  // Bound to an array of exactly kHandshakeFailures.size() counters, so SamplesByLabel can deduce
  // N and pair each reason with its counter.
  const Counter (&handshake_failures)[kHandshakeFailures.size()];
};

// When the expiry reads 0, the whole section, counters included, is left off the page, so a
// listener without TLS shows no TLS families at all.
void TLS(Out& out, const TLSFigures& f) {
  if (f.expiry.Value() == 0) return;  // TLS is off
  // Joins the listener's prefix to a family name: "metrics_tls_" and "handshake_failures_total"
  // give quor_node_health_metrics_tls_handshake_failures_total once kPrefix is added.
  const auto name = [&f](std::string_view rest) { return fmt::format("{}{}", f.name, rest); };
  Family(out, kPrefix, name("certificate_expiry_timestamp_seconds"), "gauge",
         fmt::format("When the certificate served to new {} expires, in seconds since the epoch.", f.what));
  Sample(out, name("certificate_expiry_timestamp_seconds"), "", f.expiry.Value());
  Family(out, kPrefix, name("certificate_not_before_timestamp_seconds"), "gauge",
         fmt::format("When the certificate served to new {} became valid, in seconds since the epoch.", f.what));
  Sample(out, name("certificate_not_before_timestamp_seconds"), "", f.not_before.Value());
  Family(out, kPrefix, name("identities_refused_total"), "counter",
         fmt::format("{} refused because the client's verified identity is not allowed.", f.refused));
  Sample(out, name("identities_refused_total"), "", f.identities_refused.Value());
  Family(out, kPrefix, name("rotations_refused_total"), "counter",
         "Changed certificate, client CA or CRL files that did not pass and are not served, and CRLs in force past "
         "their next update.");
  Sample(out, name("rotations_refused_total"), "", f.rotations_refused.Value());
  Family(out, kPrefix, name("handshake_failures_total"), "counter",
         fmt::format("TLS handshakes with {} that failed, by reason.", f.clients));
  SamplesByLabel(out, name("handshake_failures_total"), "reason", kHandshakeFailures, f.handshake_failures);
}

// Writes the process figures under their bare standard names, so Family gets an empty prefix and
// each sample is formatted directly instead of through Sample, which would add kPrefix.
void Process(Out& out, const ProcessStats& p) {
  struct Row {
    std::string_view name, type, help;
    double value;
  };
  // Integer figures are cast to double so that all rows share one Row type and one value format.
  const Row rows[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpu_seconds},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       static_cast<double>(p.resident_bytes)},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", static_cast<double>(p.virtual_bytes)},
      {"process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(p.open_fds)},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(p.max_fds)},
      {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", p.start_time},
      {"process_threads", "gauge", "Number of OS threads in the process.", static_cast<double>(p.threads)},
  };
  for (const Row& row : rows) {
    Family(out, "", row.name, row.type, row.help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", row.name, row.value);
  }
}

}  // namespace

// The sections are written in this order into one buffer, which is converted to a string once at
// the end; the process figures come last and are omitted when process is empty.
std::string RenderPage(const Registry& registry, const std::optional<ProcessStats>& process) {
  Out out;
  Reports(out, registry);
  Components(out, registry);
  Server(out, registry);
  // Report-port TLS: names start with tls_, and the help texts speak of TLS connections, refused
  // Calls and clients.
  TLS(out, {"tls_", "TLS connections", "Calls", "clients", registry.tls_certificate_expiry,
             registry.tls_certificate_not_before, registry.tls_identities_refused, registry.tls_rotations_refused,
             registry.tls_handshake_failures});
  // Metrics-endpoint TLS: the same families under metrics_tls_, read from the scrape_tls figures.
  TLS(out, {"metrics_tls_", "connections to this metrics endpoint", "Handshakes",
             "clients of this metrics endpoint",
             registry.scrape_tls_certificate_expiry, registry.scrape_tls_certificate_not_before,
             registry.scrape_tls_identities_refused, registry.scrape_tls_rotations_refused,
             registry.scrape_tls_handshake_failures});
  if (process) Process(out, *process);
  return fmt::to_string(out);
}

}  // namespace qnh::metrics
