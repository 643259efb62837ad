// The five HTTP probes against the loopback HTTP fake (behind TLS for the
// HAProxy probe, with a certificate for another host name), and the HAProxy
// probe through a real haproxy. The probes run with settings built here,
// whose pause records the waits asked for; one case per entry point shows
// that it reads its component's place and the settings from the
// configuration.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/http_server.h"
#include "fakes/tls_cert.h"
#include "log/testing.h"
#include "probes/healthzcheck.h"
#include "probes/http_probes.h"
#include "support/child_process.h"
#include "support/real_components.h"

namespace qnh::healthzcheck {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using fakes::HTTPReply;
using fakes::HTTPServer;
using Clock = std::chrono::steady_clock;
using Kind = HTTPReply::Kind;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The API server's certificate names a host other than the one dialled.
constexpr const char* kOtherHost = "apiserver.other.example";

struct ProbeCase {
  const char* name;
  Probe probe;                                            // the entry point
  HTTPProbeTarget (*target)(const std::string& address);  // what it probes
  const char* config_section;                             // YAML that places the component at "{}"
  const char* scheme;
  const char* path;
  bool cilium;  // whole-probe deadline, body read, sentinel on unbuildable requests
};

const ProbeCase kProbes[] = {
    {"Kubelet", &Kubelet, &KubeletTarget, "kubelet:\n  address: \"{}\"", "http", "/healthz", false},
    {"Haproxy", &Haproxy, &HaproxyTarget, "kubeapiserver:\n  address: \"{}\"", "https", "/livez", false},
    {"CiliumAgent", &CiliumAgent, &CiliumTarget, "cilium:\n  agent_address: \"{}\"", "http", "/healthz", true},
    {"CiliumOperator", &CiliumOperator, &CiliumTarget, "cilium:\n  operator_address: \"{}\"", "http", "/healthz",
     true},
    {"CiliumEnvoy", &CiliumEnvoy, &CiliumTarget, "cilium:\n  envoy_address: \"{}\"", "http", "/healthz", true},
};

void PrintTo(const ProbeCase& probe, std::ostream* os) { *os << probe.name; }

// The settings a case starts from: one second for each step, three attempts.
HTTPProbeSettings Quick() {
  return {.attempts = 3,
          .interval = 1s,
          .http_timeout = 1s,
          .client = {.dial_timeout = 1s, .keepalive = 1s, .idle_conn_timeout = 1s}};
}

// The records without their time and call site, which vary from run to run.
std::vector<std::string> Records(const log::testing::CapturedLog& captured) {
  static const std::regex kVarying(R"re("ts":"[^"]*","caller":"[^"]*",)re");
  std::vector<std::string> records;
  for (const std::string& line : captured.Lines()) records.push_back(std::regex_replace(line, kVarying, ""));
  return records;
}

std::string StatusRecord(int status, const std::string& url, int attempt) {
  return fmt::format(R"({{"level":"error","msg":"healthzcheck failed","status_code":{},"url":"{}","attempt":{}}})",
                     status, url, attempt);
}

// A regex for a record of an exchange that got no response; `reason` is a regex too.
std::string EmptyResponseRecord(const std::string& url, int attempt, const std::string& reason = ".+") {
  return fmt::format(
      R"(\{{"level":"error","msg":"healthzcheck failed, empty response","url":"{0}","attempt":{1},"error":"Get \\"{0}\\": {2}"\}})",
      url, attempt, reason);
}

std::string FinalMessage(const std::string& url, int attempts) {
  return fmt::format("failed to healthcheck {} after {} attempts", url, attempts);
}

std::string FinalRecord(const std::string& url, int attempts) {
  return fmt::format(R"({{"level":"error","msg":"{}"}})", FinalMessage(url, attempts));
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Probes `target` with `settings` and a pause that returns at once and keeps the waits asked for in `waits`.
Error RunRecordingPauses(const HTTPProbeTarget& target, HTTPProbeSettings settings, const log::Logger& logger,
                         std::vector<milliseconds>& waits) {
  settings.sleep = [&waits](milliseconds wait) { waits.push_back(wait); };
  return ProbeHTTP(logger, settings, target);
}

class HTTPProbeTest : public ::testing::TestWithParam<ProbeCase> {
 protected:
  static void SetUpTestSuite() {
    cert_dir_ = new qnh::testing::TempDir();
    Result<std::string> pem = fakes::WriteSelfSignedPEM(kOtherHost, cert_dir_->path());
    ASSERT_TRUE(pem.ok()) << pem.error().text();
    pem_ = pem.value();
  }
  static void TearDownTestSuite() {
    delete cert_dir_;
    cert_dir_ = nullptr;
  }

  void SetUp() override {
    HTTPServer::Options options;
    if (std::string_view(GetParam().scheme) == "https") options.cert_file = options.key_file = pem_;
    Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }

  void Script(std::vector<HTTPReply> replies) { server_->Script(GetParam().path, std::move(replies)); }
  int Requests() const { return server_->Requests(GetParam().path); }
  std::string URL() const { return fmt::format("{}://{}{}", GetParam().scheme, server_->address(), GetParam().path); }
  HTTPProbeTarget Target() const { return GetParam().target(server_->address()); }
  Error RunProbe() { return RunRecordingPauses(Target(), settings_, captured_.logger(), waits_); }

  static qnh::testing::TempDir* cert_dir_;
  static std::string pem_;
  std::unique_ptr<HTTPServer> server_;
  HTTPProbeSettings settings_ = Quick();
  log::testing::CapturedLog captured_;
  std::vector<milliseconds> waits_;  // the pauses between attempts asked for
};

qnh::testing::TempDir* HTTPProbeTest::cert_dir_ = nullptr;
std::string HTTPProbeTest::pem_;

TEST_P(HTTPProbeTest, HealthyAtOnceWritesNothing) {
  Script({{Kind::kAnswer, 200, "ok"}});
  EXPECT_TRUE(RunProbe().ok());
  EXPECT_THAT(Records(captured_), IsEmpty());
  EXPECT_EQ(Requests(), 1);
}

TEST_P(HTTPProbeTest, FailedStatusIsRecordedThenRetriedAfterThePause) {
  settings_.http_timeout = 5s;
  settings_.interval = 2s;
  Script({{Kind::kAnswer, 500, "down"}, {Kind::kAnswer, 200, ""}});
  EXPECT_TRUE(RunProbe().ok());
  EXPECT_THAT(waits_, ElementsAre(2s));
  EXPECT_THAT(Records(captured_), ElementsAre(StatusRecord(500, URL(), 1)));
  EXPECT_EQ(Requests(), 2);
}

// Only 200 is healthy. One attempt: its record, then the final one at once.
TEST_P(HTTPProbeTest, EveryOtherStatusFailsAndOneAttemptNeverPauses) {
  settings_.attempts = 1;
  settings_.interval = 5s;
  for (int status : {201, 204, 301, 404, 503}) {
    SCOPED_TRACE(status);
    const log::testing::CapturedLog captured;
    Script({{Kind::kAnswer, status, status == 204 ? "" : "not ready"}});
    std::vector<milliseconds> waits;
    const Error err = RunRecordingPauses(Target(), settings_, captured.logger(), waits);
    EXPECT_THAT(waits, IsEmpty());
    EXPECT_EQ(err.text(), FinalMessage(URL(), 1));
    EXPECT_EQ(ReasonOf(err), FailureReason::kHTTPStatus);
    EXPECT_THAT(Records(captured), ElementsAre(StatusRecord(status, URL(), 1), FinalRecord(URL(), 1)));
  }
}

TEST_P(HTTPProbeTest, NothingListeningFailsEveryAttempt) {
  settings_.http_timeout = 5s;
  settings_.attempts = 2;
  server_->Refuse();
  const auto start = Clock::now();
  const Error err = RunProbe();
  EXPECT_LT(SecondsSince(start), 3.0);  // a refused connection ends its attempt at once
  EXPECT_THAT(waits_, ElementsAre(1s));
  EXPECT_EQ(err.text(), FinalMessage(URL(), 2));
  EXPECT_FALSE(err.Is(ErrCreateHTTPReq));
  EXPECT_THAT(Records(captured_), ElementsAre(MatchesRegex(EmptyResponseRecord(URL(), 1)),
                                              MatchesRegex(EmptyResponseRecord(URL(), 2)), FinalRecord(URL(), 2)));
}

// Once the headers are in, only the status decides: the body may break off
// or stall. The kubelet and HAProxy probes never wait for a body at all.
TEST_P(HTTPProbeTest, BodyThatBreaksOffOrStallsDoesNotMatter) {
  settings_.http_timeout = 2s;
  settings_.attempts = 1;
  for (Kind kind : {Kind::kBreakBody, Kind::kStallBody}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Script({{kind, 200, "partial"}});
    const auto start = Clock::now();
    EXPECT_TRUE(RunProbe().ok());
    if (!GetParam().cilium) {
      EXPECT_LT(SecondsSince(start), 1.5);
    }
  }
  EXPECT_THAT(Records(captured_), IsEmpty());
}

TEST_P(HTTPProbeTest, ProxyEnvironmentIsIgnored) {
  Result<std::unique_ptr<HTTPServer>> proxy = HTTPServer::Start();
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_url = "http://" + proxy.value()->address();
  const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : kProxyVariables) ::setenv(name, proxy_url.c_str(), 1);
  settings_.attempts = 1;
  Script({{Kind::kAnswer, 200, ""}});
  const Error err = RunProbe();
  for (const char* name : kProxyVariables) ::unsetenv(name);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Requests(), 1);
}

struct BadAddress {
  const char* address;
  const char* reason;  // what the URL parser says
};

TEST_P(HTTPProbeTest, UnbuildableRequestSendsNothing) {
  const BadAddress kBadAddresses[] = {
      {"127.0.0.1:abc", "Port number was not a decimal number between 0 and 65535"},
      {"127.0.0 .1:10248", "Bad hostname"},
  };
  const ProbeCase& probe = GetParam();
  for (const BadAddress& bad : kBadAddresses) {
    SCOPED_TRACE(bad.address);
    const log::testing::CapturedLog captured;
    const Error err = ProbeHTTP(captured.logger(), settings_, probe.target(bad.address));

    const std::string failure =
        fmt::format(R"(parse "{}://{}{}": {})", probe.scheme, bad.address, probe.path, bad.reason);
    const std::string failure_json = std::regex_replace(failure, std::regex("\""), "\\\"");
    EXPECT_EQ(ReasonOf(err), FailureReason::kRequest);
    if (probe.cilium) {
      EXPECT_EQ(err.text(), "failed to create HTTP request\n" + failure);
      EXPECT_TRUE(err.Is(ErrCreateHTTPReq));
      ASSERT_EQ(err.causes().size(), 2u);
      EXPECT_EQ(err.causes()[1].text(), failure);
      EXPECT_THAT(Records(captured), ElementsAre(fmt::format(
                                         R"({{"level":"error","msg":"failed to create HTTP request","error":"{}"}})",
                                         failure_json)));
    } else {
      EXPECT_EQ(err.text(), "failed to create HTTP request: " + failure);
      EXPECT_FALSE(err.Is(ErrCreateHTTPReq));
      EXPECT_THAT(Records(captured), ElementsAre(fmt::format(
                                         R"({{"level":"error","msg":"failed to create request","error":"{}"}})",
                                         failure_json)));
    }
  }
}

// The entry point reads its component's place (scheme, address and path
// its own) and the http_healthzcheck section afresh: with one attempt
// configured, a failed answer ends the probe at once.
TEST_P(HTTPProbeTest, EntryPointReadsTheConfiguration) {
  const Error configured = config::initFromString(
      fmt::format("http_healthzcheck:\n  check_attempts: 1\n{}\n",
                  fmt::format(fmt::runtime(GetParam().config_section), server_->address())));
  ASSERT_TRUE(configured.ok()) << configured.text();
  Script({{Kind::kAnswer, 503, "starting"}});
  const auto start = Clock::now();
  const Error err = GetParam().probe(captured_.logger());
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_EQ(err.text(), FinalMessage(URL(), 1));
  EXPECT_THAT(Records(captured_), ElementsAre(StatusRecord(503, URL(), 1), FinalRecord(URL(), 1)));
  EXPECT_EQ(Requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(AllHTTPProbes, HTTPProbeTest, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// A probe set up against one fake, for the cases that belong to one kind.
class ProbeAgainstFake : public ::testing::Test {
 protected:
  void Start(const ProbeCase& probe, HTTPProbeSettings settings) {
    probe_ = &probe;
    settings_ = std::move(settings);
    Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }
  std::string URL() const { return fmt::format("http://{}/healthz", server_->address()); }
  HTTPProbeTarget Target() const { return probe_->target(server_->address()); }
  Error RunProbe() { return RunRecordingPauses(Target(), settings_, captured_.logger(), waits_); }

  const ProbeCase* probe_ = nullptr;
  HTTPProbeSettings settings_;
  std::unique_ptr<HTTPServer> server_;
  log::testing::CapturedLog captured_;
  std::vector<milliseconds> waits_;  // the pauses between attempts asked for
};

// A silent peer: each attempt ends at the exchange time-out, then the pause.
TEST_F(ProbeAgainstFake, KubeletSilentPeerTimesOutEachAttempt) {
  HTTPProbeSettings settings = Quick();
  settings.attempts = 2;
  settings.interval = 3s;
  Start(kProbes[0], settings);
  server_->Hang("/healthz");
  const auto start = Clock::now();
  const Error err = RunProbe();
  EXPECT_GE(SecondsSince(start), 2.0);
  EXPECT_LT(SecondsSince(start), 3.5);
  EXPECT_THAT(waits_, ElementsAre(3s));
  EXPECT_EQ(err.text(), FinalMessage(URL(), 2));
  EXPECT_THAT(Records(captured_), ElementsAre(MatchesRegex(EmptyResponseRecord(URL(), 1)),
                                              MatchesRegex(EmptyResponseRecord(URL(), 2)), FinalRecord(URL(), 2)));
  EXPECT_EQ(server_->Requests("/healthz"), 2);
}

// One http_timeout bounds all attempts together: once it has passed, an
// attempt fails at once without a request, still writes its record, and the
// pauses go on.
TEST_F(ProbeAgainstFake, CiliumDeadlineBoundsAllAttempts) {
  HTTPProbeSettings settings = Quick();
  settings.interval = 2s;
  Start(kProbes[2], settings);
  server_->Hang("/healthz");
  const auto start = Clock::now();
  const Error err = RunProbe();
  EXPECT_GE(SecondsSince(start), 1.0);
  EXPECT_LT(SecondsSince(start), 2.5);
  EXPECT_THAT(waits_, ElementsAre(2s, 2s));
  EXPECT_EQ(err.text(), FinalMessage(URL(), 3));
  EXPECT_FALSE(err.Is(ErrCreateHTTPReq));
  EXPECT_THAT(Records(captured_),
              ElementsAre(MatchesRegex(EmptyResponseRecord(URL(), 1)),
                          MatchesRegex(EmptyResponseRecord(URL(), 2, "context deadline exceeded")),
                          MatchesRegex(EmptyResponseRecord(URL(), 3, "context deadline exceeded")),
                          FinalRecord(URL(), 3)));
  EXPECT_EQ(server_->Requests("/healthz"), 1);
}

// A later attempt gets only what is left of the deadline, not a full
// http_timeout. The pause is slept for real: it uses up part of the deadline.
TEST_F(ProbeAgainstFake, CiliumLaterAttemptGetsWhatIsLeftOfTheDeadline) {
  HTTPProbeSettings settings = Quick();
  settings.http_timeout = 2s;
  settings.attempts = 2;
  settings.sleep = [this](milliseconds wait) {
    waits_.push_back(wait);
    std::this_thread::sleep_for(wait);
  };
  Start(kProbes[4], settings);
  server_->Script("/healthz", {{Kind::kAnswer, 503, "starting"}, {Kind::kHang, 0, ""}});
  const auto start = Clock::now();
  const Error err = ProbeHTTP(captured_.logger(), settings_, Target());
  EXPECT_THAT(waits_, ElementsAre(1s));
  EXPECT_GE(SecondsSince(start), 1.9);
  EXPECT_LT(SecondsSince(start), 2.8);
  EXPECT_EQ(err.text(), FinalMessage(URL(), 2));
  EXPECT_THAT(Records(captured_), ElementsAre(StatusRecord(503, URL(), 1),
                                              MatchesRegex(EmptyResponseRecord(URL(), 2)), FinalRecord(URL(), 2)));
}

// A body read to its end leaves the connection open for the next attempt.
TEST_F(ProbeAgainstFake, CiliumReadsTheBodySoTheConnectionServesTheNextAttempt) {
  HTTPProbeSettings settings = Quick();
  settings.http_timeout = 5s;
  settings.attempts = 2;
  settings.client.idle_conn_timeout = 25s;
  Start(kProbes[3], settings);
  server_->Script("/healthz", {{Kind::kAnswer, 503, std::string(100000, 'x')}, {Kind::kAnswer, 200, "ok"}});
  EXPECT_TRUE(RunProbe().ok());
  EXPECT_THAT(waits_, ElementsAre(1s));
  EXPECT_EQ(server_->Connections(), 1);
}

// A real haproxy that terminates TLS on 127.0.0.1 with a certificate for
// another host name and hands every request to a plain fake API server.
class HaproxyProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = qnh::testing::RealHaproxy::kBinary;
    if (::access(binary, X_OK) != 0) GTEST_SKIP() << binary << " is not installed";
    Result<std::unique_ptr<HTTPServer>> apiserver = HTTPServer::Start();
    ASSERT_TRUE(apiserver.ok()) << apiserver.error().text();
    apiserver_ = std::move(apiserver).value();
    haproxy_.emplace(apiserver_->address());
  }

  const std::string& Address() const { return haproxy_->address(); }
  std::string URL() const { return fmt::format("https://{}/livez", Address()); }
  // One attempt with five seconds for it.
  Error ProbeOnce(const std::string& address) {
    HTTPProbeSettings settings = Quick();
    settings.http_timeout = 5s;
    settings.attempts = 1;
    return ProbeHTTP(captured_.logger(), settings, HaproxyTarget(address));
  }

  std::unique_ptr<HTTPServer> apiserver_;
  std::optional<qnh::testing::RealHaproxy> haproxy_;
  log::testing::CapturedLog captured_;
};

TEST_F(HaproxyProbeTest, ApiServerStatusDecidesWhateverTheCertificate) {
  apiserver_->Answer("/livez", 200, "ok");
  const Error healthy = ProbeOnce(Address());
  EXPECT_TRUE(healthy.ok()) << healthy.text() << "\n" << ::testing::PrintToString(captured_.Lines());
  EXPECT_EQ(apiserver_->Requests("/livez"), 1);

  apiserver_->Answer("/livez", 500, "etcd unreachable");
  EXPECT_EQ(ProbeOnce(Address()).text(), FinalMessage(URL(), 1));
  EXPECT_THAT(Records(captured_), ElementsAre(StatusRecord(500, URL(), 1), FinalRecord(URL(), 1)));
}

// Plain HTTP where TLS is expected: the handshake fails, so there is no response.
TEST_F(HaproxyProbeTest, PlainHTTPPeerIsAnExchangeFailure) {
  apiserver_->Answer("/livez", 200, "ok");
  const std::string url = fmt::format("https://{}/livez", apiserver_->address());
  EXPECT_EQ(ProbeOnce(apiserver_->address()).text(), FinalMessage(url, 1));
  EXPECT_THAT(Records(captured_), ElementsAre(MatchesRegex(EmptyResponseRecord(url, 1)), FinalRecord(url, 1)));
  EXPECT_EQ(apiserver_->Requests("/livez"), 0);
}

}  // namespace
}  // namespace qnh::healthzcheck
