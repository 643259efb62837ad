// Nothing a probe opens outlives the call: a component that is slow with its
// part of the handshake (past the probe's time limit) or never answers must
// find the probe's connection closed once the probe has returned.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "probes/grpc_probe.h"
#include "probes/http_probes.h"
#include "support/child_process.h"
#include "support/loopback_port.h"

namespace qnh::healthzcheck {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An empty HTTP/2 SETTINGS frame: a gRPC server's part of the handshake.
const std::string kHTTP2Settings("\0\0\0\x04\0\0\0\0\0", 9);

// A component that accepts every connection, reads whatever comes, and
// sends `late` (nothing when empty) only `delay` after the connection came
// in. It counts the connections whose client has not closed them yet.
class SlowComponent {
 public:
  SlowComponent(const std::string& unix_path, std::chrono::milliseconds delay, std::string late)
      : delay_(delay), late_(std::move(late)) {
    if (unix_path.empty()) {
      listener_ = tcp_listener_.emplace(SOCK_NONBLOCK).fd();
      address_ = tcp_listener_->address();
    } else {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      address_ = unix_path;
    }
    ::listen(listener_, 16);
    thread_ = std::thread([this] { Serve(); });
  }

  ~SlowComponent() {
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
    if (!tcp_listener_) ::close(listener_);
  }

  const std::string& address() const { return address_; }
  int Accepted() const { return accepted_; }
  int Held() const { return held_; }

 private:
  struct Connection {
    int fd;
    Clock::time_point answer_at;
    bool answered;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const Connection& c : connections_) watched.push_back({c.fd, POLLIN, 0});
      ::poll(watched.data(), watched.size(), 10);
      if (watched[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        char buffer[4096];
        if (::read(watched[i].fd, buffer, sizeof buffer) <= 0) Forget(watched[i].fd);
      }
      for (Connection& c : connections_) {
        if (!c.answered && !late_.empty() && Clock::now() >= c.answer_at) {
          c.answered = true;
          (void)::send(c.fd, late_.data(), late_.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  void Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return;
    connections_.push_back({fd, Clock::now() + delay_, false});
    ++accepted_;
    ++held_;
  }

  void Forget(int fd) {
    std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
    ::close(fd);
    --held_;
  }

  const std::chrono::milliseconds delay_;
  const std::string late_;
  std::optional<testing::LoopbackSocket> tcp_listener_;  // owns listener_ on TCP
  int listener_ = -1;
  std::string address_;
  std::vector<Connection> connections_;  // the serving thread's own
  std::atomic<int> accepted_{0};
  std::atomic<int> held_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every time limit is one second.
const GRPCProbeSettings kGRPCSettings{.dial_deadline = 1s, .call_deadline = 1s};
const HTTPProbeSettings kHTTPSettings{
    .attempts = 1, .http_timeout = 1s, .client = {.dial_timeout = 1s, .idle_conn_timeout = 1s}};

struct ProbeCase {
  std::string name;
  Error (*probe)(const std::string& address);  // probes the component at `address`
  bool over_unix;
  std::string late;  // the component's late part of the handshake, if any
};

void PrintTo(const ProbeCase& probe, std::ostream* os) { *os << probe.name; }

const ProbeCase kProbes[] = {
    {"Containerd",
     [](const std::string& path) { return CheckGrpcHealth(log::Logger(), kGRPCSettings, ContainerdTarget(path)); },
     true, kHTTP2Settings},
    {"QuorNodeAdm",
     [](const std::string& address) {
       return CheckGrpcHealth(log::Logger(), kGRPCSettings, QuorNodeAdmTarget(address));
     },
     false, kHTTP2Settings},
    {"Kubelet",
     [](const std::string& address) { return ProbeHTTP(log::Logger(), kHTTPSettings, KubeletTarget(address)); },
     false, ""},
    {"Haproxy",
     [](const std::string& address) { return ProbeHTTP(log::Logger(), kHTTPSettings, HaproxyTarget(address)); },
     false, ""},
    {"CiliumEnvoy",
     [](const std::string& address) { return ProbeHTTP(log::Logger(), kHTTPSettings, CiliumTarget(address)); },
     false, ""},
};

class ProbeConnectionTest : public ::testing::TestWithParam<ProbeCase> {};

// Each probe's time limit is one second; the component answers after 1.5.
TEST_P(ProbeConnectionTest, SlowHandshakeLeavesNoConnectionBehind) {
  const ProbeCase& probe = GetParam();
  qnh::testing::TempDir dir;
  constexpr auto kDelay = 1500ms;
  SlowComponent component(probe.over_unix ? dir.path() + "/slow.sock" : "", kDelay, probe.late);

  const auto start = Clock::now();
  const Error err = probe.probe(component.address());
  EXPECT_FALSE(err.ok());
  EXPECT_LT(Clock::now() - start, kDelay);

  // Past the component's late answer, which a lingering client would take up.
  std::this_thread::sleep_until(start + kDelay + 300ms);
  EXPECT_EQ(component.Accepted(), 1);
  EXPECT_EQ(component.Held(), 0);
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeConnectionTest, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qnh::healthzcheck
