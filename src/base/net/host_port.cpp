/*
 * Splits address texts into views of the caller's text, so that text must outlive the HostPort.
 * SplitAtPort is lenient and keeps brackets; SplitHostPort is strict and unbrackets the host.
 */
#include "base/net/host_port.h"

#include <fmt/format.h>

namespace qnh::net {

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<HostPort> SplitAtPort(std::string_view address) {
  const size_t bracket = address.rfind(']');
  const size_t colon = address.rfind(':');
  // A colon before the last ']' belongs to an IPv6 literal: "[::1]" gives nothing, and "[::1]:80"
  // gives host "[::1]" and port "80".
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return std::nullopt;
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", address, why)); };
  // The last colon even inside brackets: "[::1]" reads as a broken bracket, not as a missing port.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  // "[::1]:8080" gives host "::1".
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = Unbracketed(host);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  // ":80" gives an empty host, and "h:" an empty port.
  return HostPort{host, address.substr(colon + 1)};
}

}  // namespace qnh::net
