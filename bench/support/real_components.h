// Real programs in front of or in place of the stand-in node's components,
// for benchmarks: haproxy terminating TLS in front of a plain HTTP API
// server, as the probe tests start it, and
// containerd with its root, state and socket in a temporary directory. Both
// come from Debian's packages, run in the foreground and are killed when
// the object goes.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace qnh::bench {

class RealHaproxy {
 public:
  // Listens on a loopback port with a self-signed certificate for another
  // host name and forwards every request to the plain HTTP server at
  // `backend` ("host:port").
  explicit RealHaproxy(const std::string& backend);
  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

 private:
  testing::TempDir dir_;
  std::string address_;
  std::unique_ptr<testing::ChildProcess> process_;
};

class RealContainerd {
 public:
  RealContainerd();
  const std::string& socket_path() const { return socket_path_; }

 private:
  testing::TempDir dir_;
  std::string socket_path_;
  std::unique_ptr<testing::ChildProcess> process_;
};

}  // namespace qnh::bench
