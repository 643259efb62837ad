// TCP ports on 127.0.0.1 for tests and benchmarks: a socket bound to a port
// the system chose, a port that was free a moment ago, a connection to a
// port and whether anything accepts on it.
#pragma once

#include <string>

namespace qnh::testing {

// A TCP socket bound to 127.0.0.1 at a port the system chose, closed with
// the object. Until it listens, connections to the port are refused, and
// while it is held no other socket takes the port.
class LoopbackSocket {
 public:
  // `flags` are or-ed into SOCK_STREAM (SOCK_NONBLOCK, SOCK_CLOEXEC).
  explicit LoopbackSocket(int flags = 0);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  // 0 when the socket could not be bound.
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  int fd_;
  int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago, for a program that must
// be told its port before it starts.
int FreeLoopbackPort();

// A blocking socket connected to 127.0.0.1:`port`, for the caller to
// close; -1 when nothing accepts there.
int ConnectToLoopback(int port);

// True when 127.0.0.1:`port` accepts a connection now.
bool LoopbackAccepts(int port);

}  // namespace qnh::testing
