// TLS and mutual TLS on the report port, with certificates made by openssl
// at test time: who gets in, who gets PERMISSION_DENIED, rotation of the
// files while the daemon runs, revocation that reaches open connections,
// start-up refusals, nothing of the key left behind, and the plaintext
// health listener. The daemon and the stand-in node run as processes.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
#include "support/pids_cgroup.h"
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

// Reads the whole file as bytes; a file that cannot be opened gives an empty string rather than an
// exception, so a wrong path shows up later as a failed handshake or a config error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A channel of its own (a new connection) to `address` over TLS, trusting
// `ca`, presenting `client` when given.
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& address, const std::string& ca,
                                          const CertificatePair* client) {
  // Only the root certificates are always set; the key and chain are added only for a client
  // certificate, so a null `client` gives a server-authenticated channel with no client identity.
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(ca);
  if (client != nullptr) {
    options.pem_private_key = ReadFile(client->key);
    options.pem_cert_chain = ReadFile(client->cert);
  }
  grpc::ChannelArguments args;
  // A local subchannel pool keeps this channel from reusing a connection another channel already
  // holds to the same address, so every call through a new channel makes its own TLS handshake and
  // sees the files the daemon serves now.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

// Like TLSChannel, this gets its own pool so a refused plaintext attempt never rides on another
// test's connection.
std::shared_ptr<grpc::Channel> PlaintextChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The common name of the certificate the daemon showed on `channel`, or
// the failed call's status.
std::string ServerName(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  // The five-second deadline turns a handshake the daemon refuses into a failed status instead of
  // a call that keeps retrying.
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::health::v1::HealthCheckResponse response;
  // An empty HealthCheckRequest asks about the overall server; the call must complete before the
  // context holds the peer's authentication properties.
  grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, {}, &response);
  // The status text is returned inside the string, so an EXPECT_EQ against a common name prints
  // why the call failed.
  if (!status.ok()) return "failed: " + status.error_message();
  // After a TLS call the auth context carries the server certificate's subject common name under
  // this property; a plaintext channel yields no such value, hence "none".
  auto names = context.auth_context()->FindPropertyValues("x509_common_name");
  return names.empty() ? "none" : std::string(names[0].data(), names[0].size());
}

// `server:` keys appended to the daemon's configuration; a later key wins.
std::string TLSSection(const std::string& fields) { return "server:\n  tls: {" + fields + "}\n"; }

// Gives text for inside the tls braces, e.g. "cert_file: /a/s.crt, key_file: /a/s.key" for a pair
// with those paths.
std::string Files(const CertificatePair& pair) { return "cert_file: " + pair.cert + ", key_file: " + pair.key; }

class TLSTest : public ::testing::Test {
 protected:
  // Both are heap objects so they outlive each test and are destroyed only in TearDownTestSuite,
  // node first, in the reverse of their creation.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    node_ = new StandinNode();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete certs_;
  }
  static TestCertificates* certs_;
  // Shared across tests: any test that switches one of its services to "hanging" must switch it
  // back to "healthy" before it ends, or later tests see a hanging node.
  static StandinNode* node_;
};
TestCertificates* TLSTest::certs_ = nullptr;
StandinNode* TLSTest::node_ = nullptr;

// The failed handshakes the metrics page counts, by reason.
std::map<std::string, double> HandshakeFailures(const std::string& metrics_address) {
  // With -f, an HTTP error gives no output, so an unreachable page yields an empty map rather than
  // stale counts.
  testing::ProgramResult page =
      testing::RunProgram({"/usr/bin/curl", "-sf", "--max-time", "5", "http://" + metrics_address + "/metrics"});
  std::map<std::string, double> counts;
  // Only the handshake-failure counter is read; each of its lines carries one reason label.
  const std::string prefix = "quor_node_health_tls_handshake_failures_total{reason=\"";
  std::istringstream lines(page.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    // For `...total{reason="not_tls"} 3` the label runs from the end of the prefix to the next
    // quote, giving "not_tls", and the number after the first space gives 3.
    const size_t end = line.find('"', prefix.size());
    counts[line.substr(prefix.size(), end - prefix.size())] = std::stod(line.substr(line.find(' ') + 1));
  }
  return counts;
}

// Each refused client fails its handshake, and the page counts it under
// its reason and no other.
TEST_F(TLSTest, MutualTLSLetsInOnlyClientsTheCAVouchesFor) {
  // Each daemon gets its own metrics port so the counts read here belong to this daemon alone.
  const std::string metrics = "127.0.0.1:" + std::to_string(qnh::testing::FreeLoopbackPort());
  // A client CA with no allowed_clients list: any certificate the CA signed and that is still
  // valid gets past the handshake.
  Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", client_ca_file: " + certs_->ca()) +
                            "metrics:\n  address: " + metrics + "\n");
  const TestCertificates& c = *certs_;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<grpc::Channel>()> channel;
    // The reason the metrics page must count the refusal under.
    const char* refused_as;  // null: answered
  };
  const std::string& address = daemon.address();
  // Each lambda builds a new channel when called, so every case starts from a fresh connection and
  // a fresh handshake.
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
    // Each case is compared against the page as it stood just before it, so counts from earlier
    // cases do not leak into this one.
    ASSERT_EQ(before.size(), 6u) << "the page lists every reason with TLS on";
    RawAnswer check = CallRaw(one.channel(), kCheckMethod, "", 5s);  // the channel goes, and its retries
    // The call succeeds exactly for the case with no refusal reason.
    EXPECT_EQ(check.status.ok(), one.refused_as == nullptr) << one.name << ": " << check.status.error_message();
    if (one.refused_as == nullptr) {
      EXPECT_EQ(HandshakeFailures(metrics), before) << one.name;
      continue;
    }
    // A refusal at the handshake reaches the client as UNAVAILABLE, because no call ever starts;
    // PERMISSION_DENIED is only for calls on an accepted connection.
    EXPECT_EQ(check.status.error_code(), grpc::StatusCode::UNAVAILABLE) << one.name;
    std::map<std::string, double> after = before;
    // The counter can change after the client has already seen the failure, so the page is read
    // again every 20 ms, up to 50 times (about one second), until it differs.
    for (int i = 0; i < 50 && after == before; ++i) {
      std::this_thread::sleep_for(20ms);
      after = HandshakeFailures(metrics);
    }
    for (const auto& [reason, count] : after) {
      if (reason == one.refused_as) {
        // At least one, not exactly one, since the channel may retry the handshake within its five
        // seconds.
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
  // TLS gets a port of its own, so the daemon's usual address stays plaintext and the two can be
  // compared.
  const int tls_port = qnh::testing::FreeLoopbackPort();
  Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", client_ca_file: " + certs_->ca() +
                                   ", allowed_clients: [controller.example, legacy-controller], port: " +
                                   std::to_string(tls_port)));
  const std::string tls_address = "127.0.0.1:" + std::to_string(tls_port);
  const TestCertificates& c = *certs_;

  // The plaintext report is the reference: each allowed TLS client must get exactly the same
  // bytes.
  const RawAnswer plaintext = CallRaw(PlaintextChannel(daemon.address()), kReportMethod, kReportRequest);
  ASSERT_TRUE(plaintext.status.ok()) << plaintext.status.error_message();
  // Both certificates must match an entry of allowed_clients, each through a different
  // certificate.
  for (const CertificatePair* allowed : {&c.client(), &c.cn_only_client()}) {
    const RawAnswer report = CallRaw(TLSChannel(tls_address, c.ca(), allowed), kReportMethod, kReportRequest);
    ASSERT_TRUE(report.status.ok()) << allowed->cert << ": " << report.status.error_message();
    EXPECT_EQ(report.body, plaintext.body) << allowed->cert;
  }

  // The intruder passes the handshake (the CA signed it) but its names are not allowed; one
  // channel is reused for all three calls.
  auto intruder = TLSChannel(tls_address, c.ca(), &c.intruder());
  // The unknown methods still get PERMISSION_DENIED, not UNIMPLEMENTED, so the identity is checked
  // before the method is looked up.
  for (const char* method : {kReportMethod, "/quornodehealth.QuorNodeHealth/Other", "/no.Such/Method"}) {
    const RawAnswer refused = CallRaw(intruder, method, kReportRequest);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
    EXPECT_THAT(refused.status.error_message(), HasSubstr("intruder.example")) << method;
  }
  // Check over the same refused identity still answers, so the health service is outside the
  // allowed-clients rule.
  EXPECT_EQ(ServerName(intruder), "server");  // Check stays open: SERVING

  ASSERT_TRUE(daemon.WaitForRecord("client identity not allowed", 2s));
  auto refusals = qnh::testing::WithMessage(daemon.Records(), "client identity not allowed");
  // Exactly one record per refused call, and none for the Check that answered.
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0].level, "warn");
  EXPECT_EQ(refusals[0].Field("identity"), "intruder.example");
  // The start-up record names the count of allowed clients and both ports, and is written only
  // once.
  EXPECT_EQ(qnh::testing::WithMessage(daemon.Records(),
                                      "GRPC-server speaks mutual TLS (2 allowed clients) on port " +
                                          std::to_string(tls_port) + ", plaintext on port " +
                                          daemon.address().substr(10))
                .size(),
            1u);
}

TEST_F(TLSTest, HealthListenerAnswersCheckOnlyInPlaintext) {
  const int health_port = qnh::testing::FreeLoopbackPort();
  // A second "server:" block is appended; since the later key wins, it adds health_port. There is
  // no client_ca_file, so clients need no certificate.
  Daemon daemon(*node_, TLSSection(Files(certs_->server())) + "server:\n  health_port: " +
                            std::to_string(health_port) + "\n");
  auto health = PlaintextChannel("127.0.0.1:" + std::to_string(health_port));
  const RawAnswer check = CallRaw(health, kCheckMethod, "");
  ASSERT_TRUE(check.status.ok()) << check.status.error_message();
  // The health listener answers Check over plaintext even though the report port needs TLS.
  EXPECT_EQ(check.body, std::string("\x08\x01", 2));  // SERVING
  const RawAnswer report = CallRaw(health, kReportMethod, kReportRequest);
  // The report service is not registered on the health listener.
  EXPECT_EQ(report.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The report port itself speaks TLS only.
  EXPECT_FALSE(CallRaw(PlaintextChannel(daemon.address()), kCheckMethod, "", 5s).status.ok());
  // Without client_ca_file, a TLS client with no certificate is served.
  EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server");
}

// Writes `content` at `path` in one rename, as cert-manager or a Secret update does.
void Replace(const std::string& path, const std::string& content) {
  // The temporary stream is closed, and its content flushed, at the end of this statement, before
  // the rename makes it visible under `path`.
  std::ofstream(path + ".tmp", std::ios::binary) << content;
  // Renaming within one directory replaces `path` in one step, so a reader sees either the old
  // file or the whole new one.
  std::filesystem::rename(path + ".tmp", path);
}

TEST_F(TLSTest, RotatedFilesTakeEffectWithoutRestartAndBadOnesAreRefused) {
  // Copies in a directory of the test's own, because the test rewrites them; refresh_interval 1
  // makes the daemon look every second.
  qnh::testing::TempDir live;
  const std::string cert = live.WriteFile("tls.crt", ReadFile(certs_->server().cert));
  const std::string key = live.WriteFile("tls.key", ReadFile(certs_->server().key));
  Daemon daemon(*node_, TLSSection("cert_file: " + cert + ", key_file: " + key + ", refresh_interval: 1"));
  // Polls with a fresh connection each time, since an open connection keeps the certificate it was
  // made with.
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
  // The channel is made, and its call started, before either file is replaced.
  ReportCalls in_flight({TLSChannel(daemon.address(), certs_->ca(), nullptr)}, {{}}, 30s);
  Replace(key, ReadFile(certs_->server_b().key));
  Replace(cert, ReadFile(certs_->server_b().cert));
  EXPECT_TRUE(new_connection_sees("server-b"));
  // Lets the held report finish and leaves the shared node healthy for later tests.
  node_->Switch("kubelet", "healthy");
  ASSERT_TRUE(in_flight.WaitAll(30s));
  // The swap must not cut a connection made before it.
  EXPECT_TRUE(in_flight.calls()[0].status.ok()) << in_flight.calls()[0].status.error_message();

  // Half a certificate, then a key of another certificate: each refused
  // once, while the last good pair serves on.
  const std::string whole = ReadFile(certs_->server().cert);
  // A truncated certificate file; the 2.5 s that follow span at least two looks at one-second
  // intervals, and the refusal must still be recorded only once.
  Replace(cert, whole.substr(0, whole.size() / 2));
  std::this_thread::sleep_for(2500ms);
  Replace(cert, ReadFile(certs_->server_b().cert));
  // Now the certificate is whole again but the key belongs to another certificate, the second bad
  // state.
  Replace(key, ReadFile(certs_->intruder().key));
  std::this_thread::sleep_for(2500ms);
  // Neither bad state replaced the last good pair, server-b.
  EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server-b");
  auto refused = qnh::testing::WithMessage(daemon.Records(), "TLS certificate files refused");
  // One record per bad state, not per look at it.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].level, "error");
  // Certificates in a file are counted from 1, so "certificate 1" is the first.
  EXPECT_THAT(refused[0].Field("error"), HasSubstr("server.tls.cert_file " + cert + ": certificate 1 does not parse"));
  EXPECT_THAT(refused[1].Field("error"), HasSubstr("the key does not match the certificate"));

  // Restores the original pair, and new connections must follow within the wait.
  Replace(key, ReadFile(certs_->server().key));
  Replace(cert, ReadFile(certs_->server().cert));
  EXPECT_TRUE(new_connection_sees("server"));
}

// A Secret volume, as the kubelet updates it: the files are links through
// "..data", which is swapped to a new directory in one rename. The daemon
// sees the swap when it happens, not at its refresh interval (an hour
// here), and looks once the files are left alone, so the new pair serves
// at once and is never refused as a half.
TEST_F(TLSTest, ASecretVolumesSwapIsSeenWhenItHappens) {
  namespace fs = std::filesystem;
  // Builds a directory laid out as a Secret volume: generations of files, a "..data" link to the
  // current one, and top-level links through "..data".
  qnh::testing::TempDir volume;
  const fs::path dir = volume.path();
  auto generation = [&](const std::string& name, const CertificatePair& pair) {
    fs::create_directory(dir / name);
    std::ofstream(dir / name / "tls.crt") << ReadFile(pair.cert);
    std::ofstream(dir / name / "tls.key") << ReadFile(pair.key);
    // The new link is made under a temporary name, then renamed over "..data"; rename replaces the
    // old link in one step, so both files switch together.
    fs::create_directory_symlink(name, dir / "..data_tmp");
    fs::rename(dir / "..data_tmp", dir / "..data");
  };
  generation("..2024_01_01", certs_->server());
  // Relative links resolve against `dir`, so they follow whichever generation "..data" points to.
  fs::create_symlink("..data/tls.crt", dir / "tls.crt");
  fs::create_symlink("..data/tls.key", dir / "tls.key");
  Daemon daemon(*node_, TLSSection("cert_file: " + (dir / "tls.crt").string() + ", key_file: " +
                                   (dir / "tls.key").string() + ", refresh_interval: 3600"));
  ASSERT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server");

  generation("..2024_01_02", certs_->server_b());
  // The old generation goes only after the switch, as in a real volume update.
  fs::remove_all(dir / "..2024_01_01");
  const auto until = std::chrono::steady_clock::now() + 4s;  // the settling second, the copy's second, slack
  while (ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)) != "server-b" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server-b");
  // The swap counts as one change: one reload record and, as checked next, no refusal of a
  // half-changed pair.
  EXPECT_EQ(qnh::testing::WithMessage(daemon.Records(), "TLS certificate files reloaded").size(), 1u);
  EXPECT_TRUE(qnh::testing::WithMessage(daemon.Records(), "TLS certificate files refused").empty());
}

TEST_F(TLSTest, StartRefusesFilesThatWouldFailEveryHandshake) {
  const TestCertificates& c = *certs_;
  qnh::testing::TempDir dir;
  const std::string not_pem = dir.WriteFile("not.pem", "hello\n");
  // The server certificate followed by a CA that did not sign it, so the chain is broken.
  const std::string chain = dir.WriteFile("chain.pem", ReadFile(c.server().cert) + ReadFile(c.other_ca()));
  const std::string fifo = dir.path() + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // a start that opened it to read would wait for ever
  const auto now = std::chrono::system_clock::now();
  // A current, empty CRL, used to test the case where the client CA did not sign it.
  const std::string crl = dir.WriteFile("crl.pem", c.RevocationList({}, now - 1h, now + 1h));
  // An empty CRL whose next update is long past.
  const std::string stale_crl = dir.WriteFile(
      "stale.pem", c.RevocationList({}, std::chrono::system_clock::from_time_t(1577836800),    // 2020-01-01
                                    std::chrono::system_clock::from_time_t(1577923200)));  // 2020-01-02
  struct Case {
    std::string tls;
    std::string error;
  };
  // Each case is a tls section that must stop start-up with status 1 and this exact error text
  // after the "error starting GRPC-server: " prefix.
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
      {"cert_file: " + c.server().cert + ", key_file: " + fifo,
       "server.tls.key_file: read " + fifo + ": not a regular file (a FIFO)"},
      {Files(c.server()) + ", client_ca_file: " + c.ca() + ", crl_file: " + dir.path(),
       "server.tls.crl_file: read " + dir.path() + ": Is a directory"},
      {Files(c.server()) + ", client_ca_file: " + c.ca() + ", crl_file: " + not_pem,
       "server.tls.crl_file " + not_pem + ": no PEM CRL in it"},
      {Files(c.server()) + ", client_ca_file: " + c.other_ca() + ", crl_file: " + crl,
       "server.tls.crl_file " + crl + ": CRL 1 is not signed by a certificate of server.tls.client_ca_file"},
      {Files(c.server()) + ", client_ca_file: " + c.ca() + ", crl_file: " + stale_crl,
       "server.tls.crl_file " + stale_crl + ": CRL 1 is past its next update (2020-01-02 00:00:00 UTC)"},
  };
  for (const Case& one : cases) {
    // The same config file is rewritten for each case; port 0 avoids any clash, so only the TLS
    // files can end the start.
    const std::string config = dir.WriteFile(
        "config.yaml", "log: {use_stdout: true}\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n  tls: {" +
                           one.tls + "}\n");
    // Runs the program directly and waits for it to end, since each start is expected to fail.
    qnh::testing::ProgramResult run = qnh::testing::RunProgram({QNH_PROGRAM, "--config", config});
    EXPECT_EQ(run.status, 1) << one.tls;
    auto fatal = qnh::testing::WithMessage(qnh::testing::ParseLogRecords(run.out), "error starting quor-node-health app");
    // Exactly one fatal record per failed start.
    ASSERT_EQ(fatal.size(), 1u) << one.tls << run.out << run.err;
    EXPECT_EQ(fatal[0].Field("error"), "error starting GRPC-server: " + one.error);
  }
}


// A certificate with 1,500 names: the refusal names three and counts the
// rest, in a record under 1 KiB and a status message under 512 bytes, and
// the client gets PERMISSION_DENIED, not RESOURCE_EXHAUSTED.
TEST_F(TLSTest, RefusedIdentityWithManyNamesIsBounded) {
  // Only controller.example is allowed, so the many-names certificate is refused by identity after
  // its handshake succeeds.
  Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", client_ca_file: " + certs_->ca() +
                                   ", allowed_clients: [controller.example]"));
  const RawAnswer refused =
      CallRaw(TLSChannel(daemon.address(), certs_->ca(), &certs_->many_names_client()), kReportMethod, kReportRequest);
  // Three names shown, then 1500 − 3 = 1497 counted.
  const std::string shown = "name-0001.many.example, name-0002.many.example, name-0003.many.example and 1497 more";
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.status.error_message();
  EXPECT_EQ(refused.status.error_message(), "client identity " + shown + " is not allowed");
  EXPECT_LE(refused.status.error_message().size(), 512u);

  ASSERT_TRUE(daemon.WaitForRecord("client identity not allowed", 2s));
  // The log record carries the same shortened text as the status message.
  EXPECT_EQ(qnh::testing::WithMessage(daemon.Records(), "client identity not allowed")[0].Field("identity"), shown);
  // Checks the raw lines, since the 1 KiB bound is on the whole record as written, not just its
  // identity field.
  std::istringstream lines(daemon.process().Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("client identity not allowed") != std::string::npos) {
      EXPECT_LE(line.size(), 1024u) << line;
    }
  }
}

// Waits until `channel` is no longer connected (the daemon closed it).
bool ClosedWithin(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within) {
  // GetState(false) does not start a connection, so an idle channel is not revived by the check
  // itself.
  const auto until = std::chrono::steady_clock::now() + within;
  // Any state other than READY (idle, connecting, failure) counts as closed; false means it was
  // still READY at the deadline.
  while (channel->GetState(false) == GRPC_CHANNEL_READY) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A kept mutual TLS channel stops getting answers when its trust goes: the
// CA removed from client_ca_file, or its certificate revoked by the CRL.
// Its next call gets PERMISSION_DENIED, then the daemon closes it, and a
// new connection of the same client fails at the handshake; each refusal
// counts under its reason. Another client the change does not touch goes on.
TEST_F(TLSTest, RevocationReachesAnOpenChannel) {
  const auto now = std::chrono::system_clock::now();
  const TestCertificates& c = *certs_;
  struct Case {
    const char* name;
    // Contents of the CA and CRL files before and after the change.
    std::string ca_before, ca_after, crl_before, crl_after;  // crl empty: no crl_file
    const CertificatePair* untouched;                           // null: none
    const char* reason;
    const char* why;
  };
  // An empty CRL valid from an hour ago to a day ahead, so before the change no one is revoked.
  const std::string no_revocation = c.RevocationList({}, now - 1h, now + 24h);
  const Case cases[] = {
      {"CA removed", ReadFile(c.ca()), ReadFile(c.other_ca()), "", "", nullptr, "untrusted_certificate", ""},
      {"certificate revoked", ReadFile(c.ca()), ReadFile(c.ca()), no_revocation,
       c.RevocationList({&c.client()}, now - 1h, now + 24h), &c.intruder(), "revoked_certificate",
       "certificate revoked"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    qnh::testing::TempDir live;
    // Live copies, so Replace can change them under the running daemon.
    const std::string ca = live.WriteFile("ca.crt", one.ca_before);
    const std::string crl = one.crl_before.empty() ? "" : live.WriteFile("crl.pem", one.crl_before);
    const std::string metrics = "127.0.0.1:" + std::to_string(qnh::testing::FreeLoopbackPort());
    Daemon daemon(*node_, TLSSection(Files(c.server()) + ", client_ca_file: " + ca + ", refresh_interval: 1" +
                                     (crl.empty() ? "" : ", crl_file: " + crl)) +
                              "metrics:\n  address: " + metrics + "\n");
    // This connection is opened, and proven to work, before its trust is removed.
    auto kept = TLSChannel(daemon.address(), c.ca(), &c.client());
    ASSERT_TRUE(CallRaw(kept, kReportMethod, kReportRequest).status.ok());
    std::shared_ptr<grpc::Channel> other;
    if (one.untouched != nullptr) {
      other = TLSChannel(daemon.address(), c.ca(), one.untouched);
      ASSERT_TRUE(CallRaw(other, kCheckMethod, "").status.ok());
    }
    // Baseline taken after both channels are connected, so their handshakes are not in the
    // difference.
    const std::map<std::string, double> before = HandshakeFailures(metrics);

    // The CRL, if any, is replaced before the CA file; the wait that follows needs one reload
    // record.
    if (!crl.empty()) Replace(crl, one.crl_after);
    Replace(ca, one.ca_after);
    ASSERT_TRUE(daemon.WaitForRecord("TLS certificate files reloaded", 5s));

    // The next call on the old connection is refused by the daemon rather than failing at a
    // handshake, hence PERMISSION_DENIED.
    const RawAnswer next = CallRaw(kept, kCheckMethod, "", 5s);
    EXPECT_EQ(next.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_THAT(next.status.error_message(),
                ::testing::StartsWith(std::string("client certificate no longer trusted: certificate verify failed: ") + one.why));
    EXPECT_TRUE(ClosedWithin(kept, 3s)) << "the refused connection stays open";
    // A new connection of the same client is now refused at the handshake, which the client sees
    // as UNAVAILABLE.
    EXPECT_EQ(CallRaw(TLSChannel(daemon.address(), c.ca(), &c.client()), kCheckMethod, "", 5s).status.error_code(),
              grpc::StatusCode::UNAVAILABLE)
        << "a new connection got past the handshake";
    if (other) {
      EXPECT_TRUE(CallRaw(other, kReportMethod, kReportRequest).status.ok());
    }

    auto records = qnh::testing::WithMessage(daemon.Records(), "client certificate no longer trusted");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "warn");
    // Both names of the client certificate, joined by ", ".
    EXPECT_EQ(records[0].Field("identity"), "controller.example, spiffe://cluster/controller");
    const std::map<std::string, double> after = HandshakeFailures(metrics);
    // Two refusals: the refused call on the old connection and the failed new handshake.
    EXPECT_GE(after.at(one.reason), before.at(one.reason) + 2) << "the refused call and the new handshake";
  }
}

// A CRL in force that passes its next update stays in force, said once; a
// new list already past it is refused, and the last good one serves on.
TEST_F(TLSTest, CRLPastItsNextUpdateKeepsTheLastGoodOne) {
  const auto now = std::chrono::system_clock::now();
  const TestCertificates& c = *certs_;
  qnh::testing::TempDir live;
  // A CRL that revokes the intruder and whose next update is three seconds away; with
  // refresh_interval 1 the daemon sees it pass that time while running.
  const std::string crl = live.WriteFile("crl.pem", c.RevocationList({&c.intruder()}, now - 1h, now + 3s));

  Daemon daemon(*node_, TLSSection(Files(c.server()) + ", client_ca_file: " + c.ca() + ", crl_file: " + crl +
                                   ", refresh_interval: 1"));
  // A new connection of the revoked intruder must fail at the handshake.
  auto intruder_refused = [&] {
    return CallRaw(TLSChannel(daemon.address(), c.ca(), &c.intruder()), kCheckMethod, "", 5s).status.error_code() ==
           grpc::StatusCode::UNAVAILABLE;
  };
  auto client_served = [&] { return CallRaw(TLSChannel(daemon.address(), c.ca(), &c.client()), kCheckMethod, "").status.ok(); };
  EXPECT_TRUE(intruder_refused());
  EXPECT_TRUE(client_served());

  // Up to eight seconds for the three-second next update to pass and the daemon to note it.
  ASSERT_TRUE(daemon.WaitForRecord("TLS CRL past its next update, kept in force", 8s));
  EXPECT_TRUE(intruder_refused());
  EXPECT_TRUE(client_served());

  // A new list already past its next update, with no revocations; if it were accepted, the
  // intruder would get in.
  Replace(crl, c.RevocationList({}, now - 2h, now - 1h));
  ASSERT_TRUE(daemon.WaitForRecord("TLS certificate files refused", 5s));
  EXPECT_THAT(qnh::testing::WithMessage(daemon.Records(), "TLS certificate files refused")[0].Field("error"),
              HasSubstr("server.tls.crl_file " + crl + ": CRL 1 is past its next update"));
  // The intruder is still refused, so the earlier CRL is still the one in force.
  EXPECT_TRUE(intruder_refused());
  // Still one record, though the daemon has looked many times since.
  EXPECT_EQ(qnh::testing::WithMessage(daemon.Records(), "TLS CRL past its next update, kept in force").size(), 1u);
}

// A FIFO, a directory or a device where a certificate file was: one
// refused rotation each, the refresh thread stays free (a valid pair, a
// symbolic link to one, is served afterwards) and SIGTERM still stops the
// daemon at once.
TEST_F(TLSTest, FilesThatAreNoRegularFileWhileRunningAreRefusedOnce) {
  qnh::testing::TempDir live;
  // Live copies the test turns into non-regular files one case at a time.
  const std::string cert = live.WriteFile("tls.crt", ReadFile(certs_->server().cert));
  const std::string key = live.WriteFile("tls.key", ReadFile(certs_->server().key));
  Daemon daemon(*node_, TLSSection("cert_file: " + cert + ", key_file: " + key + ", refresh_interval: 1"));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0); }, "read " + cert + ": not a regular file (a FIFO)"},
      {"directory", [&] { ASSERT_EQ(::mkdir(cert.c_str(), 0700), 0); }, "read " + cert + ": Is a directory"},
      {"device", [&] { std::filesystem::create_symlink("/dev/null", cert); },
       "read " + cert + ": not a regular file (a character device)"},
  };
  size_t refused = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    std::filesystem::remove(cert);
    one.make();
    std::this_thread::sleep_for(2500ms);  // two looks or more
    auto records = qnh::testing::WithMessage(daemon.Records(), "TLS certificate files refused");
    // The count grows by exactly one per case: each kind of file is refused once, however often
    // the daemon looks.
    ASSERT_EQ(records.size(), ++refused);
    EXPECT_EQ(records.back().Field("error"), "server.tls.cert_file: " + one.error);
    std::filesystem::remove(cert);
    // A link to a regular, valid certificate, with a matching key, is served, which shows the
    // refresh thread did not stay blocked on the FIFO.
    std::filesystem::create_symlink(certs_->server_b().cert, cert);
    Replace(key, ReadFile(certs_->server_b().key));
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)) != "server-b" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ServerName(TLSChannel(daemon.address(), certs_->ca(), nullptr)), "server-b");
    // The link is removed first so the replace writes a regular file and the next case starts from
    // the original pair.
    std::filesystem::remove(cert);
    Replace(cert, ReadFile(certs_->server().cert));
    Replace(key, ReadFile(certs_->server().key));
  }
  // SIGTERM must end the daemon with status 0 in under a second, after all three kinds of file.
  const auto start = std::chrono::steady_clock::now();
  daemon.process().Signal(SIGTERM);
  EXPECT_EQ(daemon.process().Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// CPU time of process `pid` (user and system), from /proc.
std::chrono::milliseconds CPUTime(int pid) {
  // Fields 14 and 15 of /proc/<pid>/stat are the user and system CPU times in clock ticks.
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  // Multiplying before dividing keeps precision: 250 ticks at 100 ticks per second gives 2500 ms.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A refresh interval of ten billion seconds or the largest integer: the
// refresh thread neither spins nor holds the stop.
TEST_F(TLSTest, HugeRefreshIntervalNeitherSpinsNorHoldsTheStop) {
  for (const char* interval : {"10000000000", "9223372036854775807"}) {
    SCOPED_TRACE(interval);
    Daemon daemon(*node_, TLSSection(Files(certs_->server()) + ", refresh_interval: " + interval));
    const int pid = daemon.process().pid();
    // Over one second of idling, a thread that spun would use most of a CPU; 300 ms is the bound.
    const std::chrono::milliseconds before = CPUTime(pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CPUTime(pid) - before, 300ms) << "a thread spins";
    // Stopping must not wait for the refresh thread's sleep to end.
    const auto start = std::chrono::steady_clock::now();
    daemon.process().Signal(SIGTERM);
    EXPECT_EQ(daemon.process().Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// The checked copies live in sealed memory, never in a file: no start,
// failed or not, leaves anything in $RUNTIME_DIRECTORY, and a start removes
// what an earlier version left there, unless another process holds its
// lock. With TLS on the process writes no core dump.
TEST_F(TLSTest, NothingOfTheKeyIsLeftBehind) {
  qnh::testing::TempDir runtime, dir;
  // Two directories shaped like copies an earlier run might have left, each holding a key.
  const std::string left = runtime.path() + "/quor-node-health-tls.Ab12Cd";
  const std::string held = runtime.path() + "/quor-node-health-tls.Ef34Gh";
  for (const std::string& copy : {left, held}) {
    std::filesystem::create_directory(copy);
    std::ofstream(copy + "/identity.pem") << ReadFile(certs_->server().key);
  }
  // The test takes an exclusive flock on `held`, so the daemon must treat it as in use and leave
  // it; the lock is kept until the end of the test.
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Sorted full paths of everything in the runtime directory, for an exact comparison.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The script sets RUNTIME_DIRECTORY for the daemon alone, and exec keeps the daemon's pid the
  // one the test watches.
  const std::string wrapper = dir.WriteFile(
      "runtime.sh", "#!/bin/sh\nRUNTIME_DIRECTORY=" + runtime.path() + " exec " +
                                   qnh::testing::ShellCommand(QNH_PROGRAM) + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);

  // A bound socket holds the port, so the daemon fails to listen on it.
  qnh::testing::LoopbackSocket taken;  // bound, not listening: the port is in use
  const std::string tls = Files(certs_->server()) + ", client_ca_file: " + certs_->ca();
  struct Case {
    const char* name;
    std::string server;
  };
  // Each case fails after the TLS files have been read: a busy TLS port, a busy health port, or a
  // port above 65535.
  const Case failures[] = {
      {"TLS port in use", "  port: 0\n  tls: {" + tls + ", port: " + std::to_string(taken.port()) + "}\n"},
      {"health port in use", "  port: 0\n  tls: {" + tls + "}\n  health_port: " + std::to_string(taken.port()) + "\n"},
      {"port 70000", "  port: 70000\n  tls: {" + tls + "}\n"},
  };
  for (const Case& one : failures) {
    const std::string config = dir.WriteFile(
        "config.yaml", "log: {use_stdout: true}\nserver:\n  ip: 127.0.0.1\n  protocol: tcp\n" + one.server);
    qnh::testing::ProgramResult run = qnh::testing::RunProgram({wrapper, "--config", config});
    EXPECT_EQ(run.status, 1) << one.name << run.out << run.err;
    // After each failed start only the locked directory remains: the first start removed `left`,
    // and no start leaves a copy of its own.
    EXPECT_EQ(entries(), std::vector<std::string>{held}) << one.name;
  }

  // Made again so the successful start has something to remove and record.
  std::filesystem::create_directory(left);
  Daemon daemon(*node_, TLSSection(tls), wrapper);
  EXPECT_EQ(entries(), std::vector<std::string>{held});
  auto removed = qnh::testing::WithMessage(daemon.Records(), "removed a TLS copy an earlier run left");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Field("path"), left);
  const std::string pid = std::to_string(daemon.process().pid());
  // Both the soft and the hard core-size limits are zero.
  EXPECT_THAT(ReadFile("/proc/" + pid + "/limits"), ::testing::ContainsRegex("Max core file size +0 +0"));
  std::vector<std::string> copies;
  // Open descriptors are read as link targets; any naming quor-node-health- must be an in-memory
  // file with no path on disk.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code err;
    const std::string target = std::filesystem::read_symlink(fd.path(), err);
    if (target.find("quor-node-health-") != std::string::npos) copies.push_back(target);
  }
  EXPECT_THAT(copies, ::testing::UnorderedElementsAre("/memfd:quor-node-health-identity (deleted)",
                                                      "/memfd:quor-node-health-client-ca (deleted)"));
  ::close(lock);
}

// Under a pids limit, whichever thread the start cannot make (the TLS
// refresher's among them) ends it with status 1 and the fatal record,
// never an abort.
TEST_F(TLSTest, StartUnderAPidsLimitEndsWithStatusOne) {
  qnh::testing::TempDir dir;
  const std::string config = dir.WriteFile(
      "config.yaml", "log: {use_stdout: true}\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n  tls: {" +
                         Files(certs_->server()) + ", client_ca_file: " + certs_->ca() + "}\n");
  bool started = false;
  // Raises the pids limit one at a time from 4; each limit below the first that lets the daemon
  // start must end cleanly with status 1.
  for (int max = 4; max <= 64 && !started; ++max) {
    SCOPED_TRACE(max);
    // A new cgroup per limit, removed when the loop body ends.
    qnh::testing::PidsCgroup cgroup(max);
    // The script moves itself into the cgroup, then execs the daemon, which inherits the limit;
    // status 99 means it could not join.
    const std::string wrapper = dir.WriteFile(
        "pids.sh", "#!/bin/sh\necho $$ > " + cgroup.procs() + " || exit 99\nexec " +
                   qnh::testing::ShellCommand(QNH_PROGRAM) + " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    // A daemon that starts keeps serving, so each run is cut off after three seconds.
    qnh::testing::ProgramResult run = qnh::testing::RunProgram({wrapper, "--config", config}, 3s);
    started = run.status == -1000;  // serving until the time-out
    if (started) break;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("error starting quor-node-health app")) << run.err;
  }
  EXPECT_TRUE(started) << "no limit up to 64 let the daemon start";
}

// With max_connection_age, every connection of the report server goes
// after it, an idle one at once, one with a report in flight once the
// report is answered whole.
TEST_F(TLSTest, MaxConnectionAgeClosesConnectionsWithoutCuttingAReport) {
  // No TLS here; connections age out after one second, and a single check attempt with a 3 s HTTP
  // timeout bounds how long a hanging report stays open.
  Daemon daemon(*node_, "server:\n  max_connection_age: 1\nhttp_healthzcheck:\n  http_timeout: 3\n  check_attempts: 1\n");
  auto idle = PlaintextChannel(daemon.address());
  ASSERT_TRUE(CallRaw(idle, kCheckMethod, "").status.ok());
  node_->Switch("kubelet", "hanging");
  // The report goes over a connection of its own, separate from the idle one.
  ReportCalls in_flight({daemon.OwnConnection()}, {{}}, 30s);
  // The idle connection must close while the report is still held open.
  EXPECT_TRUE(ClosedWithin(idle, 3s)) << "an idle connection outlived its age";
  ASSERT_TRUE(in_flight.WaitAll(30s));
  node_->Switch("kubelet", "healthy");
  EXPECT_TRUE(in_flight.calls()[0].status.ok()) << in_flight.calls()[0].status.error_message();
  // The report lasted at least twice the age, so its connection was kept past its age until the
  // answer was complete.
  EXPECT_GE(in_flight.calls()[0].took, 2s) << "the report did not outlive the connection's age";
}

}  // namespace
}  // namespace qnh::e2e
