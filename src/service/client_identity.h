// Who may ask for reports over mutual TLS: the check of every call.
//
// The TLS handshake has verified the client's certificate against the
// client CA. Every call is first checked against the trust in force now
// (client_trust.h): a certificate that a changed client CA file or CRL
// refuses gets PERMISSION_DENIED, for every method, health included. The
// identity check then reads the identity the certificate presents from the
// call's auth context (its DNS and URI subject alternative names; its
// common name only when it has no subject alternative name at all, as the
// kubelet and etcd do) and lets the call through when one of them is
// allowed. It runs as the server's auth metadata processor, before any
// service sees the call, so every method but grpc.health.v1's is refused
// with PERMISSION_DENIED, unknown ones included; probes of the daemon's
// own health stay open to every verified client. Each refusal writes the
// warn record "client identity not allowed" with the field "identity".
// A certificate may hold thousands of names: the record and the status
// message show them bounded (tls::ShownIdentities, tls/identity.h), well
// inside a client's limit on the size of its trailers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/auth_metadata_processor.h>

#include "log/logger.h"
#include "service/client_trust.h"

namespace qnh::service {

// The identities a verified peer presents, as tls::CertificateIdentities
// reads them of a certificate; empty when it presented none (a plaintext or
// unverified peer).
std::vector<std::string> PresentedIdentities(const grpc::AuthContext& context);

class ClientIdentityCheck final : public grpc::AuthMetadataProcessor {
 public:
  // `allowed` empty: every client the trust vouches for.
  ClientIdentityCheck(const log::Logger& logger, std::shared_ptr<ClientTrust> trust, std::vector<std::string> allowed);

  // Runs on the thread that read the call's headers: it compares texts,
  // and verifies a chain once per connection and trust generation.
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& auth_metadata, grpc::AuthContext* context,
                       OutputMetadata* consumed_auth_metadata, OutputMetadata* response_metadata) override;

 private:
  const log::Logger& logger_;
  const std::shared_ptr<ClientTrust> trust_;
  const std::vector<std::string> allowed_;
};

}  // namespace qnh::service
