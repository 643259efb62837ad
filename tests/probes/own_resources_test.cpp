// A probe that cannot make its socket has not asked its component: with the
// descriptor table full, every kind of probe fails with the reason
// ("socket: too many open files") and carries kErrOwnResources, so that no
// report blames the component; a full backlog stays the component's failure.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "log/logger.h"
#include "probes/dialer.h"
#include "probes/healthzcheck.h"

namespace qnh::healthzcheck {
namespace {

// Holds every free descriptor (under a lowered soft limit) while it lives.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~FullDescriptorTable() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

struct Case {
  const char* name;
  Probe probe;
};

class OwnResourcesTest : public ::testing::TestWithParam<Case> {};

TEST_P(OwnResourcesTest, NoSocketIsTheDaemonsFailure) {
  // Nothing listens there: the probe fails before it could learn so.
  const Error configured = config::initFromString(
      "http_healthzcheck:\n  http_timeout: 2\n  check_attempts: 3\n  check_interval: 1\n"
      "grpc_healthzcheck:\n  grpc_dial_deadline: 2\n  grpc_deadline: 2\n"
      "kubelet:\n  address: 127.0.0.1:1\nkubeapiserver:\n  address: 127.0.0.1:1\n"
      "quornodeadm:\n  address: 127.0.0.1:1\ncontainerd:\n  socket_path: /nonexistent/containerd.sock\n"
      "cilium:\n  agent_address: 127.0.0.1:1\n");
  ASSERT_TRUE(configured.ok()) << configured.text();

  Error err;
  {
    FullDescriptorTable full;
    err = GetParam().probe(log::Logger());
  }
  EXPECT_TRUE(err.Is(kErrOwnResources)) << err.text();
  EXPECT_NE(err.text().find("socket: too many open files"), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Probes, OwnResourcesTest,
                         ::testing::Values(Case{"Kubelet", &Kubelet}, Case{"Haproxy", &Haproxy},
                                           Case{"CiliumAgent", &CiliumAgent}, Case{"Containerd", &Containerd},
                                           Case{"QuorNodeAdm", &QuorNodeAdm}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemCallErrorTest, OnlyTheDaemonsOwnShortagesAreMarked) {
  const struct {
    int code;
    const char* text;
    bool own;
  } kCases[] = {
      {EMFILE, "socket: too many open files", true},
      {ENFILE, "socket: too many open files in system", true},
      {ENOMEM, "socket: cannot allocate memory", true},
      {ENOBUFS, "socket: no buffer space available", true},
      {EAGAIN, "socket: resource temporarily unavailable", false},  // a UNIX socket's full backlog
      {ECONNREFUSED, "socket: connection refused", false},
  };
  for (const auto& c : kCases) {
    const Error err = SystemCallError("socket", c.code);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(err.Is(kErrOwnResources), c.own) << c.text;
  }
}

}  // namespace
}  // namespace qnh::healthzcheck
