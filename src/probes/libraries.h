// The libraries the probes call into, set up once for a whole run.
//
// c-ares, which looks up the probes' host names (resolver.h), is
// initialised here and cleaned up at the end; OpenSSL's SSL library is
// initialised here, so that a failure shows at start rather than in a
// probe. The probes' TLS client settings live here too, one context that
// every HTTPS probe of the run shares (making it costs more than the
// handshake's own cryptography): the server's certificate and name are not
// checked, no session is kept or resumed, and a close without close_notify
// ends a body like any close (probe_connection.h says why).
//
// The command makes one `ProbeLibraries` in its start-up, before any probe
// can run, and keeps it until the run ends; tests and benchmarks that call
// the probes without the command make their own. At most one is initialised
// at a time; the probes reach its context through `TLSContext()`. OpenSSL
// itself is left to its own exit handler, as gRPC uses it too.
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"

namespace qnh::healthzcheck {

class ProbeLibraries {
 public:
  // Nothing initialised yet.
  ProbeLibraries() = default;
  // Frees the TLS context and cleans c-ares up, when `Init` has succeeded.
  ~ProbeLibraries();
  ProbeLibraries(const ProbeLibraries&) = delete;
  ProbeLibraries& operator=(const ProbeLibraries&) = delete;

  // Initialises c-ares and OpenSSL's SSL library and makes the TLS context.
  // Fails with "error initialising probe libraries: <cause>", undoing what
  // it had done, or when another `ProbeLibraries` is initialised already.
  Error Init();

  // The TLS context of the initialised `ProbeLibraries`; null when none is.
  static SSL_CTX* TLSContext();

 private:
  SSL_CTX* context_ = nullptr;  // set by a successful Init
};

}  // namespace qnh::healthzcheck
