#include "service/grpc_library_log.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>

#include "metrics/registry.h"
#include "service/tls_handshake_log.h"

namespace qnh::service {
namespace {

// The hook's registry: gpr_set_log_function takes no user pointer.
std::atomic<metrics::Registry*> handshake_figures{nullptr};

// Counts the failed TLS handshakes the line reports, and drops it.
void CountAndDrop(gpr_log_func_args* args) {
  metrics::Registry* registry = handshake_figures.load(std::memory_order_acquire);
  if (registry == nullptr) return;
  auto failure = ReadHandshakeLogLine(args->file, args->message);
  if (failure) registry->tls_handshake_failures[static_cast<size_t>(*failure)].Add();
}

}  // namespace

void SilenceGrpcLibraryLog() {
  gpr_set_log_function(CountAndDrop);
  // The failed handshakes are error lines: GRPC_VERBOSITY=NONE in the
  // environment would hide them, and a lower level would only cost.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  // The protobuf runtime complains on stderr about requests it cannot decode.
  google::protobuf::SetLogHandler(nullptr);
}

void CountHandshakeFailuresInto(metrics::Registry* registry) {
  handshake_figures.store(registry, std::memory_order_release);
}

void TurnOffMutexDeadlockDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace qnh::service
