// The containerd and quor-node-adm health probes against the gRPC health fake
// (containerd's place on a UNIX socket, quor-node-adm's on loopback TCP) and
// against a real containerd started in a temporary directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/grpc_health_server.h"
#include "log/testing.h"
#include "probes/grpc_probe.h"
#include "probes/healthzcheck.h"
#include "support/child_process.h"

namespace qnh::healthzcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using fakes::GrpcHealthServer;
using fakes::HealthAnswer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both deadlines are one second, so the failure cases stay quick.
void Configure(const std::string& socket_path, const std::string& nodeadm_address,
               int grpc_deadline_seconds = 1) {
  const Error err = config::initFromString(fmt::format(R"(
grpc_healthzcheck:
  grpc_dial_deadline: 1
  grpc_deadline: {}
containerd:
  socket_path: "{}"
quornodeadm:
  address: "{}"
)",
                                                       grpc_deadline_seconds, socket_path, nodeadm_address));
  ASSERT_TRUE(err.ok()) << err.text();
}

// A TCP port on 127.0.0.1 that refuses connections: bound, never listening,
// and held so nothing else takes it while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The record lines must be one error record with this message whose "error"
// field holds the cause's text.
void ExpectOneErrorRecord(const log::testing::CapturedLog& captured, std::string_view message,
                          const Error& cause) {
  const std::vector<std::string> lines = captured.Lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(lines[0], HasSubstr(fmt::format(R"("msg":"{}")", message)));
  EXPECT_THAT(lines[0], HasSubstr(fmt::format(R"("error":"{}")", cause.text())));
}

// One probe and where its daemon is found.
struct ProbeCase {
  std::string name;
  Probe probe;
  std::string daemon;  // as the probe's messages name it
  const Error* not_healthy;
  bool over_unix;  // containerd: UNIX socket; quor-node-adm: TCP
};

void PrintTo(const ProbeCase& probe, std::ostream* os) { *os << probe.name; }

const ProbeCase kProbes[] = {
    {"Containerd", &Containerd, "containerd", &errContainerdNotHealthy, true},
    {"QuorNodeAdm", &QuorNodeAdm, "quor-node-adm", &errNodeAdmNotHealthy, false},
};

// Starts the fake where the probe under test looks for its daemon.
class ProbeFixture {
 protected:
  std::unique_ptr<GrpcHealthServer> StartFake(const ProbeCase& probe, HealthAnswer answer,
                                              bool health_service = true) {
    fakes::GrpcHealthServerOptions options{.health_service = health_service, .answer = answer};
    if (probe.over_unix) {
      options.unix_path = socket_path_;
    } else {
      options.tcp = true;
    }
    Result<std::unique_ptr<GrpcHealthServer>> fake = GrpcHealthServer::Start(options);
    EXPECT_TRUE(fake.ok()) << fake.error().text();
    if (!fake.ok()) return nullptr;
    Configure(socket_path_, probe.over_unix ? refusing_.address() : fake.value()->tcp_address());
    return std::move(fake).value();
  }

  // Points both probes where nothing listens: no socket file, a refusing port.
  void ConfigureNothingListening() { Configure(socket_path_, refusing_.address()); }

  qnh::testing::TempDir dir_;
  const std::string socket_path_ = dir_.path() + "/health.sock";
  RefusingPort refusing_;
  log::testing::CapturedLog captured_;
};

class GRPCProbeTest : public ProbeFixture, public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GRPCProbeTest, ServingIsHealthyAfterOneCheck) {
  auto fake = StartFake(GetParam(), HealthAnswer::kServing);
  ASSERT_NE(fake, nullptr);

  EXPECT_TRUE(GetParam().probe(captured_.logger()).ok());
  EXPECT_THAT(captured_.Lines(), SizeIs(0));
  EXPECT_THAT(fake->CheckPeers(), SizeIs(1));
}

TEST_P(GRPCProbeTest, AnyOtherAnswerIsTheUnloggedSentinel) {
  auto fake = StartFake(GetParam(), HealthAnswer::kServing);
  ASSERT_NE(fake, nullptr);

  for (HealthAnswer answer : {HealthAnswer::kNotServing, HealthAnswer::kServiceUnknown, HealthAnswer::kUnknown}) {
    SCOPED_TRACE(static_cast<int>(answer));
    fake->SetAnswer(answer);
    const Error err = GetParam().probe(captured_.logger());
    EXPECT_TRUE(err == *GetParam().not_healthy) << err.text();
    EXPECT_EQ(err.text(), GetParam().daemon + " daemon is not healthy");
  }
  EXPECT_THAT(captured_.Lines(), SizeIs(0));
}

// The probe drops its connection before it returns: once the server side has
// noticed, the process holds no more descriptors than before the probes.
TEST_P(GRPCProbeTest, ReleasesItsConnection) {
  auto fake = StartFake(GetParam(), HealthAnswer::kServing);
  ASSERT_NE(fake, nullptr);
  auto open_descriptors = [] {
    auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return std::distance(begin(entries), end(entries));
  };
  const auto before = open_descriptors();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(GetParam().probe(captured_.logger()).ok());

  const auto until = Clock::now() + 5s;
  while (open_descriptors() > before && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Probes, GRPCProbeTest, ::testing::ValuesIn(kProbes),
                         [](const auto& info) { return info.param.name; });

// The ways a probe fails, each with its record and the wrapped cause.
enum class Daemon { kAbsent, kWithoutHealthService, kNeverAnswering };

struct FailureCase {
  std::string name;
  Daemon daemon;
  std::string stage;         // "connect to" or "healthcheck"
  std::string cause_prefix;  // what the client saw
  bool waits_one_deadline;   // the dial or call deadline (1 s) must pass first
};

void PrintTo(const FailureCase& failure, std::ostream* os) { *os << failure.name; }

const FailureCase kFailures[] = {
    {"NothingListening", Daemon::kAbsent, "connect to", "context deadline exceeded", true},
    {"NoHealthService", Daemon::kWithoutHealthService, "healthcheck", "rpc error: code = Unimplemented desc = ",
     false},
    {"NeverAnswers", Daemon::kNeverAnswering, "healthcheck", "rpc error: code = DeadlineExceeded desc = ", true},
};

class GRPCProbeFailureTest : public ProbeFixture,
                             public ::testing::TestWithParam<std::tuple<ProbeCase, FailureCase>> {};

TEST_P(GRPCProbeFailureTest, LogsAndWrapsTheCause) {
  const auto& [probe, failure] = GetParam();
  std::unique_ptr<GrpcHealthServer> fake;
  if (failure.daemon == Daemon::kAbsent) {
    ConfigureNothingListening();
  } else {
    fake = StartFake(probe, HealthAnswer::kNever, failure.daemon == Daemon::kNeverAnswering);
    ASSERT_NE(fake, nullptr);
  }

  const auto start = Clock::now();
  const Error err = probe.probe(captured_.logger());
  const auto elapsed = Clock::now() - start;

  ASSERT_FALSE(err.ok());
  const std::string message = fmt::format("failed to {} {}", failure.stage, probe.daemon);
  EXPECT_THAT(err.text(), StartsWith(message + ": " + failure.cause_prefix));
  ASSERT_THAT(err.causes(), SizeIs(1));
  EXPECT_EQ(err.text(), message + ": " + err.causes()[0].text());
  EXPECT_FALSE(err.Is(*probe.not_healthy));
  ExpectOneErrorRecord(captured_, message, err.causes()[0]);
  if (failure.waits_one_deadline) {
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
  } else {
    EXPECT_LT(elapsed, 900ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, GRPCProbeFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kProbes), ::testing::ValuesIn(kFailures)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Calls that overlap never share a connection, even to the same address.
TEST(GRPCProbeConnectionTest, OverlappingProbesUseTheirOwnConnections) {
  Result<std::unique_ptr<GrpcHealthServer>> fake =
      GrpcHealthServer::Start({.tcp = true, .answer = HealthAnswer::kNever});
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  Configure("/nonexistent.sock", fake.value()->tcp_address());

  auto first = std::async(std::launch::async, [] { return QuorNodeAdm(log::Logger()); });
  auto second = std::async(std::launch::async, [] { return QuorNodeAdm(log::Logger()); });
  EXPECT_FALSE(first.get().ok());
  EXPECT_FALSE(second.get().ok());

  const std::vector<std::string> peers = fake.value()->CheckPeers();
  ASSERT_THAT(peers, SizeIs(2));
  EXPECT_NE(peers[0], peers[1]);
}

// A socket that is missing at first is tried again until the dial deadline.
TEST(GRPCProbeConnectionTest, SocketThatAppearsBeforeTheDialDeadlineIsAnswered) {
  qnh::testing::TempDir dir;
  const std::string socket_path = dir.path() + "/late.sock";
  const Error configured = config::initFromString(fmt::format(
      "grpc_healthzcheck:\n  grpc_dial_deadline: 4\n  grpc_deadline: 2\ncontainerd:\n  socket_path: \"{}\"\n",
      socket_path));
  ASSERT_TRUE(configured.ok()) << configured.text();

  auto probe = std::async(std::launch::async, [] { return Containerd(log::Logger()); });
  std::this_thread::sleep_for(300ms);
  Result<std::unique_ptr<GrpcHealthServer>> fake = GrpcHealthServer::Start({.unix_path = socket_path});
  ASSERT_TRUE(fake.ok()) << fake.error().text();

  const Error err = probe.get();
  EXPECT_TRUE(err.ok()) << err.text();
}

// Stopping the fake ends a call it holds long before the call's deadline.
TEST(GRPCHealthFakeTest, StoppingEndsAHeldCall) {
  Result<std::unique_ptr<GrpcHealthServer>> fake =
      GrpcHealthServer::Start({.tcp = true, .answer = HealthAnswer::kNever});
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  Configure("/nonexistent.sock", fake.value()->tcp_address(), /*grpc_deadline_seconds=*/60);
  auto probe = std::async(std::launch::async, [] { return QuorNodeAdm(log::Logger()); });
  const auto until = Clock::now() + 5s;
  while (fake.value()->CheckPeers().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_THAT(fake.value()->CheckPeers(), SizeIs(1));

  std::move(fake).value().reset();

  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(probe.get().text(), StartsWith("failed to healthcheck quor-node-adm: rpc error: "));
}

// A real containerd with its root, state and socket in a temporary directory,
// the CRI plugin off and a second gRPC listener on loopback TCP.
class RealContainerdTest : public ::testing::Test {
 protected:
  static constexpr const char* kBinary = "/usr/bin/containerd";

  void SetUp() override {
    if (!std::filesystem::exists(kBinary)) GTEST_SKIP() << kBinary << " is not installed";
    const int tcp_port = RefusingPort().port();  // free a moment ago; containerd takes it
    tcp_address_ = fmt::format("127.0.0.1:{}", tcp_port);
    const std::string config = dir_.WriteFile("config.toml", fmt::format(R"(version = 2
root = "{0}/root"
state = "{0}/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]

[grpc]
  address = "{1}"
  tcp_address = "{2}"
)",
                                                                          dir_.path(), socket_path_, tcp_address_));
    containerd_.emplace(std::vector<std::string>{kBinary, "--config", config});
    // Both listeners must be up: the probes' one-second dial deadline leaves
    // no room for a retry of the connect.
    ASSERT_TRUE(containerd_->WaitForStderr(fmt::format(R"(msg=serving... address="{}")", tcp_address_), 20s))
        << "containerd did not start:\n"
        << containerd_->Stderr();
    const auto until = Clock::now() + 20s;
    while (!std::filesystem::exists(socket_path_) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket_path_)) << containerd_->Stderr();
  }

  qnh::testing::TempDir dir_;
  const std::string socket_path_ = dir_.path() + "/containerd.sock";
  std::string tcp_address_;
  std::optional<qnh::testing::ChildProcess> containerd_;  // killed and reaped on the way out
  log::testing::CapturedLog captured_;
};

TEST_F(RealContainerdTest, IsHealthy) {
  Configure(socket_path_, tcp_address_);

  const Error err = Containerd(captured_.logger());

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(captured_.Lines(), SizeIs(0));
}

// containerd's TCP listener serves its API but not the health service.
TEST_F(RealContainerdTest, TCPListenerWithoutHealthServiceFailsTheNodeAdmCheck) {
  Configure(socket_path_, tcp_address_);

  const Error err = QuorNodeAdm(captured_.logger());

  EXPECT_THAT(err.text(), StartsWith("failed to healthcheck quor-node-adm: rpc error: code = Unimplemented desc = "));
  ExpectOneErrorRecord(captured_, "failed to healthcheck quor-node-adm", err.causes().at(0));
}

}  // namespace
}  // namespace qnh::healthzcheck
