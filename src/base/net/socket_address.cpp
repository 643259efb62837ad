/*
 * Builds the UNIX-domain socket address that both bind and connect take.
 */
#include "base/net/socket_address.h"

#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace qnh::net {

std::optional<SocketAddress> UnixSocketAddress(std::string_view path) {
  SocketAddress address;
  auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
  if (path.empty() || path.size() >= sizeof(un->sun_path)) return std::nullopt;
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // The length counts the terminating zero, which is already there because the storage starts
  // zeroed.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

}  // namespace qnh::net
