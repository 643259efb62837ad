// Why a component failed, in a report call's trailers: the values as the
// daemon writes them (bounded, printable ASCII), and the daemon as a
// process read by clients of their own: a hand-written HTTP/2 exchange
// that sees the message's bytes unchanged beside the trailers, and grpc++
// clients over plaintext, TLS and mutual TLS, which see the error texts
// only over mutual TLS or when the setting asks for them.
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "report/health_report.h"
#include "service/quor_node_health_server.h"
#include "support/h2_client.h"
#include "support/node_fixture.h"
#include "support/test_certificates.h"

namespace qnh::service {
namespace {

using healthzcheck::FailureReason;
using Trailers = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Copying into a std::map makes comparisons ignore the order of entries; when a key repeats, only
// its first value is kept.
Trailers AsMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  return Trailers(entries.begin(), entries.end());
}

// Without the text each value is only the failure class; with it the value is "class: text", where
// control bytes, non-ASCII bytes and a final blank become \xNN and a backslash is doubled. The
// cases assume a 200-byte bound: "Long" keeps 200 - 9 ("refused: ") - 3 ("...") = 188 x's, and
// "FitsExactly" is 9 + 191 = 200 bytes, so nothing is cut and no "..." is added.
TEST(FailureTrailersTest, ValuesAreTheClassAndTheEscapedTextWhenAsked) {
  struct Case {
    const char* name;
    std::string error;
    std::string with_text;  // the value when the text is asked for
  };
  const std::string long_text(500, 'x');
  // 100 control bytes escape to 400 bytes, far past the bound, so the cut must fall between
  // escapes.
  const std::string controls(100, '\x01');  // 4 bytes each once escaped
  const Case cases[] = {
      {"Plain", "dial tcp 127.0.0.1:1: connect: connection refused",
       "refused: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"ControlsUTF8AndBackslash", "a\x1b[31m\n\\ \xc3\xa9 b", "refused: a\\x1b[31m\\x0a\\\\ \\xc3\\xa9 b"},
      {"FinalBlank", "draining ", "refused: draining\\x20"},
      {"Long", long_text, "refused: " + std::string(200 - 9 - 3, 'x') + "..."},
      // An escape is never cut: 188 bytes of room hold 47 whole ones.
      {"LongEscapes", controls, "refused: " + [] {
         std::string escaped;
         for (int i = 0; i < 47; ++i) escaped += "\\x01";
         return escaped;
       }() + "..."},
      {"FitsExactly", std::string(191, 'y'), "refused: " + std::string(191, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single kubelet failure, so each result holds exactly one entry, keyed "qnh-failure-" plus
    // the component name.
    const std::vector<report::ComponentFailure> failures = {{"kubelet", FailureReason::kRefused, Error::New(c.error)}};
    EXPECT_EQ(AsMap(FailureTrailers(failures, false)), (Trailers{{"qnh-failure-kubelet", "refused"}}));
    const auto with_text = FailureTrailers(failures, true);
    ASSERT_EQ(with_text.size(), 1u);
    EXPECT_EQ(with_text[0].second, c.with_text);
    // This holds the bound for every case, not only the truncated ones.
    EXPECT_LE(with_text[0].second.size(), kMaxFailureTrailerBytes);
  }
}

// Past 2 KiB of keys and values the remaining entries carry their class
// alone; none is dropped.
TEST(FailureTrailersTest, AllEntriesTogetherStayWithinTheirBound) {
  // Twelve failures, each with 300 bytes of text, so their full texts together far exceed the
  // total bound.
  std::vector<report::ComponentFailure> failures;
  for (const char* name : {"kubelet", "containerd", "haproxy", "quor-node-adm", "cilium-agent", "cilium-operator",
                           "cilium-envoy", "a", "b", "c", "d", "e"}) {
    failures.push_back({name, FailureReason::kTimeout, Error::New(std::string(300, 'z'))});
  }
  const auto trailers = FailureTrailers(failures, true);
  // Every failure keeps an entry even after the shared budget is spent.
  ASSERT_EQ(trailers.size(), failures.size());
  size_t total = 0;
  for (const auto& [key, value] : trailers) total += key.size() + value.size();
  EXPECT_LE(total, kMaxFailureTrailersBytes);
  // The first entry still gets its text, cut to the per-entry bound; the last gets only its class.
  EXPECT_EQ(trailers.front().second.size(), kMaxFailureTrailerBytes);
  EXPECT_EQ(trailers.back().second, "timeout");
}

// The daemon as a process, the kubelet and the Cilium operator failing
// (503 from the stand-in node).
class FailureTrailersDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.Switch("kubelet", "failing");
    node_.Switch("cilium-operator", "failing");
  }

  // One attempt makes the check fail quickly, and the text ends in "after 1 attempts"; `more`
  // appends further configuration.
  static std::string Extra(const std::string& more = "") {
    return "http_healthzcheck:\n  check_attempts: 1\n" + more;
  }

  e2e::StandinNode node_;
  qnh::testing::TestCertificates certs_;
};

// The operator check is requested, so the operator has a real state and the other Cilium services
// are not applicable; "t1" matches ExpectedMessage.
quornodehealth::GetReportTask Task() {
  quornodehealth::GetReportTask task;
  task.set_task_id("t1");
  task.mutable_need_check_cilium()->set_operator_(true);
  return task;
}

// The message every client has always read for this node.
std::string ExpectedMessage() {
  // Compared as serialized bytes, so every field set here must equal what the daemon sends.
  quornodehealth::GetReportResponse response;
  response.set_task_id("t1");
  auto* node = response.mutable_report()->mutable_systemd_services();
  node->set_kubelet_healthy(false);
  node->set_containerd_healthy(true);
  node->set_haproxy_healthy(true);
  node->set_quor_node_adm_healthy(true);
  auto* cilium = response.mutable_report()->mutable_cilium_services();
  cilium->set_agent(healthcheck::NOT_APPLICABLE);
  cilium->set_operator_(healthcheck::NOT_SERVING);
  cilium->set_envoy(healthcheck::NOT_APPLICABLE);
  cilium->set_hubble_relay(healthcheck::NOT_APPLICABLE);
  return response.SerializeAsString();
}

// Takes the digits after the last colon, so an address that holds colons of its own before the
// port is handled too.
int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A raw HTTP/2 client shows the data frames byte for byte, so added trailers cannot be hiding a
// change in the message.
TEST_F(FailureTrailersDaemonTest, AHandWrittenClientSeesTheSameMessageAndTheTrailers) {
  e2e::Daemon daemon(node_, Extra());
  qnh::testing::h2::Connection connection(PortOf(daemon.address()));
  ASSERT_TRUE(connection.Send(
      qnh::testing::h2::UnaryCall(1, "/quornodehealth.QuorNodeHealth/GetHealthReport", Task().SerializeAsString())));
  std::string message;
  Trailers trailers;
  bool ended = false;
  // Reads until the 30 s deadline or until a HEADERS frame with END_STREAM closes stream 1; that
  // frame carries the trailers.
  for (const auto until = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < until;) {
    for (const qnh::testing::h2::Frame& frame : connection.AwaitQuiet(100ms, 1s)) {
      // Connection-level frames on stream 0 and any other stream are ignored.
      if (frame.stream != 1) continue;
      if (frame.type == qnh::testing::h2::kData) message += frame.payload;
      if (frame.type == qnh::testing::h2::kHeaders && (frame.flags & qnh::testing::h2::kEndStream) != 0) {
        trailers = qnh::testing::h2::LiteralHeaders(frame.payload);
        ended = true;
      }
    }
  }
  ASSERT_TRUE(ended);
  // The concatenated DATA payloads must equal the expected message in its gRPC framing.
  EXPECT_EQ(message, qnh::testing::h2::GrpcMessage(ExpectedMessage()));
  EXPECT_EQ(trailers["grpc-status"], "0");
  EXPECT_EQ(trailers["qnh-failure-kubelet"], "http_status");
  EXPECT_EQ(trailers["qnh-failure-cilium-operator"], "http_status");
  EXPECT_EQ(trailers.count("qnh-failure-containerd"), 0u) << "healthy components have none";
}

// A missing or unreadable file yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null client pair gives server-only TLS; with a pair, the client also presents a certificate
// for mutual TLS.
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& address, const std::string& ca,
                                          const qnh::testing::CertificatePair* client) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(ca);
  if (client != nullptr) {
    options.pem_private_key = ReadFile(client->key);
    options.pem_cert_chain = ReadFile(client->cert);
  }
  return grpc::CreateChannel(address, grpc::SslCredentials(options));
}

// The kubelet's entry as a grpc++ client reads it; the answer is the same message.
std::string KubeletTrailer(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  quornodehealth::GetReportResponse response;
  const grpc::Status status = quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, Task(),
                                                                                               &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.SerializeAsString(), ExpectedMessage());
  // Trailers are read from the context after the call has completed; find returns the first value
  // for the key.
  const auto& trailers = context.GetServerTrailingMetadata();
  const auto found = trailers.find("qnh-failure-kubelet");
  // "none" marks a missing trailer, which no case expects, so a missing entry fails the
  // comparison.
  return found == trailers.end() ? "none" : std::string(found->second.data(), found->second.size());
}

// The text appears only when the client proves itself with a certificate or the configuration sets
// failure_text_in_trailers; plaintext and server-only TLS get the class alone.
TEST_F(FailureTrailersDaemonTest, TheErrorTextOnlyOverMutualTLSOrWhenAskedFor) {
  const std::string tls_files = "cert_file: " + certs_.server().cert + ", key_file: " + certs_.server().key;
  const std::string text = "http_status: failed to healthcheck http://127.0.0.1:";
  struct Case {
    const char* name;
    std::string config;
    bool tls;
    bool client_certificate;
    std::string starts_with;
  };
  const Case cases[] = {
      {"Plaintext", "", false, false, "http_status"},
      {"PlaintextAskedFor", "server:\n  failure_text_in_trailers: true\n", false, false, text},
      {"ServerOnlyTLS", "server:\n  tls: {" + tls_files + "}\n", true, false, "http_status"},
      {"MutualTLS", "server:\n  tls: {" + tls_files + ", client_ca_file: " + certs_.ca() + "}\n", true, true, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh daemon for each case, since the server settings differ and are read when it starts.
    e2e::Daemon daemon(node_, Extra(c.config));
    // Plaintext cases use the daemon's own channel; TLS cases trust the test CA.
    const auto channel = c.tls ? TLSChannel(daemon.address(), certs_.ca(), c.client_certificate ? &certs_.client()
                                                                                                : nullptr)
                               : daemon.Channel();
    const std::string value = KubeletTrailer(channel);
    // "http_status" marks the class-only cases, which must match exactly; the others check the
    // prefix and the attempt count from Extra.
    if (c.starts_with == "http_status") {
      EXPECT_EQ(value, "http_status");
    } else {
      EXPECT_EQ(value.substr(0, c.starts_with.size()), c.starts_with) << value;
      EXPECT_NE(value.find("/healthz after 1 attempts"), std::string::npos) << value;
    }
  }
}

}  // namespace
}  // namespace qnh::service
