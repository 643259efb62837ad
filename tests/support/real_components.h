// Real programs from Debian's packages in front of or in place of node
// components, for tests and benchmarks: haproxy terminating TLS in front of
// a plain HTTP API server, and containerd with its root, state and socket
// in a temporary directory. Each runs in the foreground, counts as started
// once it accepts connections, and is killed when the object goes. A
// constructor throws std::runtime_error when its program is not installed
// or does not start.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace qnh::testing {

class RealHaproxy {
 public:
  static constexpr const char* kBinary = "/usr/sbin/haproxy";

  // Listens on a loopback port with a self-signed certificate for another
  // host name ("apiserver.other.example") and forwards every request to the
  // plain HTTP server at `backend` ("host:port").
  explicit RealHaproxy(const std::string& backend);
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> process_;
};

class RealContainerd {
 public:
  static constexpr const char* kBinary = "/usr/bin/containerd";

  // Serves on a UNIX socket in its directory, the CRI plugin off; with
  // `tcp`, also on a loopback port.
  explicit RealContainerd(bool tcp = false);
  const std::string& socket_path() const { return socket_path_; }
  // "127.0.0.1:<port>"; empty without the TCP listener.
  const std::string& tcp_address() const { return tcp_address_; }

 private:
  TempDir dir_;
  std::string socket_path_;
  std::string tcp_address_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qnh::testing
