/*
 * Resolves a listener's kind and address to a socket address, then opens, binds and listens on
 * that socket and accepts connections on it until told to stop. Check and Listen both go through
 * ListenAddress, which hands TCP kinds to TcpAddress and "unix" to UnixAddress, so both judge an
 * address the same way. Listen then creates the socket, falls back to IPv4 for a wildcard "tcp"
 * address when IPv6 is unavailable, sets the options, binds and listens. A Listener owns its
 * descriptor; when it bound a UNIX socket, it also removes the path on close, and a move passes
 * that duty on. AcceptUntil waits on the stop event and the socket together, and backs off when
 * descriptors or memory run short.
 */
#include "base/net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/net/host_port.h"
#include "base/net/socket_address.h"

namespace qnh::net {
namespace {

// The whole text must be digits in range: "80x" stops early and fails the end check, "" and "x"
// fail from_chars, and "-1" and "65536" fail the range check.
Result<uint16_t> ParsePort(std::string_view text) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    return Error::New(fmt::format("address {}: invalid port", text));
  }
  return static_cast<uint16_t>(value);
}

using net::SocketAddress;

// Any family other than AF_INET is written as IPv6; callers only pass inet addresses. htons stores
// 5000 as the bytes 0x13 0x88.
void SetPort(SocketAddress& addr, uint16_t port) {
  if (addr.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port = htons(port);
  }
}

// An IP literal, when `host` is one.
std::optional<SocketAddress> ParseIP(const std::string& host) {
  SocketAddress addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
  // IPv4 is tried first; "::1" fails that parse and then succeeds as IPv6. The storage starts
  // zeroed, so unset fields stay zero.
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    addr.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    addr.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return addr;
}

// `host`, an IP literal or a name, as one address of `family` (AF_UNSPEC:
// either). Blocking: the listener opens once, at start-up.
Result<SocketAddress> HostAddress(const std::string& host, int family) {
  if (std::optional<SocketAddress> ip = ParseIP(host)) {
    // A literal of the wrong family is refused rather than looked up, e.g. "tcp4" with "::1".
    if (family != AF_UNSPEC && ip->family() != family) {
      return Error::New(fmt::format("address {}: no suitable address", host));
    }
    return *ip;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the result carries no port; TcpAddress sets it afterwards.
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error::New(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  SocketAddress addr;
  // Only the first result is used. It is copied out before freeaddrinfo because ai_addr points
  // into the freed list.
  std::memcpy(&addr.storage, found->ai_addr, found->ai_addrlen);
  addr.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return addr;
}

// The wildcard address of `family`: every local address.
SocketAddress Wildcard(int family) {
  SocketAddress addr;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    addr.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    addr.length = sizeof(sockaddr_in6);
  }
  return addr;
}

Result<SocketAddress> UnixAddress(std::string_view path) {
  std::optional<SocketAddress> addr = net::UnixSocketAddress(path);
  if (!addr) return Error::FromNetErrno("bind", EINVAL);
  return *addr;
}

// Where a TCP listener of kind `network` binds for `address`.
Result<SocketAddress> TcpAddress(std::string_view network, std::string_view address) {
  Result<net::HostPort> parts = net::SplitHostPort(address);
  if (!parts.ok()) return parts.error();
  Result<uint16_t> port = ParsePort(parts.value().port);
  if (!port.ok()) return port.error();
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // An empty host binds the wildcard: IPv4 for "tcp4", IPv6 for "tcp" and "tcp6". "tcp" still
  // takes IPv4 because Listen turns IPV6_V6ONLY off.
  Result<SocketAddress> addr = parts.value().host.empty() ? Wildcard(family == AF_INET ? AF_INET : AF_INET6)
                                                         : HostAddress(std::string(parts.value().host), family);
  if (addr.ok()) SetPort(addr.value(), port.value());
  return addr;
}

// Where a listener of kind `network` binds for `address`; names are resolved.
Result<SocketAddress> ListenAddress(std::string_view network, std::string_view address) {
  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  // The kinds accepted here are the only ones Listen handles, so later code can treat anything but
  // "unix" as TCP.
  if (!tcp && network != "unix") return Error::New(fmt::format("listen {}: unknown network {}", network, network));
  Result<SocketAddress> where = tcp ? TcpAddress(network, address) : UnixAddress(address);
  // A TCP address error names the faulty part itself.
  if (!where.ok()) {
    // UnixAddress's error names no path, so the address is added only for "unix".
    return Error::Wrap(tcp ? fmt::format("listen {}", network) : fmt::format("listen {} {}", network, address),
                       where.error());
  }
  return where;
}

}  // namespace

// A default Error means the kind and address are good. Name lookups happen here too, so this call
// can block.
Error Listener::Check(std::string_view network, std::string_view address) {
  Result<SocketAddress> where = ListenAddress(network, address);
  return where.ok() ? Error() : where.error();
}

Result<Listener> Listener::Listen(std::string_view network, std::string_view address) {
  Result<SocketAddress> where = ListenAddress(network, address);
  if (!where.ok()) return where.error();
  const bool tcp = network != "unix";
  const std::string context = fmt::format("listen {} {}", network, address);
  // The lambda builds the error only at the point of failure, right after the system call that
  // failed.
  auto fail = [&](std::string_view call) { return Error::Wrap(context, Error::FromNetErrno(call)); };
  SocketAddress& addr = where.value();

  UniqueFd owned(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // On a host without IPv6, "every local address" means the IPv4 ones.
  if (!owned.valid() && errno == EAFNOSUPPORT && network == "tcp" && address.starts_with(':')) {
    // The port is read before Wildcard replaces the address. The empty-host test ("tcp" with a
    // leading ':') makes sure this is the IPv6 wildcard from TcpAddress.
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port);
    addr = Wildcard(AF_INET);
    SetPort(addr, port);
    owned.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!owned.valid()) return fail("socket");
  const int fd = owned.get();
  // Built before the options are set, so every early return below closes the descriptor through
  // the destructor.
  Listener listener(std::move(owned), network, address);
  int on = 1, off = 0;
  // SO_REUSEADDR lets a restart bind while the previous process's connections linger; UNIX sockets
  // skip it.
  if (tcp && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  // "tcp" on a wildcard IPv6 address also takes IPv4 connections; "tcp6" does not.
  if (addr.family() == AF_INET6) {
    const int* v6only = network == "tcp6" ? &on : &off;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof on) != 0) return fail("setsockopt");
  }
  if (::bind(fd, addr.get(), addr.length) != 0) return fail("bind");
  // Set only after bind succeeds: a failed bind never unlinks a path this listener did not create,
  // while a failed listen removes the one it just made.
  listener.unlink_on_close_ = !tcp;
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  return listener;
}

Listener::Listener(UniqueFd fd, std::string_view network, std::string_view address)
    : fd_(std::move(fd)), network_(network), address_(address) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)),
      network_(std::move(other.network_)),
      address_(std::move(other.address_)),
      unlink_on_close_(std::exchange(other.unlink_on_close_, false)) {}

// Close runs first, so the current socket and its path are released before the other's are taken.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    network_ = std::move(other.network_);
    address_ = std::move(other.address_);
    unlink_on_close_ = std::exchange(other.unlink_on_close_, false);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (!fd_.valid()) return;
  fd_.reset();
  // A moved-from listener has an invalid descriptor and returns above, so it never unlinks.
  if (unlink_on_close_) ::unlink(address_.c_str());
}

Error Listener::AcceptUntil(const EventFd& stop, const std::function<void(int fd)>& handle) const {
  using std::chrono::milliseconds;
  // Back-off sequence on shortages: 5, 10, 20 … 640 ms, then capped at 1000 ms. An accepted
  // connection resets it to zero.
  constexpr milliseconds kFirstPause{5}, kLongestPause{1000};
  milliseconds pause{0};
  for (;;) {
    // During a pause only `stop` is watched, so a stop raised mid-pause ends the loop without
    // accepting anything.
    if (pause.count() > 0 && WaitForAny({stop.fd()}, pause)) return {};
    if (WaitForAny({stop.fd(), fd_.get()}) == 0) return {};
    // The peer address is not collected here; it can be read later from the descriptor.
    int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      pause = milliseconds{0};
      int on = 1;
      // Setting the option is best effort: a failure still hands the connection on.
      if (network_ != "unix") ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      handle(conn);
      continue;
    }
    switch (errno) {
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        pause = std::min(pause.count() == 0 ? kFirstPause : pause * 2, kLongestPause);
        continue;
      // These errors belong to one pending connection, or mean another accept took it, so the loop
      // goes on without a pause.
      case EAGAIN: case EINTR: case ECONNABORTED: case EPROTO: case EPERM:
      case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
      case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
        continue;  // that one connection failed, the listener is fine
      default:
        return Error::Wrap(fmt::format("accept {} {}", network_, address_), Error::FromNetErrno("accept4"));
    }
  }
}

}  // namespace qnh::net
