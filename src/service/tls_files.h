// The server's certificate files, checked before gRPC's TLS sees them.
//
// gRPC 1.51's file-watching certificate provider serves whatever pair it
// reads: a key that does not match its certificate makes every new
// handshake fail (the last good pair is dropped with it), and an expired
// certificate or a chain that does not verify is handed to every client.
// So the daemon reads the operator's files itself, checks them here, and
// gives the library only what passed (tls_credentials.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace qnh::service {

// A certificate or key file is a few KB; a bundle of CAs rarely 1 MB.
inline constexpr size_t kMaxPEMFileBytes = size_t{1} << 20;

struct ServerIdentity {
  // The certificate chain, then the key, in PEM: one file, so that one
  // rename swaps both.
  std::string pem;
  std::chrono::system_clock::time_point not_after;  // the leaf's
  std::chrono::system_clock::time_point not_before;  // the leaf's
};

// Reads and checks the certificate chain and key of `tls`: both parse as
// PEM (an encrypted key does not), the chain holds at least one
// certificate and each is signed by the one after it, the key belongs to
// the first, and the first is valid at `now`. Errors name the setting, the
// file and the reason, as in "server.tls.key_file /etc/k.pem: the key does
// not match the certificate of server.tls.cert_file /etc/c.pem".
Result<ServerIdentity> LoadServerIdentity(const config::TLSConfig& tls, std::chrono::system_clock::time_point now);

// The client CA bundle of `tls` in PEM, at least one certificate.
Result<std::string> LoadClientCA(const config::TLSConfig& tls);

}  // namespace qnh::service
