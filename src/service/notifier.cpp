/*
 * Builds the texts of systemd's notification protocol and the notify socket's address from
 * $NOTIFY_SOCKET, then sends those texts as datagrams. NotifierFromEnvironment reads the
 * environment once. It resolves the address, opens a close-on-exec datagram socket with a send
 * timeout and works out the watchdog interval, then hands all three to SocketNotifier, which keeps
 * them for its lifetime. The message builders are pure and independent; callers pass their output
 * to Notify.
 */
#include "service/notifier.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/escape.h"
#include "base/file_descriptor.h"

namespace qnh::service {
namespace {

using std::chrono::milliseconds;

// A notification that the manager does not take at once (its queue full)
// waits this long at most: the main loop sends the pings.
constexpr timeval kSendTimeout{1, 0};
constexpr milliseconds kLongestPingInterval = std::chrono::hours(1);

std::optional<uint64_t> ParseDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  uint64_t value = 0;
  const auto [stop, ec] = std::from_chars(text, end, value);
  // An empty text fails the first test. Trailing characters ("12x") leave stop short of end. A
  // sign, no digits or a value past uint64_t sets ec. All three give nullopt.
  if (text == end || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

class SocketNotifier final : public Notifier {
 public:
  SocketNotifier(UniqueFd fd, net::SocketAddress to, std::optional<milliseconds> watchdog)
      : fd_(std::move(fd)), to_(to), watchdog_(watchdog) {}

  // Each datagram names the address, so that a manager that has made its
  // socket again (systemd re-executed) still gets it.
  Error Notify(std::string_view message) override {
    // MSG_NOSIGNAL keeps a manager that has gone away from raising SIGPIPE; the failure comes back
    // as an error instead.
    const ssize_t sent = ::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL, to_.get(), to_.length);
    if (sent < 0) return Error::FromErrno("notify the service manager: sendto");
    return {};
  }

  std::optional<milliseconds> WatchdogInterval() const override { return watchdog_; }

 private:
  UniqueFd fd_;
  net::SocketAddress to_;
  std::optional<milliseconds> watchdog_;
};

}  // namespace

std::string StatusMessage(std::string_view status) {
  std::string message = "STATUS=";
  // The offset where the status begins, so the replace below leaves the "STATUS=" prefix
  // untouched.
  const size_t text = message.size();
  message += status;
  // A line break would begin another assignment.
  std::replace(message.begin() + static_cast<ptrdiff_t>(text), message.end(), '\n', ' ');
  return message;
}

std::string ReadyMessage(std::string_view status) { return "READY=1\n" + StatusMessage(status); }

std::string StoppingMessage() { return "STOPPING=1\nSTATUS=stopping"; }

Result<net::SocketAddress> NotifySocketAddress(std::string_view notify_socket) {
  const std::string named = "NOTIFY_SOCKET " + Quote(notify_socket);
  if (notify_socket.starts_with('/')) {
    std::optional<net::SocketAddress> path = net::UnixSocketAddress(notify_socket);
    if (!path) return Error::New(named + ": too long for a UNIX socket address");
    return *path;
  }
  if (!notify_socket.starts_with('@') || notify_socket.size() == 1) {
    return Error::New(named + ": neither an absolute path nor an abstract name beginning with \"@\"");
  }
  // An abstract name: a zero byte, then the name, the address's length its end.
  net::SocketAddress address;
  auto* un = reinterpret_cast<sockaddr_un*>(&address.storage);
  const std::string_view name = notify_socket.substr(1);
  // The leading zero byte takes one byte of sun_path, so the name must be strictly shorter than
  // the array.
  if (name.size() >= sizeof(un->sun_path)) return Error::New(named + ": too long for a UNIX socket address");
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path + 1, name.data(), name.size());
  // No terminator is counted: an abstract name ends where the length says. For example, "@foo"
  // gives offsetof(sun_path) + 1 + 3.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

std::optional<milliseconds> WatchdogPingInterval(const char* watchdog_usec, const char* watchdog_pid, pid_t self) {
  const std::optional<uint64_t> usec = ParseDecimal(watchdog_usec);
  if (!usec || *usec == 0) return std::nullopt;
  // An unparsable $WATCHDOG_PID yields nullopt, which never equals self, so the watchdog is also
  // off then.
  if (watchdog_pid != nullptr && ParseDecimal(watchdog_pid) != static_cast<uint64_t>(self)) return std::nullopt;
  // Dividing by 2000 turns microseconds into half of them in milliseconds. For example, 30000000
  // gives 15000 ms. A value of 1500 gives 0, which the max raises to 1 ms.
  const uint64_t half = std::min<uint64_t>(*usec / 2000, kLongestPingInterval.count());
  return milliseconds(std::max<uint64_t>(half, 1));
}

Result<std::unique_ptr<Notifier>> NotifierFromEnvironment() {
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  // An empty $NOTIFY_SOCKET counts as unset.
  if (notify_socket == nullptr || *notify_socket == '\0') return std::unique_ptr<Notifier>(new NullNotifier());
  Result<net::SocketAddress> to = NotifySocketAddress(notify_socket);
  if (!to.ok()) return to.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("notify socket: socket");
  // Without this timeout, a sendto to a manager whose queue is full could block the caller
  // indefinitely.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) != 0) {
    return Error::FromErrno("notify socket: setsockopt");
  }
  const std::optional<milliseconds> watchdog =
      WatchdogPingInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  return std::unique_ptr<Notifier>(new SocketNotifier(std::move(fd), to.value(), watchdog));
}

}  // namespace qnh::service
