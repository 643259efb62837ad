/*
 * Turns a connected socket's peer into gRPC's peer text and into the address the connection budget
 * counts it by, and reads the host back from those texts. An IPv4 address mapped into IPv6 is
 * treated as IPv4 in both, so a client that reaches a dual-stack listener is counted the same as
 * on an IPv4 socket.
 */
#include "base/net/peer_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qnh::net {

std::string Prefix64(const in6_addr& address) {
  in6_addr prefix = address;
  // Zeroing bytes 8 to 15 keeps the first 64 bits: 2001:db8:0:1:a:b:c:d gives "2001:db8:0:1::/64".
  std::memset(&prefix.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return fmt::format("{}/64", text);
}

std::string CountedAddress(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return Prefix64(in6->sin6_addr);
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return host;
  }
  if (addr->sa_family != AF_INET) return "";
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, host, sizeof host);
  return host;
}

std::string PeerText(int fd, std::string* address) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Cleared first, so every early return leaves `address` empty.
  address->clear();
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return "";
  *address = CountedAddress(reinterpret_cast<const sockaddr*>(&addr));
  if (addr.ss_family == AF_INET) {
    return fmt::format("ipv4:{}:{}", *address, ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  const uint16_t port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return fmt::format("ipv4:{}:{}", *address, port);
  char host[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("ipv6:[{}]:{}", host, port);
}

std::string PeerHost(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.substr(0, scheme.size()) != scheme) continue;
    const std::string_view address = peer.substr(scheme.size());
    // rfind keeps the colons inside the brackets: "ipv6:[::1]:5000" gives "[::1]".
    return std::string(address.substr(0, address.rfind(':')));
  }
  return std::string(peer);
}

// Without any colon, npos + 1 wraps to 0 and the whole text is returned.
std::string_view PeerHostPort(std::string_view peer) { return peer.substr(peer.find(':') + 1); }

}  // namespace qnh::net
