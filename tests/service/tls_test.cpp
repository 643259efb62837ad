// TLS and mutual TLS on the report port, with certificates made by openssl
// at test time: who gets in, who gets PERMISSION_DENIED, rotation of the
// files while the daemon runs, start-up refusals, and the plaintext health
// listener. The daemon and the stand-in node run as processes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "support/child_process.h"
#include "support/log_records.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/test_certificates.h"

namespace qnh::e2e {
namespace {

using ::testing::HasSubstr;
using qnh::testing::CertificatePair;
using qnh::testing::TestCertificates;
using namespace std::chrono_literals;

constexpr char kReportMethod[] = "/quornodehealth.QuorNodeHealth/GetHealthReport";
constexpr char kCheckMethod[] = "/grpc.health.v1.Health/Check";
const std::string kReportRequest("\x0a\x02t1", 4);  // task_id "t1"

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A channel of its own (a new connection) to `address` over TLS, trusting
// `ca`, presenting `client` when given.
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& address, const std::string& ca,
                                          const CertificatePair* client) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(ca);
  if (client != nullptr) {
    options.pem_private_key = ReadFile(client->key);
    options.pem_cert_chain = ReadFile(client->cert);
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

std::shared_ptr<grpc::Channel> PlaintextChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The common name of the certificate the daemon showed on `channel`, or
// the failed call's status.
std::string ServerName(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, {}, &response);
  if (!status.ok()) return "failed: " + status.error_message();
  auto names = context.auth_context()->FindPropertyValues("x509_common_name");
  return names.empty() ? "none" : std::string(names[0].data(), names[0].size());
}

// `server:` keys appended to the daemon's configuration; a later key wins.
std::string TLSSection(const std::string& fields) { return "server:\n  tls: {" + fields + "}\n"; }

std::string Files(const CertificatePair& pair) { return "cert_file: " + pair.cert + ", key_file: " + pair.key; }

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    node_ = new StandinNode();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete certs_;
  }
  static TestCertificates* certs_;
  static StandinNode* node_;
};
TestCertificates* TLSTest::certs_ = nullptr;
StandinNode* TLSTest::node_ = nullptr;

// The failed handshakes the metrics page counts, by reason.
std::map<std::string, double> HandshakeFailures(const std::string& metrics_address) {
  testing::ProgramResult page =
      testing::RunProgram({"/usr/bin/curl", "-sf", "--max-time", "5", "http://" + metrics_address + "/metrics"});
  std::map<std::string, double> counts;
  const std::string prefix = "quor_node_health_tls_handshake_failures_total{reason=\"";
  std::istringstream lines(page.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const size_t end = line.find('"', prefix.size());
    counts[line.substr(prefix.size(), end - prefix.size())] = std::stod(line.substr(line.find(' ') + 1));
  }
  return counts;
}

// Each refused client fails its handshake, and the page counts it under
// its reason and no other.
TEST_F(TLSTest, MutualTLSLetsInOnlyClientsTheCAVouchesFor) {
  const std::string metrics = "127.0.0.1:" + std::to_string(qnh::testing::FreeLoopbackPort());
  Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", client_ca_file: " + certs_->ca()) +
                            "metrics:\n  address: " + metrics + "\n");
  const TestCertificates& c = *certs_;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<grpc::Channel>()> channel;
    const char* refused_as;  // null: answered
  };
  const std::string& address = daemon.address();
  const Case cases[] = {
      {"plaintext client", [&] { return PlaintextChannel(address); }, "not_tls"},
      {"no client certificate", [&] { return TLSChannel(address, c.ca(), nullptr); }, "no_client_certificate"},
      {"certificate of another CA", [&] { return TLSChannel(address, c.ca(), &c.foreign_client()); },
       "untrusted_certificate"},
      {"expired certificate", [&] { return TLSChannel(address, c.ca(), &c.expired_client()); },
       "expired_certificate"},
      {"client the CA vouches for", [&] { return TLSChannel(address, c.ca(), &c.intruder()); }, nullptr},
  };
  for (const Case& one : cases) {
    std::map<std::string, double> before = HandshakeFailures(metrics);
    ASSERT_EQ(before.size(), 6u) << "the page lists every reason with TLS on";
    RawAnswer check = CallRaw(one.channel(), kCheckMethod, "", 5s);  // the channel goes, and its retries
    EXPECT_EQ(check.status.ok(), one.refused_as == nullptr) << one.name << ": " << check.status.error_message();
    if (one.refused_as == nullptr) {
      EXPECT_EQ(HandshakeFailures(metrics), before) << one.name;
      continue;
    }
    EXPECT_EQ(check.status.error_code(), grpc::StatusCode::UNAVAILABLE) << one.name;
    std::map<std::string, double> after = before;
    for (int i = 0; i < 50 && after == before; ++i) {
      std::this_thread::sleep_for(20ms);
      after = HandshakeFailures(metrics);
    }
    for (const auto& [reason, count] : after) {
      if (reason == one.refused_as) {
        EXPECT_GE(count, before[reason] + 1) << one.name;
      } else {
        EXPECT_EQ(count, before[reason]) << one.name << " counted as " << reason;
      }
    }
  }
  EXPECT_TRUE(daemon.WaitForRecord("GRPC-server speaks mutual TLS (any client the CA vouches for) on port " +
                                       daemon.address().substr(10),
                                   1s));
}

TEST_F(TLSTest, AllowedClientsGetTheReportOthersPermissionDenied) {
  const int tls_port = qnh::testing::FreeLoopbackPort();
  Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", client_ca_file: " + certs_->ca() +
                                   ", allowed_clients: [controller.example, legacy-controller], port: " +
                                   std::to_string(tls_port)));
  const std::string tls_address = "127.0.0.1:" + std::to_string(tls_port);
  const TestCertificates& c = *certs_;

  const RawAnswer plaintext = CallRaw(PlaintextChannel(daemon.address()), kReportMethod, kReportRequest);
  ASSERT_TRUE(plaintext.status.ok()) << plaintext.status.error_message();
  for (const CertificatePair* allowed : {&c.client(), &c.cn_only_client()}) {
    const RawAnswer report = CallRaw(TLSChannel(tls_address, c.ca(), allowed), kReportMethod, kReportRequest);
    ASSERT_TRUE(report.status.ok()) << allowed->cert << ": " << report.status.error_message();
    EXPECT_EQ(report.body, plaintext.body) << allowed->cert;
  }

  auto intruder = TLSChannel(tls_address, c.ca(), &c.intruder());
  for (const char* method : {kReportMethod, "/quornodehealth.QuorNodeHealth/Other", "/no.Such/Method"}) {
    const RawAnswer refused = CallRaw(intruder, method, kReportRequest);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
    EXPECT_THAT(refused.status.error_message(), HasSubstr("intruder.example")) << method;
  }
  EXPECT_EQ(ServerName(intruder), "server");  // Check stays open: SERVING

  ASSERT_TRUE(daemon.WaitForRecord("client identity not allowed", 2s));
  auto refusals = qnh::testing::WithMessage(daemon.Records(), "client identity not allowed");
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0].level, "warn");
  EXPECT_EQ(refusals[0].Field("identity"), "intruder.example");
  EXPECT_EQ(qnh::testing::WithMessage(daemon.Records(),
                                      "GRPC-server speaks mutual TLS (2 allowed clients) on port " +
                                          std::to_string(tls_port) + ", plaintext on port " +
                                          daemon.address().substr(10))
                .size(),
            1u);
}

TEST_F(TLSTest, HealthListenerAnswersCheckOnlyInPlaintext) {
  const int health_port = qnh::testing::FreeLoopbackPort();
  Daemon daemon(*node_, TLSSection(Files(certs_->server())) + "server:\n  health_port: " +
                            std::to_string(health_port) + "\n");
  auto health = PlaintextChannel("127.0.0.1:" + std::to_string(health_port));
  const RawAnswer check = CallRaw(health, kCheckMethod, "");
  ASSERT_TRUE(check.status.ok()) << check.status.error_message();
  EXPECT_EQ(check.body, std::string("\x08\x01", 2));  // SERVING
  const RawAnswer report = CallRaw(health, kReportMethod, kReportRequest);
  EXPECT_EQ(report.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The report port itself speaks TLS only.
  EXPECT_FALSE(CallRaw(PlaintextChannel(daemon.address()), kCheckMethod, "", 5s).status.ok());
  EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server");
}

// Writes `content` at `path` in one rename, as cert-manager or a Secret update does.
void Replace(const std::string& path, const std::string& content) {
  std::ofstream(path + ".tmp", std::ios::binary) << content;
  std::filesystem::rename(path + ".tmp", path);
}

TEST_F(TLSTest, RotatedFilesTakeEffectWithoutRestartAndBadOnesAreRefused) {
  qnh::testing::TempDir live;
  const std::string cert = live.WriteFile("tls.crt", ReadFile(certs_->server().cert));
  const std::string key = live.WriteFile("tls.key", ReadFile(certs_->server().key));
  Daemon daemon(*node_, TLSSection("cert_file: " + cert + ", key_file: " + key + ", refresh_interval: 1"));
  auto new_connection_sees = [&](const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 4s;  // the refresh interval, the copy's second, slack
    while (ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)) != name) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(new_connection_sees("server"));

  // A report in flight over the old certificate finishes.
  node_->Switch("kubelet", "hanging");
  ReportCalls in_flight({TLSChannel(daemon.address(), certs_->ca(), nullptr)}, {{}}, 30s);
  Replace(key, ReadFile(certs_->server_b().key));
  Replace(cert, ReadFile(certs_->server_b().cert));
  EXPECT_TRUE(new_connection_sees("server-b"));
  node_->Switch("kubelet", "healthy");
  ASSERT_TRUE(in_flight.WaitAll(30s));
  EXPECT_TRUE(in_flight.calls()[0].status.ok()) << in_flight.calls()[0].status.error_message();

  // Half a certificate, then a key of another certificate: each refused
  // once, while the last good pair serves on.
  const std::string whole = ReadFile(certs_->server().cert);
  Replace(cert, whole.substr(0, whole.size() / 2));
  std::this_thread::sleep_for(2500ms);
  Replace(cert, ReadFile(certs_->server_b().cert));
  Replace(key, ReadFile(certs_->intruder().key));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server-b");
  auto refused = qnh::testing::WithMessage(daemon.Records(), "TLS certificate files refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].level, "error");
  EXPECT_THAT(refused[0].Field("error"), HasSubstr("server.tls.cert_file " + cert + ": certificate 1 does not parse"));
  EXPECT_THAT(refused[1].Field("error"), HasSubstr("the key does not match the certificate"));

  Replace(key, ReadFile(certs_->server().key));
  Replace(cert, ReadFile(certs_->server().cert));
  EXPECT_TRUE(new_connection_sees("server"));
}

TEST_F(TLSTest, StartRefusesFilesThatWouldFailEveryHandshake) {
  const TestCertificates& c = *certs_;
  qnh::testing::TempDir dir;
  const std::string not_pem = dir.WriteFile("not.pem", "hello\n");
  const std::string chain = dir.WriteFile("chain.pem", ReadFile(c.server().cert) + ReadFile(c.other_ca()));
  struct Case {
    std::string tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cert_file: /nonexistent.pem, key_file: " + c.server().key,
       "server.tls.cert_file: read /nonexistent.pem: No such file or directory"},
      {"cert_file: " + c.server().cert + ", key_file: " + c.intruder().key,
       "server.tls.key_file " + c.intruder().key + ": the key does not match the certificate of server.tls.cert_file " +
           c.server().cert},
      {Files(c.expired_server()), "server.tls.cert_file " + c.expired_server().cert +
                                      ": the certificate has expired (not after 2020-01-02 00:00:00 UTC)"},
      {"cert_file: " + chain + ", key_file: " + c.server().key,
       "server.tls.cert_file " + chain + ": certificate 1 is not signed by certificate 2 after it"},
      {"cert_file: " + not_pem + ", key_file: " + c.server().key,
       "server.tls.cert_file " + not_pem + ": no PEM certificate in it"},
      {"cert_file: " + c.server().cert + ", key_file: " + c.server().cert,
       "server.tls.key_file " + c.server().cert + ": no unencrypted PEM private key in it"},
      {Files(c.server()) + ", client_ca_file: " + not_pem,
       "server.tls.client_ca_file " + not_pem + ": no PEM certificate in it"},
  };
  for (const Case& one : cases) {
    const std::string config = dir.WriteFile(
        "config.yaml", "log: {use_stdout: true}\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n  tls: {" +
                           one.tls + "}\n");
    qnh::testing::ProgramResult run = qnh::testing::RunProgram({QNH_PROGRAM, "--config", config});
    EXPECT_EQ(run.status, 1) << one.tls;
    auto fatal = qnh::testing::WithMessage(qnh::testing::ParseLogRecords(run.out), "error starting quor-node-health app");
    ASSERT_EQ(fatal.size(), 1u) << one.tls << run.out << run.err;
    EXPECT_EQ(fatal[0].Field("error"), "error starting GRPC-server: " + one.error);
  }
}

}  // namespace
}  // namespace qnh::e2e
