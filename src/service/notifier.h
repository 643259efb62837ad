// Telling the service manager how the daemon is doing: systemd's
// notification protocol, written here rather than taken from libsystemd,
// which would bring libgcrypt, lz4 and zstd into the image.
//
// A notification is one datagram of assignments, one per line
// ("READY=1\nSTATUS=serving plaintext on port 63203"), sent to the UNIX
// socket that $NOTIFY_SOCKET names: a path, or an abstract name when it
// begins with "@". The daemon says READY=1 once every listener serves,
// STOPPING=1 when a stop begins, a status line alone when the start
// fails, and, when $WATCHDOG_USEC asks for it and
// $WATCHDOG_PID (if set) names this process, WATCHDOG=1 at half that
// interval. The run is handed a `Notifier`: without $NOTIFY_SOCKET (a
// container, a terminal) the null one, which sends nothing and wants no
// ping.
//
// The protocol's texts and the socket's address are made by pure functions
// (bytes in, bytes out); the notifier only sends them. Threading: a
// notifier may be used from any thread; each call sends one datagram.
//
// This sits in service/ beside the stop's signals and watchdog because only
// the server's run speaks to the service manager, at its start, its stop
// and from its main loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/socket_address.h"

namespace qnh::service {

inline constexpr std::string_view kWatchdogMessage = "WATCHDOG=1";

// "STATUS=<status>", the line `systemctl status` shows; a line break in
// `status` made a space.
std::string StatusMessage(std::string_view status);

// "READY=1\nSTATUS=<status>".
std::string ReadyMessage(std::string_view status);

// "STOPPING=1\nSTATUS=stopping".
std::string StoppingMessage();

// The address $NOTIFY_SOCKET names: an absolute path, or "@" and an
// abstract name. Fails on anything else, and on a name too long for a
// UNIX socket address.
Result<net::SocketAddress> NotifySocketAddress(std::string_view notify_socket);

// How often to ping the watchdog: half of $WATCHDOG_USEC (a positive
// number of microseconds), at least 1 ms and at most an hour; nullopt when
// it is unset or not such a number, or when $WATCHDOG_PID is set and is
// not `self`. Arguments are the variables' values, null when unset.
std::optional<std::chrono::milliseconds> WatchdogPingInterval(const char* watchdog_usec, const char* watchdog_pid,
                                                              pid_t self);

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends `message` as one notification; the error says why it did not go.
  virtual Error Notify(std::string_view message) = 0;
  // How often the service manager's watchdog wants WATCHDOG=1; nullopt
  // when it watches nothing.
  virtual std::optional<std::chrono::milliseconds> WatchdogInterval() const = 0;
};

// Sends nothing; no watchdog.
class NullNotifier final : public Notifier {
 public:
  Error Notify(std::string_view) override { return {}; }
  std::optional<std::chrono::milliseconds> WatchdogInterval() const override { return std::nullopt; }
};

// The notifier the environment asks for: the null one when $NOTIFY_SOCKET
// is unset or empty, else one that sends to its address from a socket made
// now (a stop must not need a descriptor it did not make at start). Fails
// when the variable names no usable address or no socket can be made.
Result<std::unique_ptr<Notifier>> NotifierFromEnvironment();

}  // namespace qnh::service
