#include "service/grpc_library_log.h"

#include <grpc/support/log.h>

namespace qnh::service {
namespace {

void Drop(gpr_log_func_args*) {}

}  // namespace

void SilenceGrpcLibraryLog() { gpr_set_log_function(Drop); }

}  // namespace qnh::service
