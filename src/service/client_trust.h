// Which client certificates the server trusts now, checked again on every
// call, so that a revocation reaches connections already open.
//
// With mutual TLS the handshake verifies a client's chain once; a
// connection then lives as long as its client keeps it. The trust in
// force is the client CA bundle and the CRLs of crl_file, one generation
// per change the refresh thread installs (tls_credentials.h), held by a
// tls::TrustStore (tls/trust.h). It is applied:
//
// - at every handshake, after OpenSSL's own verification against the
//   library's copy of the bundle, by `HandshakeVerifier` (gRPC's CRL
//   directory would not do: the library reads a list once and never sees
//   a changed file). A refusal closes the connection and counts under its
//   reason, revoked_certificate included;
// - on every call, by `CheckCall` from the auth metadata processor
//   (client_identity.h): the certificate the connection's handshake showed,
//   verified against the current generation. The verdict is cached per
//   connection and generation, until the chain's first certificate to
//   expire does. A refused call gets PERMISSION_DENIED; the first refusal
//   of a connection under a generation writes the warn record "client
//   certificate no longer trusted" {identity, error} and counts under its
//   reason; and the connection is closed once it has no call in flight.
//
// The auth context a call's processor sees is its connection's, so the
// address of the connection's certificate property tells connections apart; a
// call that got past the processor also tells, through `PeerRecorder`'s
// interceptor, which peer (gRPC's peer text) that connection is, which is
// what closing it needs. A connection none of whose calls ever got past
// is refused on each call and closed by the idle bound instead. Each
// entry also holds a digest of its certificate, so that a later connection whose
// property happens to sit at the same address is never taken for it.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/support/server_interceptor.h>

#include "log/logger.h"
#include "metrics/registry.h"
#include "tls/files.h"
#include "tls/trust.h"

namespace qnh::service {

using tls::TrustVerdict;

class ClientTrust : public std::enable_shared_from_this<ClientTrust> {
 public:
  // `close_peer` closes the connection of a peer (gRPC's peer text) once
  // it has no call in flight.
  // `figures`: where refused certificates are counted; null where the
  // metrics are off.
  ClientTrust(const log::Logger& logger, std::function<void(std::string_view peer)> close_peer,
              metrics::Registry* figures);
  metrics::Registry* figures() const { return figures_; }

  // Puts `files` in force as the next generation.
  void Install(const tls::ClientTrustFiles& files) { store_.Install(files); }

  // The current generation's verdict on the client's certificate at `now`,
  // with the other certificates it sent as intermediates (PEM).
  TrustVerdict Verify(std::string_view certificate_pem, std::string_view chain_pem,
                      std::chrono::system_clock::time_point now) const {
    return store_.Verify(certificate_pem, chain_pem, now);
  }

  // The verdict for a call on the connection of `context`, as described above.
  TrustVerdict CheckCall(const grpc::AuthContext& context);

  // For the TLS credentials' handshakes.
  std::shared_ptr<grpc::experimental::CertificateVerifier> HandshakeVerifier();
  // For the server's interceptors: notes the peer of each call's connection.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> PeerRecorder();
  void NotePeer(const grpc::AuthContext& context, std::string_view peer);

 private:
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  struct Seen {
    Digest digest{};
    uint64_t generation = 0;
    TrustVerdict verdict;
    std::string peer;  // "" until a call got past the processor
    std::chrono::steady_clock::time_point last_call;
  };

  // Forgets connections that cannot still be open when the table is full.
  void Prune(std::chrono::steady_clock::time_point now);

  const log::Logger& logger_;
  metrics::Registry* const figures_;
  const std::function<void(std::string_view)> close_peer_;
  tls::TrustStore store_;
  std::mutex mu_;
  std::unordered_map<const void*, Seen> seen_;  // by the address of the connection's certificate
};

}  // namespace qnh::service
