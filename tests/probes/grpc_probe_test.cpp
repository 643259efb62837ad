// The containerd and quor-node-adm health probes against the gRPC health fake
// (containerd's place on a UNIX socket, quor-node-adm's on loopback TCP) and
// against a real containerd started in a temporary directory. The probes run
// with settings built here; one case per entry point shows that it reads its
// daemon's place and the deadlines from the configuration.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/grpc_health_server.h"
#include "log/testing.h"
#include "probes/grpc_probe.h"
#include "probes/healthzcheck.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/real_components.h"

namespace qnh::healthzcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using fakes::GrpcHealthServer;
using fakes::HealthAnswer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Both deadlines are one second, so the failure cases stay quick.
const GRPCProbeSettings kQuick{.dial_deadline = 1s, .call_deadline = 1s};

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
  Probe probe;                                             // the entry point
  GRPCHealthTarget (*target)(const std::string& address);  // what it probes
  std::string daemon;  // as the probe's messages name it
  const Error* not_healthy;
  bool over_unix;  // containerd: UNIX socket; quor-node-adm: TCP
};

void PrintTo(const ProbeCase& probe, std::ostream* os) { *os << probe.name; }

const ProbeCase kProbes[] = {
    {"Containerd", &Containerd, &ContainerdTarget, "containerd", &errContainerdNotHealthy, true},
    {"QuorNodeAdm", &QuorNodeAdm, &QuorNodeAdmTarget, "quor-node-adm", &errNodeAdmNotHealthy, false},
};

// Starts the fake where the probe under test looks for its daemon.
class ProbeFixture {
 protected:
  std::unique_ptr<GrpcHealthServer> StartFake(const ProbeCase& probe, HealthAnswer answer,
                                              bool health_service = true) {
    address_ = probe.over_unix ? socket_path_ : "";
    fakes::GrpcHealthServerOptions options{.health_service = health_service, .answer = answer};
    if (probe.over_unix) {
      options.unix_path = socket_path_;
    } else {
      options.tcp = true;
    }
    Result<std::unique_ptr<GrpcHealthServer>> fake = GrpcHealthServer::Start(options);
    EXPECT_TRUE(fake.ok()) << fake.error().text();
    if (!fake.ok()) return nullptr;
    if (!probe.over_unix) address_ = fake.value()->tcp_address();
    return std::move(fake).value();
  }

  // Where nothing listens: no socket file, a refusing port.
  void PointAtNothing(const ProbeCase& probe) { address_ = probe.over_unix ? socket_path_ : refusing_.address(); }

  Error RunProbe(const ProbeCase& probe) { return CheckGrpcHealth(captured_.logger(), kQuick, probe.target(address_)); }

  qnh::testing::TempDir dir_;
  const std::string socket_path_ = dir_.path() + "/health.sock";
  qnh::testing::LoopbackSocket refusing_;  // bound, never listening: refuses connections
  std::string address_;                    // where the probe under test looks
  log::testing::CapturedLog captured_;
};

class GRPCProbeTest : public ProbeFixture, public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GRPCProbeTest, ServingIsHealthyAfterOneCheck) {
  auto fake = StartFake(GetParam(), HealthAnswer::kServing);
  ASSERT_NE(fake, nullptr);

  EXPECT_TRUE(RunProbe(GetParam()).ok());
  EXPECT_THAT(captured_.Lines(), SizeIs(0));
  EXPECT_THAT(fake->CheckPeers(), SizeIs(1));
}

TEST_P(GRPCProbeTest, AnyOtherAnswerIsTheUnloggedSentinel) {
  auto fake = StartFake(GetParam(), HealthAnswer::kServing);
  ASSERT_NE(fake, nullptr);

  for (HealthAnswer answer : {HealthAnswer::kNotServing, HealthAnswer::kServiceUnknown, HealthAnswer::kUnknown}) {
    SCOPED_TRACE(static_cast<int>(answer));
    fake->SetAnswer(answer);
    const Error err = RunProbe(GetParam());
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

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(RunProbe(GetParam()).ok());

  const auto until = Clock::now() + 5s;
  while (open_descriptors() > before && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), before);
}

// The entry point reads its daemon's place and the grpc_healthzcheck
// section afresh: a daemon that never answers fails the probe at the
// configured call deadline of one second (the default is ten). Nothing
// answers at the other daemon's place, so a probe that read it fails
// otherwise.
TEST_P(GRPCProbeTest, EntryPointReadsTheConfiguration) {
  auto fake = StartFake(GetParam(), HealthAnswer::kNever);
  ASSERT_NE(fake, nullptr);
  const Error configured = config::initFromString(fmt::format(
      "grpc_healthzcheck:\n  grpc_dial_deadline: 1\n  grpc_deadline: 1\n"
      "containerd:\n  socket_path: \"{}\"\nquornodeadm:\n  address: \"{}\"\n",
      GetParam().over_unix ? socket_path_ : dir_.path() + "/absent.sock",
      GetParam().over_unix ? refusing_.address() : address_));
  ASSERT_TRUE(configured.ok()) << configured.text();

  const auto start = Clock::now();
  const Error err = GetParam().probe(captured_.logger());
  const auto elapsed = Clock::now() - start;

  EXPECT_THAT(err.text(), StartsWith(fmt::format("failed to healthcheck {}: rpc error: code = DeadlineExceeded",
                                                 GetParam().daemon)));
  EXPECT_THAT(fake->CheckPeers(), SizeIs(1));
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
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
    PointAtNothing(probe);
  } else {
    fake = StartFake(probe, HealthAnswer::kNever, failure.daemon == Daemon::kNeverAnswering);
    ASSERT_NE(fake, nullptr);
  }

  const auto start = Clock::now();
  const Error err = RunProbe(probe);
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
  const GRPCHealthTarget target = QuorNodeAdmTarget(fake.value()->tcp_address());

  auto first = std::async(std::launch::async, [&target] { return CheckGrpcHealth(log::Logger(), kQuick, target); });
  auto second = std::async(std::launch::async, [&target] { return CheckGrpcHealth(log::Logger(), kQuick, target); });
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

  auto probe = std::async(std::launch::async, [&socket_path] {
    return CheckGrpcHealth(log::Logger(), {.dial_deadline = 4s, .call_deadline = 2s}, ContainerdTarget(socket_path));
  });
  std::this_thread::sleep_for(300ms);
  Result<std::unique_ptr<GrpcHealthServer>> fake = GrpcHealthServer::Start({.unix_path = socket_path});
  ASSERT_TRUE(fake.ok()) << fake.error().text();

  const Error err = probe.get();
  EXPECT_TRUE(err.ok()) << err.text();
}

// The dial's pauses grow as a gRPC channel's back-off does (one second, 1.6
// times longer each time, give or take a fifth), and the last one ends at
// the dial deadline.
TEST(GRPCProbeConnectionTest, DialBacksOffUntilTheDialDeadline) {
  qnh::testing::TempDir dir;
  std::vector<milliseconds> waits;
  const GRPCProbeSettings settings{.dial_deadline = 10s, .call_deadline = 1s, .sleep = [&waits](milliseconds wait) {
                                     waits.push_back(wait);
                                     // A back-off that stops growing would retry for ever without time passing.
                                     if (waits.size() > 10) std::this_thread::sleep_for(wait);
                                   }};
  const auto start = Clock::now();
  const Error err = CheckGrpcHealth(log::Logger(), settings, ContainerdTarget(dir.path() + "/absent.sock"));
  EXPECT_LT(Clock::now() - start, 5s) << "the pauses were waited out";

  EXPECT_THAT(err.text(), HasSubstr("not ready, channel state TRANSIENT_FAILURE"));
  ASSERT_THAT(waits.size(), ::testing::AllOf(::testing::Ge(6u), ::testing::Le(7u)));
  double nominal_ms = 1000;
  for (size_t i = 0; i + 1 < waits.size(); ++i, nominal_ms *= 1.6) {
    EXPECT_GE(waits[i].count(), 0.8 * nominal_ms) << "pause " << i;
    EXPECT_LE(waits[i].count(), 1.2 * nominal_ms + 1) << "pause " << i;
  }
  EXPECT_GT(waits.back(), 9s);
  EXPECT_LE(waits.back(), 10s);
}

// Stopping the fake ends a call it holds long before the call's deadline.
TEST(GRPCHealthFakeTest, StoppingEndsAHeldCall) {
  Result<std::unique_ptr<GrpcHealthServer>> fake =
      GrpcHealthServer::Start({.tcp = true, .answer = HealthAnswer::kNever});
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  const GRPCHealthTarget target = QuorNodeAdmTarget(fake.value()->tcp_address());
  auto probe = std::async(std::launch::async, [&target] {
    return CheckGrpcHealth(log::Logger(), {.dial_deadline = 1s, .call_deadline = 60s}, target);
  });
  const auto until = Clock::now() + 5s;
  while (fake.value()->CheckPeers().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_THAT(fake.value()->CheckPeers(), SizeIs(1));

  std::move(fake).value().reset();

  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(probe.get().text(), StartsWith("failed to healthcheck quor-node-adm: rpc error: "));
}

// A real containerd with a second gRPC listener on loopback TCP.
class RealContainerdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = qnh::testing::RealContainerd::kBinary;
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << binary << " is not installed";
    containerd_.emplace(/*tcp=*/true);
  }

  std::optional<qnh::testing::RealContainerd> containerd_;  // killed and reaped on the way out
  log::testing::CapturedLog captured_;
};

TEST_F(RealContainerdTest, IsHealthy) {
  const Error err = CheckGrpcHealth(captured_.logger(), kQuick, ContainerdTarget(containerd_->socket_path()));

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(captured_.Lines(), SizeIs(0));
}

// containerd's TCP listener serves its API but not the health service.
TEST_F(RealContainerdTest, TCPListenerWithoutHealthServiceFailsTheNodeAdmCheck) {
  const Error err = CheckGrpcHealth(captured_.logger(), kQuick, QuorNodeAdmTarget(containerd_->tcp_address()));

  EXPECT_THAT(err.text(), StartsWith("failed to healthcheck quor-node-adm: rpc error: code = Unimplemented desc = "));
  ExpectOneErrorRecord(captured_, "failed to healthcheck quor-node-adm", err.causes().at(0));
}

}  // namespace
}  // namespace qnh::healthzcheck
