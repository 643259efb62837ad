// The http and https URLs the HTTP probes fetch, read as a client needs
// them: where to connect, what to name in the Host header, what to ask
// for. A URL that is not well-formed is refused with a short reason ("Bad
// hostname", "Unsupported URL scheme") that the probes' messages show.
#pragma once

#include <string>

#include "base/error.h"

namespace qnh::net {

// A URL as the clients need it.
struct HTTPURL {
  std::string text;   // as given
  bool tls = false;   // https
  std::string host;   // IPv6 literals in brackets
  std::string port;   // the scheme's default when the URL names none
  std::string authority;  // host, and ":port" unless the scheme's default: the Host header
  std::string target;     // path and query
};

// The parts of an http or https `url`; an error `parse "<url>": <reason>`
// when it is not well-formed.
Result<HTTPURL> ParseHTTPURL(const std::string& url);

}  // namespace qnh::net
