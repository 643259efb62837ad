/*
 * Forwards the queue's depth and its refusals by reason to the registry's figures, and does
 * nothing when the queue was given no registry.
 */
#include "service/report_queue_metrics.h"

namespace qnh::service {

void ReportQueueMetrics::Depth(size_t waiting, int running) const {
  if (registry_ != nullptr) {
    registry_->queue_waiting.Set(static_cast<double>(waiting));
    registry_->queue_running.Set(running);
  }
}

void ReportQueueMetrics::Refused(metrics::QueueRefusal reason) const {
  if (registry_ != nullptr) registry_->queue_refusals[static_cast<size_t>(reason)].Add();
}

}  // namespace qnh::service
