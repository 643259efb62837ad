// The service manager's end of the notification socket, for tests: a
// datagram socket bound where $NOTIFY_SOCKET points (a path or "@" and an
// abstract name), read one notification at a time.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/file_descriptor.h"
#include "base/net/event_fd.h"
#include "service/notifier.h"

namespace qnh::service::testing {

class ManagerSocket {
 public:
  explicit ManagerSocket(std::string notify_socket) : name_(std::move(notify_socket)) {
    Result<net::SocketAddress> address = NotifySocketAddress(name_);
    if (!address.ok()) return;
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::bind(fd_.get(), address.value().get(), address.value().length) != 0) fd_.reset();
  }
  ~ManagerSocket() {
    if (name_.starts_with('/')) ::unlink(name_.c_str());
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  const std::string& name() const { return name_; }
  bool bound() const { return fd_.valid(); }

  // The next notification; "" when none comes within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(1)) const {
    if (!net::WaitForAny({fd_.get()}, timeout)) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  UniqueFd fd_;
};

}  // namespace qnh::service::testing
