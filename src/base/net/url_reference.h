// A small reader for URL references of any scheme (RFC 3986 shapes),
// enough to accept file references as log destinations and to refuse
// everything else with a precise reason. The probes' http and https URLs
// have their own reader (http_url.h), whose reasons their messages show.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qnh::net {

struct URLReference {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "file:x": a scheme with a path that is not rooted
  bool has_user = false;
  std::string user;  // as written
  std::string host;  // as written, port included
  bool omit_host = false;  // "file:/x": a scheme and a rooted path, no "//"
  std::string path;        // percent-decoded
  std::string raw_path;    // as written
  bool force_query = false;  // a lone "?" at the end
  std::string query;         // as written
  std::string fragment;      // as written

  // The host without port and IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's colon; empty when there are none.
  std::string Port() const;
  // The reference written out again.
  std::string String() const;
};

// Reads `text`; the error reads `parse "<text>": <reason>`.
Result<URLReference> ParseURLReference(std::string_view text);

}  // namespace qnh::net
