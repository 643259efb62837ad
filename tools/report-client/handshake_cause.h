// Why a TLS connection to the daemon failed, in words an operator can act on.
//
// gRPC tells a client whose handshake failed little: "Socket closed" when
// the server wanted a client certificate and got none, or refused the one
// it got. So after a failed connection the client makes one TLS handshake
// of its own to the same address, with the same CA, client pair and name,
// and reads what OpenSSL saw: whether the server asked for a certificate,
// how the server's certificate failed verification, and the alert or the
// close that ended it.
#pragma once

#include <string>

#include "options.h"

namespace qnh::report_client {

// The cause, as "the server asked for a client certificate: give
// --tls-client-cert and --tls-client-key"; empty when the handshake passes
// or fails for a reason it cannot tell (no connection at all included).
// Waits at most `opts.connect_timeout` for the connection and as long for
// the handshake.
std::string HandshakeCause(const Options& opts);

}  // namespace qnh::report_client
