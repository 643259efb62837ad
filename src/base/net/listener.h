// The server's listening socket, opened by the program itself.
//
// gRPC's own port binding reports a failure without the system's reason, so
// the socket is opened here and its errors carry the words of the system
// call that failed, in the form "listen tcp 127.0.0.1:5000: bind: address
// already in use". Accepted connections are handed to the gRPC server.
//
// Network kinds: "tcp" (IPv4 or IPv6 by the address; an empty host listens
// on every local address of both families), "tcp4", "tcp6" and "unix" (the
// whole address text is the socket's path). SO_REUSEPORT is never set: two
// daemons must not share a port.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/net/event_fd.h"

namespace qnh::net {

class Listener {
 public:
  // Opens a listening socket of kind `network` on `address`.
  static Result<Listener> Listen(std::string_view network, std::string_view address);
  // What Listen would say of the kind and the address (names are looked
  // up), without opening anything.
  static Error Check(std::string_view network, std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  int fd() const { return fd_.get(); }
  // Accepts connections until `stop` is raised and hands each one, as a
  // non-blocking descriptor that the callee then owns, to `handle`. Returns
  // success on stop; an error when accepting fails for good. A shortage of
  // descriptors or memory only pauses accepting.
  Error AcceptUntil(const EventFd& stop, const std::function<void(int fd)>& handle) const;

 private:
  Listener(UniqueFd fd, std::string_view network, std::string_view address);
  void Close();

  UniqueFd fd_;
  std::string network_;
  std::string address_;
  bool unlink_on_close_ = false;  // a UNIX socket's path that this listener made
};

}  // namespace qnh::net
