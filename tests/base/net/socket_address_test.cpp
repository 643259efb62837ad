/*
 * Checks that UnixSocketAddress accepts a path only while the path and its terminating zero fit in
 * sun_path, and refuses an empty path. An accepted address must carry AF_UNIX and the same path.
 */
#include "base/net/socket_address.h"

#include <sys/un.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace qnh::net {
namespace {

TEST(SocketAddressTest, UnixPathsThatFitWithTheirTerminatingZero) {
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
  struct Case {
    std::string path;
    bool fits;
  } cases[] = {
      {"/run/containerd/containerd.sock", true},
      {std::string(kRoom - 1, 'x'), true},
      {std::string(kRoom, 'x'), false},  // no room left for the zero
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<SocketAddress> address = UnixSocketAddress(c.path);
    ASSERT_EQ(address.has_value(), c.fits) << c.path.size();
    if (!address) continue;
    const auto* un = reinterpret_cast<const sockaddr_un*>(&address->storage);
    EXPECT_EQ(address->family(), AF_UNIX);
    EXPECT_EQ(std::string(un->sun_path), c.path);
    // The length counts the terminating zero as well. For the 31-byte containerd path it is
    // offsetof(sun_path) plus 32.
    EXPECT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
  }
}

}  // namespace
}  // namespace qnh::net
