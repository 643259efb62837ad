// Counts the TLS handshakes with clients that failed, by reason.
//
// gRPC 1.51 runs the handshake inside its TLS server credentials and tells
// the program nothing when one fails; its only trace is the transport
// security's own error line "Handshake failed with fatal error SSL_ERROR_SSL:
// error:0A0000C7:SSL routines::peer did not return a certificate.", which
// comes through the library's log hook, preceded, when OpenSSL refused the
// client's chain, by "Certificate verify failed with code 10" (OpenSSL's
// X509_V_ERR_* number) on the same thread. This reads those two lines and
// maps them to the fixed reasons of metrics::HandshakeFailure, so that no
// text of a peer's reaches a label.
#pragma once

#include <optional>
#include <string_view>

#include "metrics/registry.h"

namespace qnh::service {

// Reads one line of gRPC's log (the source file that wrote it and the
// message). Returns the reason when the line reports a failed handshake;
// remembers a certificate verification error for the next such line of
// the calling thread.
std::optional<metrics::HandshakeFailure> ReadHandshakeLogLine(std::string_view file, std::string_view message);

}  // namespace qnh::service
