// Socket addresses as bind(2) and connect(2) take them. The listener binds
// and the probes connect to UNIX-domain sockets named by a path; both
// build that address here, with the same limit on the path's length.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace qnh::net {

// An address of any family and the length that the system calls take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address of the UNIX-domain socket at `path`; nothing when the path is
// empty or does not fit (with its terminating zero) in sun_path. Callers
// name the failure in their own words.
std::optional<SocketAddress> UnixSocketAddress(std::string_view path);

}  // namespace qnh::net
