// Why a probe failed, as the metrics' label and the report's trailers name
// it: each probe is driven into each class of failure it can meet, against
// real loopback servers, and its error carries that one class while its
// text stays the probe's own. The answers a component may garble are in
// http_answers_test.cpp and grpc_answers_test.cpp, which check their
// classes too.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/file_descriptor.h"
#include "fakes/grpc_health_server.h"
#include "fakes/http_server.h"
#include "fakes/tls_cert.h"
#include "log/testing.h"
#include "probes/failure_reason.h"
#include "probes/grpc_probe.h"
#include "probes/healthzcheck.h"
#include "probes/http_probes.h"
#include "support/child_process.h"
#include "support/loopback_port.h"

namespace qnh::healthzcheck {
namespace {

using namespace std::chrono_literals;
using fakes::GrpcHealthServer;
using fakes::HealthAnswer;
using fakes::HTTPServer;

// One attempt each, short limits, and no real pause: every case ends in
// well under a second.
const HTTPProbeSettings kHTTP{
    .attempts = 1, .http_timeout = 300ms, .client = {.dial_timeout = 300ms, .idle_conn_timeout = 300ms}};
const GRPCProbeSettings kGRPC{
    .dial_deadline = 300ms, .call_deadline = 300ms, .sleep = [](std::chrono::milliseconds) {}};

// c-ares answers a name under .onion "not found" without asking any name
// server (RFC 7686): a lookup that fails with no traffic off the machine.
constexpr std::string_view kUnresolvable = "component.onion";

// Every server a case may point a probe at, made once for all of them.
class Components {
 public:
  Components() {
    plain_ = HTTPServer::Start().value();
    plain_->Answer("/healthz", 503, "down");
    plain_->Answer("/livez", 503, "down");
    plain_->Hang("/slow");
    pem_ = fakes::WriteSelfSignedPEM("apiserver.example", dir_.path()).value();
    tls_ = HTTPServer::Start({.cert_file = pem_, .key_file = pem_}).value();
    tls_->Answer("/livez", 503, "down");
    ::listen(silent_.fd(), 16);  // connections wait in the backlog, never accepted or answered
    silent_unix_ = SilentUnixSocket(dir_.path() + "/silent.sock");
  }

  // Answers 503 to /healthz and /livez, plain HTTP.
  std::string plain() const { return plain_->address(); }
  // Answers 503 to /livez, over TLS.
  std::string tls() const { return tls_->address(); }
  // Bound, never listening: connections are refused.
  std::string refusing() const { return refusing_.address(); }
  // Listening, never accepting: a connection is made and nothing ever comes.
  std::string silent() const { return silent_.address(); }
  const std::string& silent_unix() const { return silent_unix_path_; }
  std::string missing_unix() const { return dir_.path() + "/missing.sock"; }

  std::unique_ptr<GrpcHealthServer> Health(HealthAnswer answer, bool health_service = true) const {
    return GrpcHealthServer::Start({.unix_path = dir_.path() + "/health.sock",
                                    .tcp = true,
                                    .health_service = health_service,
                                    .answer = answer})
        .value();
  }

 private:
  UniqueFd SilentUnixSocket(const std::string& path) {
    silent_unix_path_ = path;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    return fd;
  }

  qnh::testing::TempDir dir_;
  std::string pem_;
  std::unique_ptr<HTTPServer> plain_;
  std::unique_ptr<HTTPServer> tls_;
  qnh::testing::LoopbackSocket refusing_;
  qnh::testing::LoopbackSocket silent_;
  std::string silent_unix_path_;
  UniqueFd silent_unix_;
};

Error HTTP(HTTPProbeTarget (*target)(const std::string&), const std::string& address) {
  return ProbeHTTP(log::Logger(), kHTTP, target(address));
}

Error Slow(HTTPProbeTarget (*target)(const std::string&), const std::string& address) {
  HTTPProbeTarget slow = target(address);
  slow.url = "http://" + address + "/slow";
  return ProbeHTTP(log::Logger(), kHTTP, slow);
}

Error GRPC(GRPCHealthTarget (*target)(const std::string&), const std::string& address) {
  return CheckGrpcHealth(log::Logger(), kGRPC, target(address));
}

Error ContainerdAnswering(const Components& c, HealthAnswer answer, bool health_service = true) {
  const auto server = c.Health(answer, health_service);
  return GRPC(&ContainerdTarget, server->unix_target().substr(std::strlen("unix://")));
}

Error QuorNodeAdmAnswering(const Components& c, HealthAnswer answer, bool health_service = true) {
  const auto server = c.Health(answer, health_service);
  return GRPC(&QuorNodeAdmTarget, server->tcp_address());
}

struct Case {
  const char* name;
  FailureReason reason;
  std::function<Error(const Components&)> run;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kOnion(kUnresolvable);

const Case kCases[] = {
    // The kubelet: plain HTTP, the body never read.
    {"KubeletRefused", FailureReason::kRefused, [](auto& c) { return HTTP(&KubeletTarget, c.refusing()); }},
    {"KubeletTimeout", FailureReason::kTimeout, [](auto& c) { return Slow(&KubeletTarget, c.plain()); }},
    {"KubeletDNS", FailureReason::kDNS, [](auto&) { return HTTP(&KubeletTarget, kOnion + ":10248"); }},
    {"KubeletStatus", FailureReason::kHTTPStatus, [](auto& c) { return HTTP(&KubeletTarget, c.plain()); }},
    // Plain HTTP to a TLS server: it closes without an answer.
    {"KubeletProtocol", FailureReason::kProtocol, [](auto& c) { return HTTP(&KubeletTarget, c.tls()); }},
    {"KubeletRequest", FailureReason::kRequest, [](auto&) { return HTTP(&KubeletTarget, "127.0.0.1:abc"); }},
    // HAProxy: HTTPS. A handshake that never gets an answer ran out of time;
    // one with a server that does not speak TLS failed as TLS.
    {"HaproxyRefused", FailureReason::kRefused, [](auto& c) { return HTTP(&HaproxyTarget, c.refusing()); }},
    {"HaproxyHandshakeTimeout", FailureReason::kTimeout, [](auto& c) { return HTTP(&HaproxyTarget, c.silent()); }},
    {"HaproxyDNS", FailureReason::kDNS, [](auto&) { return HTTP(&HaproxyTarget, kOnion + ":6443"); }},
    {"HaproxyTLS", FailureReason::kTLS, [](auto& c) { return HTTP(&HaproxyTarget, c.plain()); }},
    {"HaproxyStatus", FailureReason::kHTTPStatus, [](auto& c) { return HTTP(&HaproxyTarget, c.tls()); }},
    {"HaproxyRequest", FailureReason::kRequest, [](auto&) { return HTTP(&HaproxyTarget, "127.0.0.1:abc"); }},
    // A Cilium component: the body read to its end, one deadline for the probe.
    {"CiliumRefused", FailureReason::kRefused, [](auto& c) { return HTTP(&CiliumTarget, c.refusing()); }},
    {"CiliumTimeout", FailureReason::kTimeout, [](auto& c) { return Slow(&CiliumTarget, c.plain()); }},
    {"CiliumDNS", FailureReason::kDNS, [](auto&) { return HTTP(&CiliumTarget, kOnion + ":9879"); }},
    {"CiliumStatus", FailureReason::kHTTPStatus, [](auto& c) { return HTTP(&CiliumTarget, c.plain()); }},
    {"CiliumProtocol", FailureReason::kProtocol, [](auto& c) { return HTTP(&CiliumTarget, c.tls()); }},
    {"CiliumRequest", FailureReason::kRequest, [](auto&) { return HTTP(&CiliumTarget, "127.0.0.1:abc"); }},
    // containerd: gRPC health over a UNIX socket.
    {"ContainerdNoSocket", FailureReason::kRefused,
     [](auto& c) { return GRPC(&ContainerdTarget, c.missing_unix()); }},
    {"ContainerdNeverReady", FailureReason::kTimeout,
     [](auto& c) { return GRPC(&ContainerdTarget, c.silent_unix()); }},
    {"ContainerdCallTimeout", FailureReason::kTimeout,
     [](auto& c) { return ContainerdAnswering(c, HealthAnswer::kNever); }},
    {"ContainerdNotServing", FailureReason::kGRPCStatus,
     [](auto& c) { return ContainerdAnswering(c, HealthAnswer::kNotServing); }},
    {"ContainerdNoHealthService", FailureReason::kGRPCStatus,
     [](auto& c) { return ContainerdAnswering(c, HealthAnswer::kServing, false); }},
    {"ContainerdNoPath", FailureReason::kRequest, [](auto&) { return GRPC(&ContainerdTarget, ""); }},
    // quor-node-adm: gRPC health over TCP; a plain HTTP/1.1 server does not speak HTTP/2.
    {"QuorNodeAdmRefused", FailureReason::kRefused, [](auto& c) { return GRPC(&QuorNodeAdmTarget, c.refusing()); }},
    {"QuorNodeAdmNeverReady", FailureReason::kTimeout,
     [](auto& c) { return GRPC(&QuorNodeAdmTarget, c.silent()); }},
    {"QuorNodeAdmCallTimeout", FailureReason::kTimeout,
     [](auto& c) { return QuorNodeAdmAnswering(c, HealthAnswer::kNever); }},
    {"QuorNodeAdmDNS", FailureReason::kDNS, [](auto&) { return GRPC(&QuorNodeAdmTarget, kOnion + ":63202"); }},
    {"QuorNodeAdmUnknownService", FailureReason::kGRPCStatus,
     [](auto& c) { return QuorNodeAdmAnswering(c, HealthAnswer::kServiceUnknown); }},
    {"QuorNodeAdmNotHTTP2", FailureReason::kProtocol, [](auto& c) { return GRPC(&QuorNodeAdmTarget, c.plain()); }},
    {"QuorNodeAdmNoHost", FailureReason::kRequest, [](auto&) { return GRPC(&QuorNodeAdmTarget, ":63202"); }},
};

class FailureReasonTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { components_ = new Components(); }
  static void TearDownTestSuite() { delete components_; }
  static Components* components_;
};

Components* FailureReasonTest::components_ = nullptr;

TEST_P(FailureReasonTest, TheErrorCarriesItsClass) {
  const Error err = GetParam().run(*components_);
  ASSERT_TRUE(err) << "the probe found it healthy";
  EXPECT_FALSE(err.Is(kErrOwnResources)) << err.text();
  EXPECT_EQ(FailureReasonName(ReasonOf(err)), FailureReasonName(GetParam().reason)) << err.text();
}

INSTANTIATE_TEST_SUITE_P(EveryProbe, FailureReasonTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The last attempt's class counts: a kubelet that first refuses and then
// answers 503 failed for its status, one that answers 503 and then
// refuses, for the refusal. The text is the final record's, as ever.
TEST(FailureReasonAttemptsTest, TheLastAttemptsClassCounts) {
  const auto server = HTTPServer::Start().value();
  server->Answer("/healthz", 503, "down");
  const std::string address = server->address();
  HTTPProbeSettings settings = kHTTP;
  settings.attempts = 2;

  settings.sleep = [&](std::chrono::milliseconds) { server->Refuse(); };
  const Error refused_last = ProbeHTTP(log::Logger(), settings, KubeletTarget(address));
  EXPECT_EQ(refused_last.text(), "failed to healthcheck http://" + address + "/healthz after 2 attempts");
  EXPECT_EQ(ReasonOf(refused_last), FailureReason::kRefused);

  qnh::testing::LoopbackSocket later;
  settings.sleep = [&](std::chrono::milliseconds) { ::listen(later.fd(), 4); };
  const Error silent_last = ProbeHTTP(log::Logger(), settings, KubeletTarget(later.address()));
  EXPECT_EQ(ReasonOf(silent_last), FailureReason::kTimeout) << "refused first, then accepted and never answered";
}

// Marks nest: the outermost counts, every mark keeps the text and the
// identity of what it marks, and a failure without any mark is a protocol one.
TEST(FailureReasonMarksTest, TheOutermostMarkCounts) {
  const Error timeout = Error::Wrap("lookup kubelet.example", kErrIOTimeout);
  EXPECT_EQ(ReasonOf(timeout), FailureReason::kTimeout);
  const Error lookup = WithReason(timeout, FailureReason::kDNS);
  EXPECT_EQ(lookup.text(), "lookup kubelet.example: i/o timeout");
  EXPECT_TRUE(lookup.Is(kErrIOTimeout));
  EXPECT_EQ(ReasonOf(lookup), FailureReason::kDNS);
  EXPECT_EQ(ReasonOf(Error::Wrap("Get \"http://kubelet.example/healthz\"", lookup)), FailureReason::kDNS);
  EXPECT_EQ(ReasonOf(Error::New("something else")), FailureReason::kProtocol);
  EXPECT_TRUE(WithReason(Error(), FailureReason::kDNS).ok());
  EXPECT_EQ(ReasonOf(errContainerdNotHealthy), FailureReason::kGRPCStatus);
  EXPECT_EQ(ReasonOf(Error::Join({ErrCreateHTTPReq, Error::New("bad port")})), FailureReason::kRequest);
}

}  // namespace
}  // namespace qnh::healthzcheck
