// A name server that never answers: probes whose components are named by
// host names still end within their own time limits, name lookup included.
//
// The probes run in a child process with a private mount and network
// namespace, where /etc/resolv.conf names a server on loopback that takes
// every query and never answers (resolv.conf allows it 5 seconds a try, two
// tries). Needs root for the namespaces; skipped otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/testing.h"
#include "probes/grpc_probe.h"
#include "probes/http_probes.h"
#include "support/child_process.h"

namespace qnh::healthzcheck {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSkipped = 77;

// Each attempt has less time than the lookup would take (dial_timeout 5).
const HTTPProbeSettings kHTTPSettings{
    .attempts = 2, .interval = 1s, .http_timeout = 1s, .client = {.dial_timeout = 5s, .idle_conn_timeout = 1s}};
const GRPCProbeSettings kGRPCSettings{.dial_deadline = 1s, .call_deadline = 1s};

struct ProbeCase {
  const char* name;
  Error (*probe)(const log::Logger& logger);
  const char* host;      // the name the probe's component goes by
  double bound_seconds;  // the probe's own limit with the settings above
  bool grpc;
  // The failure's class: a lookup that ran out of time is a dns failure,
  // but a Cilium probe's second attempt meets the probe's own deadline.
  std::string_view reason;
};

const ProbeCase kProbes[] = {
    {"Kubelet",
     [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, KubeletTarget("kubelet.example:10248")); },
     "kubelet.example", 2 * 1 + 1, false, "dns"},
    {"Haproxy",
     [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, HaproxyTarget("apiserver.example:6443")); },
     "apiserver.example", 2 * 1 + 1, false, "dns"},
    {"CiliumAgent",
     [](const log::Logger& l) { return ProbeHTTP(l, kHTTPSettings, CiliumTarget("cilium-agent.example:9879")); },
     "cilium-agent.example", 1 + 1, false, "timeout"},
    {"QuorNodeAdm",
     [](const log::Logger& l) {
       return CheckGrpcHealth(l, kGRPCSettings, QuorNodeAdmTarget("node-adm.example:63202"));
     },
     "node-adm.example", 1, true, "dns"},
};

void BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  ::ioctl(fd, SIOCGIFFLAGS, &request);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ::ioctl(fd, SIOCSIFFLAGS, &request);
  ::close(fd);
}

// Binds 127.0.0.1:53 over UDP and TCP and never reads or accepts: queries
// are taken and never answered. Returns the UDP socket.
int SilentNameServer() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(tcp, 16) != 0) {
    return -1;
  }
  return udp;
}

// In the child: private namespaces whose resolv.conf names the silent server.
bool EnterNamespaceWithSilentDNS(const std::string& resolv_conf, int& name_server) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  BringLoopbackUp();
  name_server = SilentNameServer();
  return name_server >= 0 && ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Runs every probe at once; prints one line per probe: name, seconds, then its records.
void RunProbes() {
  std::vector<std::future<std::string>> runs;
  for (const ProbeCase& probe : kProbes) {
    runs.push_back(std::async(std::launch::async, [&probe] {
      const log::testing::CapturedLog captured;
      const auto start = Clock::now();
      const Error err = probe.probe(captured.logger());
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::string records;
      for (const std::string& line : captured.Lines()) records += line;
      return fmt::format("{} {:.3f} {} {} {}\n", probe.name, seconds, err.ok() ? "healthy" : "failed",
                         err.ok() ? "-" : FailureReasonName(ReasonOf(err)), records);
    }));
  }
  for (auto& run : runs) std::fputs(run.get().c_str(), stdout);
}

TEST(NameResolutionTest, SilentNameServerCostsNoMoreThanTheProbesTimeLimits) {
  qnh::testing::TempDir dir;
  const std::string resolv_conf =
      dir.WriteFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");

  const qnh::testing::ProgramResult child = qnh::testing::RunInChild([&] {
    int name_server = -1;
    if (!EnterNamespaceWithSilentDNS(resolv_conf, name_server)) {
      std::printf("cannot make the namespaces: %s\n", std::strerror(errno));
      std::fflush(stdout);
      _exit(kSkipped);
    }
    RunProbes();
    int unanswered = 0;
    ::ioctl(name_server, FIONREAD, &unanswered);
    std::printf("queries waiting at the name server: %s\n", unanswered > 0 ? "yes" : "no");
    std::fflush(stdout);
  });
  if (child.status == kSkipped) GTEST_SKIP() << child.out;
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_THAT(child.out, HasSubstr("queries waiting at the name server: yes"));

  for (const ProbeCase& probe : kProbes) {
    SCOPED_TRACE(probe.name);
    std::istringstream lines(child.out);
    std::string line;
    while (std::getline(lines, line) && line.rfind(std::string(probe.name) + " ", 0) != 0) {
    }
    std::istringstream fields(line);
    std::string name, outcome, reason;
    double seconds = -1;
    fields >> name >> seconds >> outcome >> reason;
    EXPECT_EQ(outcome, "failed") << line;
    EXPECT_EQ(reason, probe.reason) << line;
    EXPECT_GE(seconds, probe.bound_seconds - 0.2) << line;
    EXPECT_LE(seconds, probe.bound_seconds + 1.0) << line;
    // The failure is the lookup's, not something found under that name.
    const std::string expected = probe.grpc
                                     ? fmt::format("{}:63202 not ready", probe.host)
                                     : fmt::format("lookup {}: i/o timeout", probe.host);
    EXPECT_THAT(line, HasSubstr(expected));
  }
}

}  // namespace
}  // namespace qnh::healthzcheck
