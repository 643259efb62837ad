// Connections that a probe opens, owns and closes itself.
//
// A probe connects its own socket, so that everything about the connection
// (how long connecting may take, when it closes) is decided by the probe's
// own time-outs and nothing outlives the call. Sockets are non-blocking:
// every wait on one is a poll(2) bounded by a deadline on the steady clock.
// Failures read like "dial tcp 127.0.0.1:10248: connect: connection refused";
// one that ran out of time carries `kErrIOTimeout`, any other dial failure
// the `refused` mark.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "probes/failure_reason.h"

namespace qnh::healthzcheck {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Carried by every failure that happened because a deadline passed; it
// marks the failure as a timeout (failure_reason.h).
inline const Error kErrIOTimeout = Error::WithCause("i/o timeout", ReasonMark(FailureReason::kTimeout));

// Carried by a failure for the daemon's own want of descriptors, memory,
// buffers or threads: the component has not been asked, so its health is
// not known. A component's own refusal (EAGAIN from connect() on a UNIX
// socket: its backlog is full) is not one.
inline const Error kErrOwnResources = Error::New("the daemon is short of its own resources");

// The failed system call `call` with `code`, in the network form
// ("socket: too many open files"); EMFILE, ENFILE, ENOMEM and ENOBUFS carry
// kErrOwnResources.
Error SystemCallError(std::string_view call, int code);

// A new non-blocking, close-on-exec socket; every probe socket is made here.
Result<UniqueFd> OpenSocket(int family, int type, int protocol = 0);

// A socket address as the resolver yields it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "1.2.3.4" or "[::1]".
  std::string Host() const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string ToString() const;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), leaving what
// poll(2) saw in `seen` when given. False when the deadline passed first.
bool WaitFor(int fd, short events, Deadline deadline, short* seen = nullptr);

// The longest keep-alive period a TCP socket takes (the kernel's bound for
// TCP_KEEPIDLE and TCP_KEEPINTVL).
inline constexpr std::chrono::seconds kMaxKeepAlivePeriod{32767};

// TCP settings of a dialled connection.
struct TCPOptions {
  // Keep-alive probes at this period, at most kMaxKeepAlivePeriod (the
  // caller's settings see to it); 0 leaves keep-alive off.
  std::chrono::seconds keepalive{0};
  // Small writes go out at once. A client that writes its request in one
  // piece and then only reads gains nothing from it.
  bool no_delay = true;
};

// A dialled socket and how many of the bytes handed to the dial it has sent.
struct Dialled {
  UniqueFd fd;
  size_t sent = 0;
};

// Connects to the first of `addresses` that accepts before `deadline`.
// `first`, the bytes the caller sends first, goes out as soon as the
// connection takes it; the caller sends what is left (all of it when the
// dial had to wait for the connect).
Result<Dialled> DialTCP(const std::vector<Address>& addresses, Deadline deadline, const TCPOptions& options = {},
                        std::string_view first = {});

// Connects to the UNIX-domain stream socket at `path` before `deadline`.
Result<UniqueFd> DialUnix(const std::string& path, Deadline deadline);

// Sends all of `data` on the non-blocking socket `fd`, waiting while it is
// full, before `deadline`. A peer that has gone gives "write: broken pipe",
// never SIGPIPE, marked `protocol`: the exchange broke off.
Error SendAll(int fd, std::string_view data, Deadline deadline);

}  // namespace qnh::healthzcheck
