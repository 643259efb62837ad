/*
 * Tests the address splitters. `SplitAtPort` cuts at the last colon outside brackets, keeps
 * brackets and returns nothing when there is no such colon. `SplitHostPort` also strips one
 * bracket pair and refuses a missing port, a bare IPv6 address or an unclosed bracket with a
 * reason. `Unbracketed` strips brackets only as a pair.
 */
#include "base/net/host_port.h"

#include <string>

#include <gtest/gtest.h>

namespace qnh::net {
namespace {

// Renders a split as "host|port" or "none", so optional and Result outcomes compare as plain
// strings.
std::string Shown(std::optional<HostPort> parts) {
  return parts ? std::string(parts->host) + "|" + std::string(parts->port) : "none";
}

// A failed split shows its error text, which is what the error cases expect.
std::string Shown(const Result<HostPort>& parts) {
  return parts.ok() ? Shown(std::optional<HostPort>(parts.value())) : parts.error().text();
}

TEST(HostPortTest, SplitAtPortKeepsBracketsAndIPv6Colons) {
  struct Case {
    std::string_view address;
    std::string want;
  } cases[] = {
      {"127.0.0.1:10248", "127.0.0.1|10248"},
      {"node:80", "node|80"},
      {":63203", "|63203"},
      {"node:", "node|"},
      {"[::1]:443", "[::1]|443"},
      {"[fe80::1%eth0]:9", "[fe80::1%eth0]|9"},
      {"[::1]", "none"},  // the colons inside brackets are the address's own
      {"node", "none"},
      {"::1:80", "::1|80"},  // unbracketed: the last colon, the host is not checked
      {"", "none"},
  };
  // An empty host or port is a valid split; only a missing colon gives "none".
  for (const Case& c : cases) EXPECT_EQ(Shown(SplitAtPort(c.address)), c.want) << c.address;
}

TEST(HostPortTest, SplitHostPortUnbracketsAndRefusesAmbiguousAddresses) {
  struct Case {
    std::string_view address;
    std::string want;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1|0"},
      {"[::1]:0", "::1|0"},
      {":0", "|0"},
      {"[]:0", "|0"},
      {"host:", "host|"},  // the port is the caller's to check
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:0", "address ::1:0: too many colons in address"},
      {"[::1:0", "address [::1:0: missing ']' in address"},
      {"[::1]", "address [::1]: missing ']' in address"},  // the last colon is inside the brackets
  };
  // "[]:0" yields an empty host, the same as ":0".
  for (const Case& c : cases) EXPECT_EQ(Shown(SplitHostPort(c.address)), c.want) << c.address;
}

TEST(HostPortTest, UnbracketedRemovesOnlyAWholePair) {
  struct Case {
    std::string_view host;
    std::string_view want;
  } cases[] = {{"[::1]", "::1"}, {"[]", ""}, {"::1", "::1"}, {"[::1", "[::1"}, {"::1]", "::1]"}, {"[", "["}};
  // Brackets are removed only when the text both starts with '[' and ends with ']'; a lone bracket
  // on either side is left as it is.
  for (const Case& c : cases) EXPECT_EQ(Unbracketed(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace qnh::net
