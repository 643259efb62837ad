// qnh-report as operators script it: its exit statuses against a real
// daemon and stand-in node, against a gRPC health fake that misbehaves on
// purpose, and without anything to connect to; its two output forms; and the
// durations its timeouts take.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "fakes/grpc_health_server.h"
#include "support/node_fixture.h"
#include "options.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/test_certificates.h"

namespace qnh::report_client {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Puts the client binary's path (QNH_CLIENT) first and runs it, with a 60 s limit passed to
// RunProgram.
testing::ProgramResult Client(std::vector<std::string> args) {
  args.insert(args.begin(), QNH_CLIENT);
  return testing::RunProgram(std::move(args), 60s);
}

std::unique_ptr<fakes::GrpcHealthServer> HealthFake(fakes::HealthAnswer answer) {
  // Starts a TCP gRPC health server that answers every check with `answer`.
  auto server = fakes::GrpcHealthServer::Start({.tcp = true, .answer = answer});
  // EXPECT rather than ASSERT, because the helper returns a value; a failed start is still
  // reported.
  EXPECT_TRUE(server.ok());
  return std::move(server.value());
}

TEST(ParseDurationTest, UnitsAndBounds) {
  struct Case {
    std::string text;
    long long ms;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"500ms", 500}, {"2s", 2000}, {"1.5s", 1500}, {"1m", 60000}, {"3", 3000}, {"0.25", 250},
      {"86400s", 86400000}, {"", -1}, {"s", -1}, {"0", -1}, {"0s", -1}, {"0.0001s", -1}, {"-1s", -1},
      {"1h", -1}, {"2d", -1}, {"1.2.3s", -1}, {"1e3", -1}, {"abc", -1}, {"86401s", -1}, {" 1s", -1},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(parsed.has_value()) << '"' << c.text << '"';
    } else {
      ASSERT_TRUE(parsed.has_value()) << '"' << c.text << '"';
      // count() is in milliseconds, matching c.ms.
      EXPECT_EQ(parsed->count(), c.ms) << '"' << c.text << '"';
    }
  }
}

TEST(ReportClientArgumentsTest, BadArgumentsExitOne) {
  // Each case must exit 1 with a message on standard error and nothing on standard output. The
  // cases cover unknown flags, bad values, a flag missing its value, --check combined with report
  // flags, and TLS file flags given without --tls, without their key, or combined with
  // --tls-no-verify.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--output", "yaml"},
      {"--connect-timeout", "abc"},
      {"--rpc-timeout", "0"},
      {"--check", "--task-id", "t1"},
      {"--check", "--cilium", "agent"},
      {"--service", "x"},
      {"--cilium", "agent,hubble"},
      {"--address"},
      {"--tls-ca-cert", "/etc/hostname"},        // without --tls
      {"--tls", "--tls-client-cert", "/etc/hostname"},  // without its key
      {"--tls", "--tls-ca-cert", "/nonexistent.pem"},
      {"--tls", "--tls-no-verify", "--tls-ca-cert", "/etc/hostname"},
  };
  for (const auto& args : cases) {
    auto result = Client(args);
    // args[0] is streamed to name the failing case.
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_FALSE(result.err.empty()) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
  }
}

TEST(ReportClientArgumentsTest, HelpAndVersionExitZero) {
  auto help = Client({"--help"});
  EXPECT_EQ(help.status, 0);
  // Help goes to standard output and includes an examples section and the table of exit statuses,
  // such as 4 for unhealthy.
  EXPECT_THAT(help.out, HasSubstr("Examples:\n  qnh-report --check"));
  EXPECT_THAT(help.out, HasSubstr("  4  answered but unhealthy"));
  auto version = Client({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line is the program name followed by the compiled QNH_VERSION.
  EXPECT_EQ(version.out, std::string("qnh-report ") + QNH_VERSION + "\n");
}

TEST(ReportClientConnectionTest, NoConnectionExitsTwoAfterTheConnectTimeout) {
  // Every connection attempt to this port is refused. The elapsed-time checks show the client
  // keeps trying until the connect timeout rather than giving up at the first refusal.
  testing::LoopbackSocket port;  // bound, never listening: refuses connections
  for (const char* mode : {"--check", "--task-id"}) {
    std::vector<std::string> args = {"--address", port.address(), "--connect-timeout", "300ms", mode};
    // --task-id takes a value; --check does not.
    if (std::string(mode) == "--task-id") args.push_back("t1");
    auto start = std::chrono::steady_clock::now();
    auto result = Client(args);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 2) << mode;
    // The timeout is printed in seconds, so 300ms reads "0.3s".
    EXPECT_THAT(result.err, HasSubstr("no connection to " + port.address() + " within 0.3s")) << mode;
    EXPECT_GE(took, 300ms) << mode;
    // The upper bound shows the client stops at the connect timeout and does not wait for the 60 s
    // run limit.
    EXPECT_LT(took, 10s) << mode;
  }
}

TEST(ReportClientCheckTest, StatusOfTheHealthServiceIsTheExitStatus) {
  struct Case {
    fakes::HealthAnswer answer;
    std::vector<std::string> extra;
    int status;
    std::string out;
  };
  // For --check the health status is the exit status: SERVING gives 0, NOT_SERVING or UNKNOWN
  // gives 4, no answer within the RPC timeout gives 3. JSON is the default output; the table shows
  // the empty service name as "".
  const std::vector<Case> cases = {
      {fakes::HealthAnswer::kServing, {}, 0, "{\n \"status\": \"SERVING\"\n}\n"},
      {fakes::HealthAnswer::kServing, {"--output", "table"}, 0, "SERVICE  STATUS\n\"\"       SERVING\n"},
      {fakes::HealthAnswer::kNotServing, {"--output", "table"}, 4, "SERVICE  STATUS\n\"\"       NOT_SERVING\n"},
      {fakes::HealthAnswer::kUnknown, {}, 4, "{\n \"status\": \"UNKNOWN\"\n}\n"},
      // A call that is never answered runs into the RPC deadline.
      {fakes::HealthAnswer::kNever, {"--rpc-timeout", "300ms"}, 3, ""},
  };
  for (const Case& c : cases) {
    auto fake = HealthFake(c.answer);
    std::vector<std::string> args = {"--address", fake->tcp_address(), "--check"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto result = Client(args);
    EXPECT_EQ(result.status, c.status) << static_cast<int>(c.answer);
    EXPECT_EQ(result.out, c.out) << static_cast<int>(c.answer);
    if (c.status == 3) {
      // Code 4 is gRPC's DEADLINE_EXCEEDED.
      EXPECT_THAT(result.err, HasSubstr("the call failed: code 4: Deadline Exceeded"));
    }
  }
}

TEST(ReportClientCheckTest, ServerWithoutTheReportServiceIsAnRpcFailure) {
  auto fake = HealthFake(fakes::HealthAnswer::kServing);
  // The health server has no report service, so the report call fails with code 12
  // (UNIMPLEMENTED). That exits 3 and prints nothing.
  auto result = Client({"--address", fake->tcp_address(), "--task-id", "t1"});
  EXPECT_EQ(result.status, 3);
  EXPECT_THAT(result.err, HasSubstr("the call failed: code 12"));
  EXPECT_EQ(result.out, "");
}

class ReportClientReportTest : public ::testing::Test {
 protected:
  // The node the daemon probes; Switch changes how one of its components answers.
  e2e::StandinNode node_;
};

TEST_F(ReportClientReportTest, HealthyReportAsJsonAndAsTable) {
  e2e::Daemon daemon(node_);
  auto json = Client({"--address", daemon.address(), "--task-id", "t1", "--cilium", "agent,envoy"});
  EXPECT_EQ(json.status, 0) << json.err;
  quornodehealth::GetReportResponse response;
  // The JSON output parses back into a GetReportResponse.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json.out, &response).ok()) << json.out;
  EXPECT_EQ(response.task_id(), "t1");
  EXPECT_TRUE(response.report().systemd_services().kubelet_healthy());
  EXPECT_EQ(response.report().cilium_services().envoy(), healthcheck::SERVING);

  auto table = Client({"--address", daemon.address(), "--output", "table", "--cilium", "agent,hubble_relay"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The table lists the node services in the order kubelet, haproxy, containerd, quor-node-adm,
  // then only the Cilium components asked for. Hubble relay, though asked, shows NOT_APPLICABLE,
  // and no task id is needed.
  EXPECT_EQ(table.out,
            "COMPONENT      STATUS\n"
            "kubelet        SERVING\n"
            "haproxy        SERVING\n"
            "containerd     SERVING\n"
            "quor-node-adm  SERVING\n"
            "cilium-agent   SERVING\n"
            "hubble-relay   NOT_APPLICABLE\n");
}

// Unhealthy components are named with the reason the daemon's trailers
// give, in the table and on the verdict line of every output form; the
// JSON stays the message alone, which a strict proto3 JSON reader takes.
TEST_F(ReportClientReportTest, UnhealthyComponentsExitFourAndAreNamedWithTheirReasons) {
  node_.Switch("kubelet", "failing");
  node_.Switch("cilium-operator", "failing");
  // Daemon configuration text that sets a single check attempt for HTTP healthchecks.
  e2e::Daemon daemon(node_, "http_healthzcheck:\n  check_attempts: 1\n");
  auto result = Client({"--address", daemon.address(), "--output", "table", "--cilium", "operator"});
  EXPECT_EQ(result.status, 4);
  // The REASON column appears once some component failed, and stays empty for healthy rows.
  EXPECT_EQ(result.out,
            "COMPONENT        STATUS       REASON\n"
            "kubelet          NOT_SERVING  http_status\n"
            "haproxy          SERVING\n"
            "containerd       SERVING\n"
            "quor-node-adm    SERVING\n"
            "cilium-operator  NOT_SERVING  http_status\n");
  // The verdict line names the unhealthy components in table order, each with its reason.
  EXPECT_EQ(result.err, "unhealthy: kubelet (http_status), cilium-operator (http_status)\n");

  // A Cilium component that was not asked for does not count.
  auto json = Client({"--address", daemon.address()});
  // Without --cilium the failing operator is not asked for, so only kubelet makes the exit 4.
  EXPECT_EQ(json.status, 4);
  EXPECT_EQ(json.err, "unhealthy: kubelet (http_status)\n");
  quornodehealth::GetReportResponse response;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json.out, &response).ok()) << json.out;
  EXPECT_FALSE(response.report().systemd_services().kubelet_healthy());
}

// Over mutual TLS with allowed clients: the allowed one gets the report,
// another the CA vouches for exits 3 (PERMISSION_DENIED), one the daemon
// does not trust, or a daemon the client does not trust, exits 2 with the
// handshake's reason.
TEST_F(ReportClientReportTest, TLSFlags) {
  testing::TestCertificates certs;
  // The daemon requires client certificates signed by certs.ca() and admits only the identity
  // controller.example.
  e2e::Daemon daemon(node_, "server:\n  tls: {cert_file: " + certs.server().cert + ", key_file: " +
                                certs.server().key + ", client_ca_file: " + certs.ca() +
                                ", allowed_clients: [controller.example]}\n");
  // Runs a report call over TLS with `client`'s certificate and key, plus `more` for server
  // verification.
  auto as = [&](const testing::CertificatePair& client, std::vector<std::string> more) {
    std::vector<std::string> args = {"--address", daemon.address(), "--tls", "--tls-client-cert", client.cert,
                                     "--tls-client-key", client.key, "--task-id", "t1"};
    args.insert(args.end(), more.begin(), more.end());
    // Both ends of the handshake emulated may take more than the default second.
    if (testing::UnderEmulation()) args.insert(args.end(), {"--connect-timeout", "10s"});
    return Client(args);
  };
  // Three ways of verifying the daemon succeed: by CA, by CA plus the name localhost, and with no
  // verification.
  auto allowed = as(certs.client(), {"--tls-ca-cert", certs.ca()});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  auto by_name = as(certs.client(), {"--tls-ca-cert", certs.ca(), "--tls-server-name", "localhost"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  auto unverified = as(certs.client(), {"--tls-no-verify"});
  EXPECT_EQ(unverified.status, 0) << unverified.err;

  auto refused = as(certs.intruder(), {"--tls-ca-cert", certs.ca()});
  EXPECT_EQ(refused.status, 3);
  // The intruder's certificate is CA-signed but not allowed. The call fails with code 7
  // (PERMISSION_DENIED), exit 3, naming the identity.
  EXPECT_THAT(refused.err, HasSubstr("code 7: client identity intruder.example is not allowed"));

  // A failed handshake is named by its cause, and no line of the gRPC
  // library's own log ("E1217 ... ssl_transport_security.cc ...") reaches
  // the client's standard error.
  struct Case {
    const char* name;
    const testing::CertificatePair* client;
    std::vector<std::string> args;
    std::string cause;
  };
  const std::vector<Case> failures = {
      {"no client certificate", nullptr, {"--tls-ca-cert", certs.ca()},
       "the server asked for a client certificate: give --tls-client-cert and --tls-client-key"},
      {"daemon's certificate from an untrusted CA", &certs.client(), {"--tls-ca-cert", certs.other_ca()},
       "the server's certificate is not trusted: self-signed certificate in certificate chain: give the CA that "
       "signed it with --tls-ca-cert"},
      {"wrong server name", &certs.client(), {"--tls-ca-cert", certs.ca(), "--tls-server-name", "other.example"},
       "the server's certificate does not hold the name other.example: give the name it holds with "
       "--tls-server-name"},
      {"client certificate of another CA", &certs.foreign_client(), {"--tls-ca-cert", certs.ca()},
       "the server closed the connection after the handshake: it does not accept the client certificate"},
  };
  for (const Case& c : failures) {
    std::vector<std::string> args = {"--address", daemon.address(), "--tls", "--task-id", "t1"};
    // A null client leaves out both certificate flags.
    if (c.client != nullptr) args.insert(args.end(), {"--tls-client-cert", c.client->cert, "--tls-client-key", c.client->key});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = Client(args);
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
    // With no --connect-timeout the message shows the default, "within 1s", followed by the
    // handshake's cause.
    EXPECT_THAT(result.err, HasSubstr("error: no connection to " + daemon.address() + " within 1s: " + c.cause))
        << c.name;
    // The regex rejects a gRPC log line, which starts with a severity letter and four digits.
    EXPECT_THAT(result.err, ::testing::Not(ContainsRegex("ssl_transport_security|^[EWI][0-9]{4} "))) << c.name;
    // Exactly one newline: the whole of standard error is the single error line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
  }
  // A plaintext client against the TLS daemon gets no connection within 500 ms and exits 2.
  auto plaintext = Client({"--address", daemon.address(), "--check", "--connect-timeout", "500ms"});
  EXPECT_EQ(plaintext.status, 2) << plaintext.err;
}

}  // namespace
}  // namespace qnh::report_client
