// Self-signed certificates for the TLS stand-ins.
//
// The node's API server presents a certificate this host does not trust, often
// for a name other than the one dialled. `WriteSelfSignedPEM` makes such a
// certificate for any host name, so tests can show that only the status code
// decides.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qnh::fakes {

// Writes a fresh EC P-256 key and a one-day self-signed certificate for `host`
// (subject CN and DNS name) into one PEM file, `<dir>/<host>.pem`, certificate
// first. Returns its path; it serves as both certificate and key file.
Result<std::string> WriteSelfSignedPEM(std::string_view host, const std::string& dir);

}  // namespace qnh::fakes
