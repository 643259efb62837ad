// Why the client trust refused a client's certificate chain (trust.h): a
// value of its own header, so that the figures that count refusals need
// nothing else of TLS.
#pragma once

namespace qnh::tls {

// No CA of the bundle vouches for it; a certificate of it expired or not
// yet valid; a CRL revokes it; it could not be verified at all.
enum class Refusal { kUntrusted, kExpired, kRevoked, kOther };

}  // namespace qnh::tls
