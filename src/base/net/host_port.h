// Splitting network addresses written as text: "host:port", "[v6]:port",
// ":port". The listener, the probes and the log destinations all read such
// texts; they split them here so that every one treats brackets and colons
// alike. Nothing here resolves names or opens sockets.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace qnh::net {

// The two halves of an address text; views into the text that was split.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// `host` without the brackets of "[v6]"; any other text as it is.
std::string_view Unbracketed(std::string_view host);

// Splits at the last colon that is not inside brackets, so an IPv6
// literal's own colons stay in the host, brackets included. Nothing when
// the text names no port. Accepts any host: callers check it themselves.
std::optional<HostPort> SplitAtPort(std::string_view address);

// The strict split of an address that must name a port: "host:port",
// "[v6]:port" or ":port", the host unbracketed; a bare IPv6 address needs
// brackets. Fails with "address <address>: missing port in address", "...:
// missing ']' in address" or "...: too many colons in address". The port is
// not checked.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace qnh::net
