#include "service/server_limits.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>

namespace qnh::service {

namespace {

// One quota for every server of the process: the health listener's shares
// the report port's.
grpc::ResourceQuota& SharedQuota() {
  static grpc::ResourceQuota* quota = [] {
    auto* made = new grpc::ResourceQuota("quor-node-health");
    made->Resize(kServerMemoryQuota);
    return made;
  }();
  return *quota;
}

}  // namespace

void ApplyServerLimits(grpc::ServerBuilder& builder) {
  builder.SetResourceQuota(SharedQuota());
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kLibraryHeaderListBytes);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::chrono::milliseconds(kHandshakeBound).count()));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(std::chrono::milliseconds(kConnectionIdleBound).count()));
  // The library inflates a compressed request whole before the 4 MiB limit
  // on requests applies: 1 MB of gzip can become 1 GiB. No client of this
  // service needs compression, so none is accepted.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
}

}  // namespace qnh::service
