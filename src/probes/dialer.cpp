#include "probes/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/net/poll.h"
#include "base/net/socket_address.h"

namespace qnh::healthzcheck {

namespace {

Error DialError(std::string_view network, std::string_view address, const Error& cause) {
  return Error::Wrap(fmt::format("dial {} {}", network, address), cause);
}

// A dial that failed before its deadline: the connection was not made.
Error Refused(std::string_view network, std::string_view address, const Error& cause) {
  return WithReason(DialError(network, address, cause), FailureReason::kRefused);
}

Error Refused(std::string_view network, std::string_view address, std::string_view step, int err) {
  return Refused(network, address, SystemCallError(step, err));
}

void SetInt(int fd, int level, int option, int value) { ::setsockopt(fd, level, option, &value, sizeof value); }

// Set before connecting, so that the first bytes already go out with them.
void ApplyOptions(int fd, const TCPOptions& options) {
  if (options.no_delay) SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.keepalive.count() > 0) {
    const int period = static_cast<int>(options.keepalive.count());
    SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, period);
    SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, period);
  }
}

// Starts a non-blocking connect and waits for it; `address` names the peer
// in errors. A TCP connect is still under way when connect(2) returns, but
// over loopback it is usually made by then: sending `first` at once tells
// how it went without a poll, and a refusal still reads as the connect's.
Result<Dialled> Connect(int family, const sockaddr* peer, socklen_t length, std::string_view network,
                        std::string_view address, Deadline deadline, const TCPOptions* tcp, std::string_view first) {
  Result<UniqueFd> made = OpenSocket(family, SOCK_STREAM);
  if (!made.ok()) return Refused(network, address, made.error());
  UniqueFd fd = std::move(made).value();
  if (tcp != nullptr) ApplyOptions(fd.get(), *tcp);
  if (::connect(fd.get(), peer, length) == 0) return Dialled{std::move(fd), 0};
  if (errno != EINPROGRESS && errno != EAGAIN) return Refused(network, address, "connect", errno);
  if (!first.empty()) {
    const ssize_t n = ::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
    if (n > 0) return Dialled{std::move(fd), static_cast<size_t>(n)};
    if (errno != EAGAIN && errno != EINTR) return Refused(network, address, "connect", errno);
  }
  short seen = 0;
  if (!WaitFor(fd.get(), POLLOUT, deadline, &seen)) return DialError(network, address, kErrIOTimeout);
  // Writable without an error or hang-up: connected, with nothing to ask.
  if ((seen & (POLLERR | POLLHUP)) == 0) return Dialled{std::move(fd), 0};
  int err = 0;
  socklen_t err_length = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_length) != 0) err = errno;
  if (err != 0) return Refused(network, address, "connect", err);
  return Dialled{std::move(fd), 0};
}

}  // namespace

Error SystemCallError(std::string_view call, int code) {
  Error err = Error::FromNetErrno(call, code);
  const bool own = code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
  return own ? Error::WithCause(err.text(), kErrOwnResources) : err;
}

Result<UniqueFd> OpenSocket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return SystemCallError("socket", errno);
  return fd;
}

std::string Address::Host() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    return host;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
  return fmt::format("[{}]", host);
}

std::string Address::ToString() const {
  // sin_port and sin6_port sit at the same offset.
  return fmt::format("{}:{}", Host(), ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port));
}

bool WaitFor(int fd, short events, Deadline deadline, short* seen) {
  if (deadline <= SteadyClock::now()) return false;
  pollfd watched{fd, events, 0};
  const int ready = net::PollUntil({&watched, 1}, deadline);
  if (seen != nullptr) *seen = ready < 0 ? POLLERR : watched.revents;
  return ready != 0;  // errors and hang-ups count as ready: the next call reports them
}

Result<Dialled> DialTCP(const std::vector<Address>& addresses, Deadline deadline, const TCPOptions& options,
                        std::string_view first) {
  if (addresses.empty()) return WithReason(Error::New("dial tcp: no address to dial"), FailureReason::kDNS);
  Error last;
  for (const Address& address : addresses) {
    Result<Dialled> dialled = Connect(address.storage.ss_family, reinterpret_cast<const sockaddr*>(&address.storage),
                                      address.length, "tcp", address.ToString(), deadline, &options, first);
    if (dialled.ok()) return dialled;
    last = dialled.error();
    if (last.Is(kErrIOTimeout)) break;
  }
  return last;
}

Result<UniqueFd> DialUnix(const std::string& path, Deadline deadline) {
  const std::optional<net::SocketAddress> peer = net::UnixSocketAddress(path);
  // No socket address can be made of the path: the probe cannot even ask.
  if (!peer) {
    return WithReason(DialError("unix", path, SystemCallError("connect", path.empty() ? ENOENT : ENAMETOOLONG)),
                      FailureReason::kRequest);
  }
  Result<Dialled> dialled = Connect(AF_UNIX, peer->get(), peer->length, "unix", path, deadline, nullptr, {});
  if (!dialled.ok()) return dialled.error();
  return std::move(dialled).value().fd;
}

Error SendAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) return Error::Wrap("write", kErrIOTimeout);
    } else {
      return WithReason(Error::FromNetErrno("write", n < 0 ? errno : EPIPE), FailureReason::kProtocol);
    }
  }
  return {};
}

}  // namespace qnh::healthzcheck
