/*
 * Implements the recording side of the histograms and the registry's event calls: each call bumps
 * fixed atomic slots with relaxed ordering. Indices the registry was not sized for, such as an
 * unknown method, a status code out of range or a failure reason it was not given, are dropped
 * rather than counted.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qnh::metrics {
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

// Bounds are inclusive upper limits and must be ascending for lower_bound; with kProbeBuckets,
// 0.003 lands in bucket 5 (bound 0.005), exactly 0.001 in bucket 3, and 100 in bucket 17, the +Inf
// slot.
void Histogram::Observe(double seconds) {
  // The first bound at or above the value; past the last one, +Inf.
  size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::vector<uint64_t> counts(bounds_.size() + 1);
  uint64_t total = 0;
  // A running sum over the raw buckets: raw {2,1,3} gives {2,3,6}, the last value being the count
  // of all observations.
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = total += buckets_[i].load(std::memory_order_relaxed);
  return counts;
}

Registry::Registry(std::vector<std::string> components, std::span<const std::string_view> failure_reasons)
    : component(components.size()),
      component_names_(std::move(components)),
      failure_reasons_(failure_reasons.begin(), failure_reasons.end()) {
  for (ComponentMetrics& m : component) m.failures = std::make_unique<Counter[]>(failure_reasons_.size());
}

void Registry::ReportFinished(ReportOutcome outcome, double seconds) {
  reports[static_cast<size_t>(outcome)].Add();
  report_duration.Observe(seconds);
  reports_in_flight.Add(-1);
}

void Registry::ProbeFinished(size_t index, double seconds, std::optional<size_t> failure, bool counts_for_health) {
  ComponentMetrics& m = component[index];
  m.probe_duration.Observe(seconds);
  if (failure && *failure < failure_reasons_.size()) m.failures[*failure].Add();
  if (counts_for_health) m.healthy.store(failure ? 0 : 1, std::memory_order_relaxed);
  // The timestamp is set even when counts_for_health is false, so the last-probe series appears
  // after any probe.
  m.last_probe_time.Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void Registry::CallFinished(std::string_view method, int code) {
  auto found = std::find(kMethods.begin(), kMethods.end(), method);
  if (found == kMethods.end() || code < 0 || code >= static_cast<int>(kStatusCodes)) return;
  calls[found - kMethods.begin()][code].Add();
}

}  // namespace qnh::metrics
