// Which client certificates a TLS listener trusts now: the client CA
// bundle and the CRLs of its crl_file, one generation per change that its
// refresher installs.
//
// OpenSSL's own verification in a handshake sees only the bundle a library
// was given once; gRPC's CRL directory reads a list once and never sees it
// change. So every listener with mutual TLS verifies a client's chain
// against the generation in force: at its handshake, and again on a
// connection already open once the generation has changed (gRPC's calls,
// the metrics endpoint's requests), so that a revocation reaches it.
//
// Threads: every method may be called from any thread at once; `Install`
// publishes a generation whole.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tls/files.h"
#include "tls/refusal.h"

namespace qnh::tls {

// What the trust in force says of one chain.
struct TrustVerdict {
  bool trusted = false;
  Refusal reason = Refusal::kUntrusted;  // when refused
  std::string why;                       // when refused
  // The verdict holds until then (the chain's first expiry).
  std::chrono::system_clock::time_point until = std::chrono::system_clock::time_point::max();
};

class TrustStore {
 public:
  // Puts `files` in force as the next generation.
  void Install(const ClientTrustFiles& files);
  // The generation in force: 0 before the first Install.
  uint64_t generation() const;

  // The current generation's verdict on the client's certificate `leaf` at
  // `now`, with the other certificates it sent as intermediates (`rest`,
  // may be null): they may hold a root, which vouches for nothing.
  TrustVerdict Verify(X509* leaf, STACK_OF(X509) * rest, std::chrono::system_clock::time_point now) const;
  // The same of PEM texts, as gRPC hands them over.
  TrustVerdict Verify(std::string_view certificate_pem, std::string_view chain_pem,
                      std::chrono::system_clock::time_point now) const;

 private:
  struct Generation;
  std::atomic<std::shared_ptr<const Generation>> current_;
};

}  // namespace qnh::tls
