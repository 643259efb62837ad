// A probe that cannot make its socket has not asked its component: with the
// descriptor table full, every kind of probe fails with the reason
// ("socket: too many open files") and carries kErrOwnResources, so that no
// report blames the component; a full backlog stays the component's failure.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "probes/dialer.h"
#include "probes/grpc_probe.h"
#include "probes/http_probes.h"

namespace qnh::healthzcheck {
namespace {

using namespace std::chrono_literals;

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

// Three attempts: a probe that went on retrying would end with the
// attempts' message instead of the shortage.
const HTTPProbeSettings kHTTPSettings{
    .attempts = 3, .interval = 1s, .http_timeout = 2s, .client = {.dial_timeout = 2s, .idle_conn_timeout = 1s}};
const GRPCProbeSettings kGRPCSettings{.dial_deadline = 2s, .call_deadline = 2s};

// Nothing listens at these places: the probe fails before it could learn so.
struct Case {
  const char* name;
  Error (*probe)(const log::Logger& logger);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Kubelet", [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, KubeletTarget("127.0.0.1:1")); }},
    {"Haproxy", [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, HaproxyTarget("127.0.0.1:1")); }},
    {"CiliumAgent", [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, CiliumTarget("127.0.0.1:1")); }},
    {"Containerd",
     [](const log::Logger& l) {
       return CheckGrpcHealth(l, kGRPCSettings, ContainerdTarget("/nonexistent/containerd.sock"));
     }},
    {"QuorNodeAdm",
     [](const log::Logger& l) { return CheckGrpcHealth(l, kGRPCSettings, QuorNodeAdmTarget("127.0.0.1:1")); }},
};

class OwnResourcesTest : public ::testing::TestWithParam<Case> {};

TEST_P(OwnResourcesTest, NoSocketIsTheDaemonsFailure) {
  Error err;
  {
    FullDescriptorTable full;
    err = GetParam().probe(log::Logger());
  }
  EXPECT_TRUE(err.Is(kErrOwnResources)) << err.text();
  EXPECT_NE(err.text().find("socket: too many open files"), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(Probes, OwnResourcesTest, ::testing::ValuesIn(kCases),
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
