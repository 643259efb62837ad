// The report queue's figures for the metrics page: the calls waiting, the
// rounds running, and the calls refused by reason. The queue records them
// here and nowhere else; they go to the process's registry while one is
// active (metrics::Active()) and are dropped otherwise.
//
// Thread-safe: the registry's figures are atomic.
#pragma once

#include <cstddef>

#include "metrics/registry.h"

namespace qnh::service {

class ReportQueueMetrics {
 public:
  // The queue's depth now.
  void Depth(size_t waiting, int running) const;
  // One call refused for `reason`.
  void Refused(metrics::QueueRefusal reason) const;
};

}  // namespace qnh::service
