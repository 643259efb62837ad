#include "service/report_queue_metrics.h"

namespace qnh::service {

void ReportQueueMetrics::Depth(size_t waiting, int running) const {
  if (metrics::Registry* registry = metrics::Active()) {
    registry->queue_waiting.Set(static_cast<double>(waiting));
    registry->queue_running.Set(running);
  }
}

void ReportQueueMetrics::Refused(metrics::QueueRefusal reason) const {
  if (metrics::Registry* registry = metrics::Active()) registry->queue_refusals[static_cast<size_t>(reason)].Add();
}

}  // namespace qnh::service
