// The listening socket as the configuration meets it: which network kinds
// and address forms open, the system's reason when one does not, and the
// hand-over of accepted connections until the stop.
#include "base/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qnh::net {
namespace {

// Listening on port 0 lets the kernel choose, so tests read the chosen port back from the bound
// socket. Anything not AF_INET is read as IPv6.
uint16_t PortOf(const Listener& listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Whether a TCP connection to `ip`:`port` is accepted by the kernel.
bool Connects(const char* ip, uint16_t port) {
  // Zeroed storage gives a family of 0 if `ip` parses as neither family.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first, so an IPv4-mapped string would take the IPv4 path.
  if (::inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof *in;
  } else if (::inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect succeeds once the kernel completes the handshake into the backlog, even before the
  // listener calls accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Returns the connected descriptor for the caller to close, or -1 if nothing listens at `path`.
int ConnectUnix(const std::string& path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding ::1 is the probe, because hosts and containers with IPv6 disabled still create AF_INET6
// sockets.
bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(ListenerTest, TcpKindsTakeTheirFamilies) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  struct Case {
    const char* network;
    const char* address;
    // Each of these two flags states whether that loopback reaches the listener.
    bool via_ipv4;  // 127.0.0.1 connects
    bool via_ipv6;  // ::1 connects
  } cases[] = {
      {"tcp", "127.0.0.1:0", true, false},
      {"tcp", "[::1]:0", false, true},
      {"tcp", ":0", true, true},  // every local address, both families
      {"tcp4", ":0", true, false},
      {"tcp6", ":0", false, true},
      {"tcp6", "[::]:0", false, true},
  };
  // SCOPED_TRACE labels every failure inside the loop with the network and address.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    Result<Listener> listener = Listener::Listen(c.network, c.address);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    uint16_t port = PortOf(listener.value());
    EXPECT_EQ(Connects("127.0.0.1", port), c.via_ipv4);
    EXPECT_EQ(Connects("::1", port), c.via_ipv6);
  }
}

// Parse errors read "listen <network>: <reason>" without the address prefix. Errors from the
// system name both network and address before the failing call, with the reason in lowercase.
TEST(ListenerTest, FailuresCarryTheSystemsReason) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"", "127.0.0.1:0", "listen : unknown network "},
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp"},
      {"TCP", "127.0.0.1:0", "listen TCP: unknown network TCP"},
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:0", "listen tcp: address ::1:0: too many colons in address"},
      {"tcp", "[::1:0", "listen tcp: address [::1:0: missing ']' in address"},
      {"tcp", "127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"tcp", "127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: no suitable address"},
      {"tcp6", "127.0.0.1:0", "listen tcp6: address 127.0.0.1: no suitable address"},
      // An address of a documentation network: no interface here has it.
      {"tcp", "192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"unix", "/nonexistent-dir/qnh.sock", "listen unix /nonexistent-dir/qnh.sock: bind: no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Listener> listener = Listener::Listen(c.network, c.address);
    ASSERT_FALSE(listener.ok()) << c.network << " " << c.address;
    EXPECT_EQ(listener.error().text(), c.error);
  }
}

// The first listener binds an ephemeral port, and the second tries that exact address.
TEST(ListenerTest, PortInUseIsRefused) {
  Result<Listener> first = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string address = "127.0.0.1:" + std::to_string(PortOf(first.value()));
  // Two daemons must never share a port, whatever options the first one set.
  for (const char* network : {"tcp", "tcp4"}) {
    Result<Listener> second = Listener::Listen(network, address);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), fmt::format("listen {} {}: bind: address already in use", network, address));
  }
}

// A listener that fails to bind must not unlink a path another listener owns, and the owner
// removes its socket file when it is destroyed.
TEST(ListenerTest, UnixSocketIsRemovedOnlyByItsOwner) {
  testing::TempDir dir;
  std::string path = dir.path() + "/qnh.sock";
  {
    Result<Listener> owner = Listener::Listen("unix", path);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    {
      Result<Listener> intruder = Listener::Listen("unix", path);
      ASSERT_FALSE(intruder.ok());
      EXPECT_EQ(intruder.error().text(), "listen unix " + path + ": bind: address already in use");
    }
    // Connecting still works only if the intruder left the owner's socket file in place.
    int conn = ConnectUnix(path);
    EXPECT_GE(conn, 0) << "the failed listener removed the owner's socket";
    ::close(conn);
  }
  // Checked after the owner's scope ends, when its destructor should have removed the file.
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket outlived its listener";
}

// `AcceptUntil` runs on its own thread and passes each accepted descriptor to the callback until
// the eventfd is raised.
TEST(ListenerTest, ServeHandsOverConnectionsUntilStopped) {
  Result<Listener> listener = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::mutex mu;
  std::condition_variable handed;
  std::vector<int> conns;
  Result<EventFd> stop = EventFd::Create();
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  // It starts non-empty, so only a successful return from `AcceptUntil` can make the final check
  // pass.
  Error served = Error::New("still serving");
  std::thread serving([&] {
    served = listener.value().AcceptUntil(stop.value(), [&](int fd) {
      std::lock_guard lock(mu);
      conns.push_back(fd);
      handed.notify_all();
    });
  });

  uint16_t port = PortOf(listener.value());
  EXPECT_TRUE(Connects("127.0.0.1", port));
  EXPECT_TRUE(Connects("127.0.0.1", port));
  {
    std::unique_lock lock(mu);
    // The client ends are already closed, but the accepted descriptors stay open. The test waits
    // up to 10 seconds for both to reach the callback.
    EXPECT_TRUE(handed.wait_for(lock, std::chrono::seconds(10), [&] { return conns.size() == 2; }));
  }
  // Raising the eventfd is what ends `AcceptUntil`; without it the join below would block forever.
  stop.value().Raise();
  serving.join();
  EXPECT_FALSE(served) << served.text();
  for (int fd : conns) {
    // The callback now owns these descriptors, so the test closes them itself.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "gRPC needs non-blocking descriptors";
    ::close(fd);
  }
}

}  // namespace
}  // namespace qnh::net
