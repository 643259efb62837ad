/*
 * Starts real haproxy and containerd processes for tests. Each constructor writes its program's
 * config into its own temp dir and launches the program as a ChildProcess. It then blocks until a
 * connect succeeds. WaitUntil polls that readiness check every 20 ms. It throws with the child's
 * stderr if the child exits or 30 seconds pass.
 */
#include "support/real_components.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "fakes/tls_cert.h"
#include "support/loopback_port.h"

namespace qnh::testing {

namespace {

using Clock = std::chrono::steady_clock;

void RequireInstalled(const char* binary) {
  // X_OK checks that the file exists and is executable, so a missing package fails with a plain
  // message before any config is written.
  if (::access(binary, X_OK) != 0) throw std::runtime_error(std::string(binary) + " is not installed");
}

bool UnixAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, and the zeroed addr keeps the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A successful connect means something is listening on the path; the probe socket is closed
  // either way.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

template <typename Ready>
void WaitUntil(Ready&& ready, ChildProcess& process, const std::string& what) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    // A zero-timeout Wait only checks whether the child has exited, so a crash is reported at once
    // rather than after 30 seconds.
    if (process.Wait(std::chrono::milliseconds(0)).has_value() || Clock::now() > until) {
      throw std::runtime_error(what + " did not start: " + process.Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

RealHaproxy::RealHaproxy(const std::string& backend) {
  RequireInstalled(kBinary);
  Result<std::string> pem = fakes::WriteSelfSignedPEM("apiserver.other.example", dir_.path());
  if (!pem.ok()) throw std::runtime_error(pem.error().text());
  const int port = FreeLoopbackPort();
  address_ = fmt::format("127.0.0.1:{}", port);
  const std::string config = dir_.WriteFile("haproxy.cfg", fmt::format(R"(
defaults
  mode http
  timeout connect 2s
  timeout client 10s
  timeout server 10s
frontend apiserver
  bind {} ssl crt {}
  default_backend apiserver
backend apiserver
  server api {}
)",
                                                                       address_, pem.value(), backend));
  // -db keeps haproxy in the foreground, so ChildProcess holds the real process rather than a
  // parent that exits after forking.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "-db", "-f", config}, dir_.path());
  // The port is copied into the lambda because the probe runs after the constructor's locals would
  // matter only by value.
  WaitUntil([port] { return LoopbackAccepts(port); }, *process_, "haproxy");
}

RealContainerd::RealContainerd(bool tcp) {
  RequireInstalled(kBinary);
  socket_path_ = dir_.path() + "/containerd.sock";
  // Without tcp, port 0 is never used: tcp_address_ stays empty and the template's third slot gets
  // an empty string.
  const int tcp_port = tcp ? FreeLoopbackPort() : 0;
  if (tcp) tcp_address_ = fmt::format("127.0.0.1:{}", tcp_port);
  // Root, state and socket all sit under the temp dir, so this containerd shares no files with a
  // system one.
  const std::string config = dir_.WriteFile("config.toml", fmt::format(R"(version = 2
root = "{0}/root"
state = "{0}/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]

[grpc]
  address = "{1}"
{2}
)",
                                                                        dir_.path(), socket_path_,
                                                                        tcp ? fmt::format("  tcp_address = \"{}\"", tcp_address_) : ""));
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "--config", config});
  // Both listeners must be up: the probes' one-second dial deadline leaves
  // no room for a retry of the connect.
  WaitUntil([&] { return UnixAccepts(socket_path_) && (!tcp || LoopbackAccepts(tcp_port)); }, *process_,
            "containerd");
}

}  // namespace qnh::testing
