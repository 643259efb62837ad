// A TLS listener's files, checked before any TLS library sees them.
//
// gRPC 1.51's file-watching certificate provider serves whatever pair it
// reads: a key that does not match its certificate makes every new
// handshake fail (the last good pair is dropped with it), and an expired
// certificate or a chain that does not verify is handed to every client.
// So the daemon reads the operator's files itself, checks them here, and
// gives the library (gRPC's credentials, the metrics endpoint's OpenSSL
// context) only what passed. Each listener's files are one section of the
// configuration, `server.tls` or `metrics.tls`, whose key prefix every
// error names.
//
// Threads: the functions share nothing; call them from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/openssl_handles.h"
#include "config/config.h"

namespace qnh::tls {

// A certificate or key file is a few KB; a bundle of CAs rarely 1 MB.
inline constexpr size_t kMaxPEMFileBytes = size_t{1} << 20;

struct ServerIdentity {
  // The certificate chain, then the key, in PEM: one file, so that one
  // rename swaps both.
  std::string pem;
  // The same, parsed: the chain leaf first, and the key.
  std::vector<OpenSSLPtr<X509>> chain;
  OpenSSLPtr<EVP_PKEY> key;
  std::chrono::system_clock::time_point not_after;  // the leaf's
  std::chrono::system_clock::time_point not_before;  // the leaf's
};

// Reads and checks the certificate chain and key of `tls`, the section
// `section` ("server.tls"): both parse as PEM (an encrypted key does not),
// the chain holds at least one certificate and each is signed by the one
// after it, the key belongs to the first, and the first is valid at `now`.
// Errors name the setting, the file and the reason, as in
// "server.tls.key_file /etc/k.pem: the key does not match the certificate
// of server.tls.cert_file /etc/c.pem".
Result<ServerIdentity> LoadServerIdentity(const config::TLSConfig& tls, std::string_view section,
                                          std::chrono::system_clock::time_point now);

// The client CA bundle of `tls` in PEM, at least one certificate.
Result<std::string> LoadClientCA(const config::TLSConfig& tls, std::string_view section);

// What decides which client certificates are trusted: the client CA bundle
// (as text for the library's handshakes, and parsed) and the revocation
// lists of crl_file, if set.
struct ClientTrustFiles {
  std::string ca_pem;
  std::vector<OpenSSLPtr<X509>> cas;
  std::vector<OpenSSLPtr<X509_CRL>> crls;
  // The earliest next update of the lists; the end of time without one.
  std::chrono::system_clock::time_point crls_next_update = std::chrono::system_clock::time_point::max();
};

// Reads and checks the client CA bundle and the CRL file of `tls`. Each
// list of the CRL file (PEM, one or more) must parse, be signed by a
// certificate of the bundle (a list of another CA would revoke nothing),
// and be in force at `now`: issued before it and not past its next update.
// Errors name the setting, the file and the reason, as in
// "server.tls.crl_file /etc/crl.pem: CRL 1 is past its next update
// (2026-01-02 00:00:00 UTC)".
Result<ClientTrustFiles> LoadClientTrust(const config::TLSConfig& tls, std::string_view section,
                                         std::chrono::system_clock::time_point now);

// What a refresher compares to tell that the files of `tls` changed: each
// file's path, device, inode, size and modification time, or the errno of
// its stat.
using FilesSeen = std::string;
FilesSeen LookAt(const config::TLSConfig& tls);

// gRPC and OpenSSL hold a served key in their heap for the handshakes,
// where no advice on pages reaches it: no core dump of this process is
// written (a core limit of 0), and no process of the same user may read its
// memory (not dumpable). Called by every listener that loads a key.
Error KeepKeyOutOfCoreDumps();

}  // namespace qnh::tls
