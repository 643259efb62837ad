#include "base/net/peer_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <utility>

namespace qnh::net {
namespace {

// An IPv6 peer counts by its /64: one host usually holds it whole.
TEST(PeerAddressTest, IPv6CountsByItsSlash64) {
  const struct {
    const char* address;
    const char* prefix;
  } cases[] = {
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::ffff:1:2:3", "2001:db8::/64"},
      {"2001:db8:0:1:ffff::1", "2001:db8:0:1::/64"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& c : cases) {
    in6_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET6, c.address, &address), 1);
    EXPECT_EQ(Prefix64(address), c.prefix) << c.address;
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_addr = address;
    EXPECT_EQ(CountedAddress(reinterpret_cast<const sockaddr*>(&peer)), c.prefix) << c.address;
  }
}

// An IPv4 peer counts by its address, one mapped into IPv6 as IPv4 too.
TEST(PeerAddressTest, IPv4CountsByItsAddress) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &in.sin_addr), 1);
  EXPECT_EQ(CountedAddress(reinterpret_cast<const sockaddr*>(&in)), "10.1.2.3");
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr), 1);
  EXPECT_EQ(CountedAddress(reinterpret_cast<const sockaddr*>(&mapped)), "10.1.2.3");
}

// The report queue shares its rounds by the host, port dropped.
TEST(PeerAddressTest, PeerHostDropsThePort) {
  const std::pair<const char*, const char*> kCases[] = {
      {"ipv4:10.0.0.1:5000", "10.0.0.1"},
      {"ipv6:[::1]:5000", "[::1]"},
      {"ipv6:[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]"},
      {"unix:/run/x.sock", "unix:/run/x.sock"},
  };
  for (const auto& [peer, address] : kCases) EXPECT_EQ(PeerHost(peer), address) << peer;
}

TEST(PeerAddressTest, PeerHostPortDropsTheScheme) {
  EXPECT_EQ(PeerHostPort("ipv4:10.0.0.1:5000"), "10.0.0.1:5000");
  EXPECT_EQ(PeerHostPort("ipv6:[::1]:5000"), "[::1]:5000");
}

}  // namespace
}  // namespace qnh::net
