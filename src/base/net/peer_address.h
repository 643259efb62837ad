// A client's address as the servers name and count it.
//
// gRPC names the peer of each call in a text of its own
// ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000", "unix:..."); the connection
// budget names the sockets it admits the same way, so that a call finds
// its connection, and counts each peer by an address: the IPv4 address, or
// the IPv6 address's /64, which one host usually holds whole. The report
// queue shares its rounds by the host of the text instead. Every reading
// of those texts is here.
//
// Thread-compatible: plain functions of their arguments.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace qnh::net {

// The /64 an IPv6 address belongs to, as "2001:db8:0:1::/64".
std::string Prefix64(const in6_addr& address);

// The address the peer `addr` is counted by: the IPv4 address (one mapped
// into IPv6 as IPv4), or the IPv6 address's /64; "" for other families.
std::string CountedAddress(const sockaddr* addr);

// The peer of the connected socket `fd` in gRPC's text: "ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000" (an IPv4 address mapped into IPv6 as IPv4); "" for
// other sockets. `address` gets the address it is counted by
// (CountedAddress).
std::string PeerText(int fd, std::string* address);

// The host of gRPC's peer text: "ipv4:10.0.0.1:5000" -> "10.0.0.1",
// "ipv6:[::1]:5000" -> "[::1]"; other peers (UNIX sockets) are kept whole.
std::string PeerHost(std::string_view peer);

// The peer text without its scheme: "ipv4:10.0.0.1:5000" -> "10.0.0.1:5000".
std::string_view PeerHostPort(std::string_view peer);

}  // namespace qnh::net
