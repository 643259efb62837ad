/*
 * Loopback TCP helpers built on one address builder. LoopbackSocket binds port 0 and reads back
 * the port the kernel chose. FreeLoopbackPort takes such a port and releases it as its temporary
 * socket closes. ConnectToLoopback and LoopbackAccepts probe a port by connecting to it.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qnh::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. If socket, bind or
// getsockname fails, `port_` stays 0.
LoopbackSocket::LoopbackSocket(int flags) : fd_(::socket(AF_INET, SOCK_STREAM | flags, 0)) {
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackSocket::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The temporary socket closes at the end of this expression, so the port is unbound again by the
// time the caller uses it.
int FreeLoopbackPort() { return LoopbackSocket(SOCK_CLOEXEC).port(); }

int ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // A failed connect still closes its descriptor, so a probe leaks none.
  if (fd >= 0) ::close(fd);
  return -1;
}

bool LoopbackAccepts(int port) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace qnh::testing
