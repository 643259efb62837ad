#include "probes/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/net/host_port.h"

namespace qnh::healthzcheck {

namespace {

void Append(std::vector<Address>& addresses, const sockaddr* address, size_t length) {
  if (length > sizeof(sockaddr_storage)) return;
  Address& added = addresses.emplace_back();
  std::memcpy(&added.storage, address, length);
  added.length = static_cast<socklen_t>(length);
}

// getaddrinfo(3) limited to literals: it never leaves the process.
std::vector<Address> FromLiteral(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Address> addresses;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* node = found; node != nullptr; node = node->ai_next) {
    Append(addresses, node->ai_addr, node->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// What one lookup has found; filled by c-ares' callback.
struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<Address> addresses;
  Error socket_error;  // why a socket of the lookup could not be made, when one could not
};

// c-ares's sockets are made by the dialer's rule, so that a failure for the
// daemon's own want of descriptors or memory is told as such; the other
// calls are the plain system calls.
ares_socket_t OpenAresSocket(int family, int type, int protocol, void* user) {
  Result<UniqueFd> fd = OpenSocket(family, type, protocol);
  if (fd.ok()) return std::move(fd).value().release();
  static_cast<Lookup*>(user)->socket_error = fd.error();
  return ARES_SOCKET_BAD;
}

const ares_socket_functions kAresSockets = {
    &OpenAresSocket,
    [](ares_socket_t fd, void*) { return ::close(fd); },
    [](ares_socket_t fd, const sockaddr* peer, ares_socklen_t length, void*) { return ::connect(fd, peer, length); },
    [](ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from, ares_socklen_t* from_length, void*) {
      return static_cast<ares_ssize_t>(::recvfrom(fd, buffer, length, flags, from, from_length));
    },
    [](ares_socket_t fd, const iovec* parts, int count, void*) {
      return static_cast<ares_ssize_t>(::writev(fd, parts, count));
    },
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    Append(lookup->addresses, node->ai_addr, node->ai_addrlen);
  }
  ares_freeaddrinfo(result);
}

struct ChannelDestroy {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDestroy>;

// Milliseconds until c-ares next needs to act, at most until `deadline`.
int PollTimeout(ares_channel channel, Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  timeval until_retry{};
  int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
  if (ares_timeout(channel, nullptr, &until_retry) != nullptr) {
    timeout = std::min<int64_t>(timeout, int64_t{until_retry.tv_sec} * 1000 + (until_retry.tv_usec + 999) / 1000);
  }
  return timeout;
}

// Drives c-ares on this thread until the lookup is done or the deadline passes.
void Run(ares_channel channel, const Lookup& lookup, Deadline deadline) {
  while (!lookup.done && SteadyClock::now() < deadline) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd watched[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) watched[count++] = {sockets[i], events, 0};
    }
    if (::poll(watched, count, PollTimeout(channel, deadline)) <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries and time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const short seen = watched[i].revents;
      ares_process_fd(channel, (seen & (POLLIN | POLLERR | POLLHUP)) ? watched[i].fd : ARES_SOCKET_BAD,
                      (seen & POLLOUT) ? watched[i].fd : ARES_SOCKET_BAD);
    }
  }
}

Error LookupError(std::string_view host, int status) {
  const std::string context = fmt::format("lookup {}", host);
  switch (status) {
    case ARES_ETIMEOUT: return Error::Wrap(context, kErrIOTimeout);
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return Error::New(context + ": no such host");
    case ARES_ENOMEM: return Error::WithCause(context + ": out of memory", kErrOwnResources);
    default: return Error::New(fmt::format("{}: {}", context, ares_strerror(status)));
  }
}

// The addresses of the name `name` at the port `service`, from c-ares.
Result<std::vector<Address>> LookUp(const std::string& name, const std::string& service, Deadline deadline) {
  Lookup lookup;  // before the channel: destroying the channel may still call back into it
  ares_channel raw = nullptr;
  ares_options options{};
  if (const int status = ares_init_options(&raw, &options, 0); status != ARES_SUCCESS) {
    return LookupError(name, status);
  }
  const Channel channel(raw);
  ares_set_socket_functions(channel.get(), &kAresSockets, &lookup);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(channel.get(), name.c_str(), service.c_str(), &hints, &OnAddrInfo, &lookup);
  Run(channel.get(), lookup, deadline);
  if (lookup.socket_error) return Error::Wrap(fmt::format("lookup {}", name), lookup.socket_error);
  if (!lookup.done) return LookupError(name, ARES_ETIMEOUT);
  if (lookup.status != ARES_SUCCESS) return LookupError(name, lookup.status);
  if (lookup.addresses.empty()) return LookupError(name, ARES_ENODATA);
  return std::move(lookup.addresses);
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  const std::string text(net::Unbracketed(host));
  in6_addr address;  // room for either family
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1 ||
         (text.find('%') != std::string::npos && !FromLiteral(text, "0").empty());  // an IPv6 address with a zone
}

Result<std::vector<Address>> Resolve(std::string_view host, std::string_view port, Deadline deadline) {
  const std::string name(net::Unbracketed(host));
  const std::string service(port);
  // No name to look up: the probe cannot even ask.
  if (name.empty()) return WithReason(Error::New("lookup: missing host name"), FailureReason::kRequest);
  if (std::vector<Address> literal = FromLiteral(name, service); !literal.empty()) return literal;
  Result<std::vector<Address>> found = LookUp(name, service, deadline);
  if (!found.ok()) return WithReason(found.error(), FailureReason::kDNS);
  return found;
}

}  // namespace qnh::healthzcheck
