// Who may ask for reports over mutual TLS: the identity check.
//
// The TLS handshake has verified the client's certificate against the
// client CA; this check then reads the identity it presents from the
// call's auth context (its DNS and URI subject alternative names; its
// common name only when it has no subject alternative name at all, as the
// kubelet and etcd do) and lets the call through when one of them is
// allowed. It runs as the server's auth metadata processor, before any
// service sees the call, so every method but grpc.health.v1's is refused
// with PERMISSION_DENIED, unknown ones included; probes of the daemon's
// own health stay open to every verified client. Each refusal writes the
// warn record "client identity not allowed" with the field "identity".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/auth_metadata_processor.h>

#include "log/logger.h"

namespace qnh::service {

// The identities a verified peer presents, as described above; empty when
// it presented none (a plaintext or unverified peer).
std::vector<std::string> PresentedIdentities(const grpc::AuthContext& context);

class ClientIdentityCheck final : public grpc::AuthMetadataProcessor {
 public:
  ClientIdentityCheck(const log::Logger& logger, std::vector<std::string> allowed);

  // Runs on the thread that read the call's headers: it only compares texts.
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& auth_metadata, grpc::AuthContext* context,
                       OutputMetadata* consumed_auth_metadata, OutputMetadata* response_metadata) override;

  // Calls refused so far.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  const log::Logger& logger_;
  const std::vector<std::string> allowed_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace qnh::service
