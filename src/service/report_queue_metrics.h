// The report queue's figures for the metrics page: the calls waiting, the
// rounds running, and the calls refused by reason. The queue records them
// here and nowhere else; they go to the registry it was given, and are
// dropped where the metrics are off (a null registry).
//
// Thread-safe: the registry's figures are atomic.
#pragma once

#include <cstddef>

#include "metrics/registry.h"

namespace qnh::service {

class ReportQueueMetrics {
 public:
  explicit ReportQueueMetrics(metrics::Registry* registry) : registry_(registry) {}
  // The queue's depth now.
  void Depth(size_t waiting, int running) const;
  // One call refused for `reason`.
  void Refused(metrics::QueueRefusal reason) const;

 private:
  metrics::Registry* const registry_;
};

}  // namespace qnh::service
