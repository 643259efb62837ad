#include "service/grpc_library_log.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

namespace qnh::service {
namespace {

void Drop(gpr_log_func_args*) {}

}  // namespace

void SilenceGrpcLibraryLog() {
  gpr_set_log_function(Drop);
  // The protobuf runtime complains on stderr about requests it cannot decode.
  google::protobuf::SetLogHandler(nullptr);
}

void TurnOffMutexDeadlockDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace qnh::service
