#include "service/grpc_polling.h"

#include <cstdlib>

namespace qnh::service {

void UseOwnDescriptorsPerQueue() {
  // The library reads its configuration from the environment when it starts.
  ::setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0);
}

}  // namespace qnh::service
