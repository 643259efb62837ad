// The metrics endpoint of the daemon as a process: scraped by a real
// Prometheus, hostile scrapers beside gRPC health checks, off by default,
// and a start on a port in use.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/prometheus.h"
#include "support/test_certificates.h"

namespace qnh::e2e {
namespace {

using namespace std::chrono_literals;

// The full path of the report method; it is used both to call it raw and as the method label in
// grpc_calls_total.
const std::string kMethod = "/quornodehealth.QuorNodeHealth/GetHealthReport";

// A metrics section holding only the address, written unquoted.
std::string MetricsSection(const std::string& address) { return "metrics:\n  address: " + address + "\n"; }

// Sends one serialized GetReportTask through CallRaw and returns the raw response body. A failed
// call is recorded with EXPECT and the test goes on; setting the cilium agent flag adds
// cilium-agent to the probed components.
std::string Report(const Daemon& daemon, const std::string& task_id) {
  quornodehealth::GetReportTask task;
  task.set_task_id(task_id);
  task.mutable_need_check_cilium()->set_agent(true);
  RawAnswer answer = CallRaw(daemon.Channel(), kMethod, task.SerializeAsString());
  EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
  return answer.body;
}

// The status is returned as it comes, with no check of SERVING; the x-big metadata is added only
// when big_header is non-empty.
grpc::Status Check(const Daemon& daemon, std::chrono::milliseconds deadline, const std::string& big_header = "") {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (!big_header.empty()) context.AddMetadata("x-big", big_header);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  // Always uses the daemon's own connection.
  return grpc::health::v1::Health::NewStub(daemon.OwnConnection())->Check(&context, request, &response);
}

// curl -f exits non-zero on an HTTP error status, so status 0 means the page was received;
// --max-time caps each attempt at 5 s.
testing::ProgramResult Scrape(const std::string& address) {
  return testing::RunProgram({"/usr/bin/curl", "-sf", "--max-time", "5", "http://" + address + "/metrics"});
}

// The TCP sockets the process listens on, by their inode numbers in /proc.
size_t ListeningSockets(pid_t pid) {
  // Collects the inode of each socket fd: a link target "socket:[12345]" becomes "12345" through
  // substr(8, size - 9). Passing an error_code keeps an fd that closes mid-scan from throwing; it
  // then yields an empty target and is skipped.
  std::vector<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  size_t listening = 0;
  // Both the IPv4 and the IPv6 tables are read, and each header line is skipped. State 0A is the
  // kernel's hex code for LISTEN. Only inodes held by this process count, so listeners of other
  // processes in the namespace are left out.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) ++listening;
    }
  }
  return listening;
}

// Counts the entries under /proc/<pid>/fd, which are the process's open descriptors.
size_t OpenFds(pid_t pid) {
  std::filesystem::directory_iterator entries(fmt::format("/proc/{}/fd", pid));
  return static_cast<size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// Each test gets its own node and a fresh free loopback port for the metrics address.
class MetricsTest : public ::testing::Test {
 protected:
  StandinNode node_;
  const std::string metrics_ = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
};

TEST_F(MetricsTest, ARealPrometheusSeesWhatTheReportsShowed) {
  // The kubelet fails before the daemon starts, so all three reports record it as unhealthy.
  node_.Switch("kubelet", "failing");
  Daemon daemon(node_, MetricsSection(metrics_));
  testing::PrometheusServer prometheus(metrics_);
  for (const char* task : {"t1", "t2", "t3"}) Report(daemon, task);

  // WaitFor polls the query until it returns the given value or the time runs out; up equal to 1
  // means the scrape itself succeeded.
  EXPECT_TRUE(prometheus.WaitFor("up{job=\"quor-node-health\"}", 1, 30s));
  EXPECT_TRUE(prometheus.WaitFor("quor_node_health_reports_total{outcome=\"answered\"}", 3, 10s));
  EXPECT_EQ(prometheus.Query("quor_node_health_component_healthy{component=\"kubelet\"}"), 0);
  EXPECT_EQ(prometheus.Query("quor_node_health_component_healthy{component=\"containerd\"}"), 1);
  EXPECT_EQ(prometheus.Query("quor_node_health_component_healthy{component=\"cilium-agent\"}"), 1);
  // The stand-in kubelet answers 503 when failing.
  EXPECT_EQ(prometheus.Query("quor_node_health_probe_failures_total{component=\"kubelet\",reason=\"http_status\"}"),
            3);
  // The sum over all reasons is also 3, so no failure was counted under another reason.
  EXPECT_EQ(prometheus.Query("sum(quor_node_health_probe_failures_total{component=\"kubelet\"})"), 3);
  // Five component series exist, because only probed components get one.
  EXPECT_EQ(prometheus.Query("count(quor_node_health_component_healthy)"), 5) << "operator and envoy never probed";
  // Three OK calls, because t4 has not been sent yet.
  EXPECT_EQ(prometheus.Query("quor_node_health_grpc_calls_total{method=\"" + kMethod + "\",code=\"OK\"}"), 3);

  // One more report with a healthy kubelet must turn the gauge back to 1, so the gauge follows the
  // latest report.
  node_.Switch("kubelet", "healthy");
  Report(daemon, "t4");
  EXPECT_TRUE(prometheus.WaitFor("quor_node_health_component_healthy{component=\"kubelet\"}", 1, 10s));

  testing::ProgramResult page = Scrape(metrics_);
  ASSERT_EQ(page.status, 0) << page.err;
  // promtool finds no problem with the page when it returns an empty string.
  EXPECT_EQ(testing::PromtoolCheckMetrics(page.out), "");
  EXPECT_EQ(testing::WithMessage(daemon.Records(), "starting metrics endpoint at " + metrics_).size(), 1u);
}

// The newline on each side forces a whole-line match, so "} 2" cannot match "} 20"; a match on the
// page's very first line is not possible.
bool HasLine(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(MetricsTest, CallsAreCountedByMethodAndCodeAndRefusalsByLimit) {
  Daemon daemon(node_, MetricsSection(metrics_));
  ASSERT_TRUE(Check(daemon, 2s).ok());
  ASSERT_TRUE(Check(daemon, 2s).ok());
  // The 9000-byte header makes the call fail with RESOURCE_EXHAUSTED; the page later counts it
  // under the header_size limit.
  EXPECT_EQ(Check(daemon, 2s, std::string(9000, 'h')).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  grpc::ClientContext context;
  grpc::health::v1::HealthCheckRequest request;
  // The Watch stream is read until it ends, and Finish then reports UNIMPLEMENTED, which is
  // counted like any other code.
  auto watch = grpc::health::v1::Health::NewStub(daemon.Channel())->Watch(&context, request);
  grpc::health::v1::HealthCheckResponse response;
  while (watch->Read(&response)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  const std::string page = Scrape(metrics_).out;
  const std::string check = "quor_node_health_grpc_calls_total{method=\"/grpc.health.v1.Health/Check\"";
  // The code label spells each status in CamelCase, for example ResourceExhausted.
  EXPECT_TRUE(HasLine(page, check + ",code=\"OK\"} 2")) << page;
  EXPECT_TRUE(HasLine(page, check + ",code=\"ResourceExhausted\"} 1"));
  EXPECT_TRUE(HasLine(
      page, "quor_node_health_grpc_calls_total{method=\"/grpc.health.v1.Health/Watch\",code=\"Unimplemented\"} 1"));
  EXPECT_TRUE(HasLine(page, "quor_node_health_grpc_calls_refused_total{limit=\"header_size\"} 1"));
  // The compressed limit shows 0, so a refusal series is on the page before any refusal happens.
  EXPECT_TRUE(HasLine(page, "quor_node_health_grpc_calls_refused_total{limit=\"compressed\"} 0"));
}

// The value of the sample `name` (without labels) on `page`; -1 when absent.
double Value(const std::string& page, const std::string& name) {
  // The search requires a newline before the name and a space after it, so a labeled sample or a
  // longer name does not match. The offset at + name.size() + 2 skips the newline and the space;
  // for example "\nx 1\n" yields 1, and stod ignores what follows the number.
  const size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(page.substr(at + name.size() + 2));
}

// The scrape's own connection takes a slot of the daemon's connection
// budget; with TLS on, the page tells when the served certificate became
// valid and when it expires (the test certificates are valid for a day).
TEST_F(MetricsTest, TheBudgetCountsTheScrapeAndTLSShowsItsExpiry) {
  // A server TLS listener on a free port beside the metrics endpoint is what makes the certificate
  // figures appear.
  testing::TestCertificates certs;
  const std::string tls = "server:\n  tls: {cert_file: " + certs.server().cert + ", key_file: " + certs.server().key +
                          ", port: " + std::to_string(testing::FreeLoopbackPort()) + "}\n";
  Daemon daemon(node_, MetricsSection(metrics_) + tls);
  const std::string page = Scrape(metrics_).out;
  EXPECT_EQ(testing::PromtoolCheckMetrics(page), "");
  // The scrape's own connection is the one metrics connection counted.
  EXPECT_EQ(Value(page, "quor_node_health_metrics_connections"), 1) << page;
  EXPECT_GE(Value(page, "quor_node_health_connections"), 1) << "the scrape's slot";
  // Now, as seconds since the epoch, in the unit of the timestamp gauges.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double expiry = Value(page, "quor_node_health_tls_certificate_expiry_timestamp_seconds");
  // An expiry between 23 and 25 hours ahead matches certificates valid for a day, with an hour's
  // slack on each side.
  EXPECT_GT(expiry, now + 23 * 3600);
  EXPECT_LT(expiry, now + 25 * 3600);
  const double not_before = Value(page, "quor_node_health_tls_certificate_not_before_timestamp_seconds");
  EXPECT_GT(not_before, now - 3600);
  // not_before lies within the last hour and at least 23 hours before the expiry.
  EXPECT_LT(not_before, expiry - 23 * 3600);
  EXPECT_EQ(Value(page, "quor_node_health_tls_rotations_refused_total"), 0);
}

TEST_F(MetricsTest, HostileScrapersLeaveTheGrpcPortAnswering) {
  Daemon daemon(node_, MetricsSection(metrics_));
  const size_t fds_before = OpenFds(daemon.process().pid());
  const int port = std::stoi(metrics_.substr(metrics_.find(':') + 1));
  // A non-blocking connect returns at once even when the daemon's backlog is full. The result is
  // ignored, and UniqueFd closes the socket when it is dropped.
  auto connect = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress past the backlog
    return UniqueFd(fd);
  };
  std::vector<UniqueFd> hostile;
  // Holds 1000 connections open at once.
  for (int i = 0; i < 1000; ++i) hostile.push_back(connect());
  // One connection sends 16 request lines of 64 KiB each that never end; another sends a 1 MiB
  // header. The 100 ms pauses let each connect complete, and a non-blocking send may take only
  // part of the data.
  std::thread endless([&] {
    UniqueFd fd = connect();
    std::this_thread::sleep_for(100ms);
    const std::string line = "GET /" + std::string(1 << 16, 'a');
    for (int i = 0; i < 16; ++i) (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    UniqueFd header = connect();
    std::this_thread::sleep_for(100ms);
    const std::string big = "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'b');
    (void)::send(header.get(), big.data(), big.size(), MSG_NOSIGNAL);
  });
  // While the flood lasts, 20 Checks 50 ms apart must each succeed within 1 s.
  for (int i = 0; i < 20; ++i) {
    grpc::Status check = Check(daemon, 1s);
    EXPECT_TRUE(check.ok()) << i << ": " << check.error_message();
    std::this_thread::sleep_for(50ms);
  }
  // Joined before counting, so both slow senders are connected when the fds are counted.
  endless.join();
  // More than a thousand connections may raise the daemon's fd count by fewer than 40.
  EXPECT_LT(OpenFds(daemon.process().pid()), fds_before + 40) << "the endpoint holds at most 16 connections";
  // Closing the flood's sockets must free the endpoint.
  hostile.clear();
  testing::ProgramResult page;
  // Up to 20 scrapes 250 ms apart; the assignment in the condition keeps the last result for the
  // check below.
  for (int i = 0; i < 20 && (page = Scrape(metrics_)).status != 0; ++i) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(page.status, 0) << "scrapes again once they are gone";
}

TEST_F(MetricsTest, OffWithoutAMetricsSection) {
  Daemon daemon(node_);
  Report(daemon, "abc");
  // Without a metrics section, the only listening TCP socket is the gRPC one, and no log record
  // mentions metrics.
  EXPECT_EQ(ListeningSockets(daemon.process().pid()), 1u) << "the gRPC port only";
  for (const auto& record : daemon.Records()) EXPECT_EQ(record.msg.find("metrics"), std::string::npos) << record;

  // Adding the section adds exactly one listener.
  Daemon with(node_, MetricsSection(metrics_));
  EXPECT_EQ(ListeningSockets(with.process().pid()), 2u);
}

// metrics.tls of `certs` under the metrics section: mutual TLS for the
// controller's identity, unless `fields` say otherwise.
std::string MetricsTLS(const testing::TestCertificates& certs, const std::string& fields = "") {
  // By default it adds the CA and allows only controller.example; non-empty fields replace both.
  // The two-space indent nests tls under metrics.
  return "  tls: {cert_file: " + certs.server().cert + ", key_file: " + certs.server().key +
         (fields.empty() ? ", client_ca_file: " + certs.ca() + ", allowed_clients: [controller.example]" : fields) +
         "}\n";
}

// A scrape with curl over HTTPS, presenting `client` unless null.
testing::ProgramResult ScrapeTLS(const std::string& address, const testing::TestCertificates& certs,
                                 const testing::CertificatePair* client) {
  // --cacert checks the server against the test CA; a client certificate and key are passed only
  // when client is not null.
  std::vector<std::string> args = {"/usr/bin/curl", "-sf", "--max-time", "5", "--cacert", certs.ca(),
                                   "https://" + address + "/metrics"};
  if (client != nullptr) args.insert(args.end(), {"--cert", client->cert, "--key", client->key});
  return testing::RunProgram(args);
}

// Debian's Prometheus scrapes over mutual TLS with its tls_config and sees
// the figures; a scraper without a certificate,
// with one of another CA or of an identity not allowed, and a plaintext
// one get nothing, and a Prometheus without a certificate finds the
// target down.
TEST_F(MetricsTest, ARealPrometheusScrapesOverMutualTLS) {
  testing::TestCertificates certs;
  Daemon daemon(node_, MetricsSection(metrics_) + MetricsTLS(certs));
  // Two Prometheus servers, both verifying the name localhost; the second sends no client
  // certificate.
  testing::PrometheusServer prometheus(
      metrics_, testing::ScrapeTLS{certs.ca(), "localhost", certs.client().cert, certs.client().key});
  testing::PrometheusServer without_certificate(metrics_, testing::ScrapeTLS{certs.ca(), "localhost", "", ""});
  Report(daemon, "t1");

  EXPECT_TRUE(prometheus.WaitFor("up{job=\"quor-node-health\"}", 1, 30s));
  EXPECT_TRUE(prometheus.WaitFor("quor_node_health_reports_total{outcome=\"answered\"}", 1, 10s));
  // The certificate-less server must see the target as down.
  EXPECT_TRUE(without_certificate.WaitFor("up{job=\"quor-node-health\"}", 0, 30s));
  EXPECT_TRUE(prometheus.WaitFor(
      "quor_node_health_metrics_tls_handshake_failures_total{reason=\"no_client_certificate\"} > 0", 1, 10s))
      << "the certificate-less Prometheus is counted";
  EXPECT_EQ(ScrapeTLS(metrics_, certs, &certs.client()).status, 0);
  // Refused in turn: no certificate, a certificate from another CA, and an identity not in
  // allowed_clients; none may get any metric on the page.
  const testing::CertificatePair* refused[] = {nullptr, &certs.foreign_client(), &certs.intruder()};
  for (const testing::CertificatePair* client : refused) {
    testing::ProgramResult scrape = ScrapeTLS(metrics_, certs, client);
    EXPECT_NE(scrape.status, 0) << (client ? client->cert : "no certificate");
    EXPECT_EQ(scrape.out.find("quor_node_health"), std::string::npos);
  }
  // Plain HTTP to the TLS endpoint must fail as well.
  testing::ProgramResult plain = Scrape(metrics_);
  EXPECT_NE(plain.status, 0);
  EXPECT_EQ(plain.out.find("quor_node_health"), std::string::npos);
  const auto started = testing::WithMessage(daemon.Records(), "starting metrics endpoint at " + metrics_);
  ASSERT_EQ(started.size(), 1u);
  // The start record describes the TLS mode, including how many clients are allowed.
  EXPECT_EQ(started[0].Field("tls"), "mutual TLS (1 allowed clients)");
}

// metrics.tls that is wrong ends the start, and --check-config says so
// first: before the logger exists for the configuration's contradictions
// and unknown keys, with the fatal record for files that do not pass.
TEST_F(MetricsTest, WrongMetricsTLSEndsTheStart) {
  testing::TestCertificates certs;
  struct Case {
    const char* what;
    std::string tls;
    std::string error;
    bool fatal_record;
  };
  // A mismatched key passes the configuration check but fails when the endpoint starts, which
  // leaves a fatal log record. The other two cases fail in the configuration itself, and the
  // unknown-key message is matched only as a prefix.
  const Case cases[] = {
      {"a key of another certificate",
       "  tls: {cert_file: " + certs.server().cert + ", key_file: " + certs.server_b().key + "}\n",
       "error starting metrics endpoint: metrics.tls.key_file " + certs.server_b().key +
           ": the key does not match the certificate of metrics.tls.cert_file " + certs.server().cert,
       true},
      {"allowed_clients without a client CA", MetricsTLS(certs, ", allowed_clients: [controller.example]"),
       "metrics.tls.allowed_clients is set without tls.client_ca_file: no client certificate would be verified",
       false},
      {"an unknown key", "  tls: {cert_file: c, key_file: k, client_ca: ca}\n",
       "configuration key not known: metrics.tls.client_ca (line", false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // Each case gets a fresh config with logs on stdout and its own free TCP port, so stdout holds
    // the records and stderr the errors.
    const std::string config = dir.WriteFile(
        "quor-node-health.yaml", node_.ConfigYaml() + "log:\n  use_stdout: true\nserver:\n  ip: 127.0.0.1\n  port: " +
                                     std::to_string(testing::FreeLoopbackPort()) + "\n  protocol: tcp\n" +
                                     MetricsSection(metrics_) + c.tls);
    // --check-config must exit 1 and print "error: " followed by the message.
    testing::ProgramResult check = testing::RunProgram({QNH_PROGRAM, "--check-config", "--config", config});
    EXPECT_EQ(check.status, 1) << c.what;
    EXPECT_NE(check.err.find("error: " + c.error), std::string::npos) << c.what << ": " << check.err;
    // A real start of the same file must also exit 1.
    testing::ProgramResult run = testing::RunProgram({QNH_PROGRAM, "--config", config});
    EXPECT_EQ(run.status, 1) << c.what;
    // Configuration errors appear on stderr before any logger exists, so no log record is checked
    // for them.
    if (!c.fatal_record) {
      EXPECT_NE(run.err.find("application is exiting after error: " + c.error), std::string::npos) << run.err;
      continue;
    }
    // A start-time error must leave exactly one fatal record, whose error field equals the
    // message.
    auto fatal = testing::WithMessage(testing::ParseLogRecords(run.out), "error starting quor-node-health app");
    ASSERT_EQ(fatal.size(), 1u) << run.out;
    EXPECT_EQ(fatal[0].Field("error"), c.error);
  }
}

TEST_F(MetricsTest, APortInUseEndsTheStart) {
  testing::LoopbackSocket taken;
  // Listening on the bound socket makes its port unavailable to the daemon.
  ASSERT_EQ(::listen(taken.fd(), 1), 0);
  testing::TempDir dir;
  const std::string config = dir.WriteFile(
      "quor-node-health.yaml", node_.ConfigYaml() + "log:\n  use_stdout: true\nserver:\n  ip: 127.0.0.1\n  port: " +
                                   std::to_string(testing::FreeLoopbackPort()) + "\n  protocol: tcp\n" +
                                   MetricsSection(taken.address()));
  testing::ProgramResult run = testing::RunProgram({QNH_PROGRAM, "--config", config});
  EXPECT_EQ(run.status, 1);
  auto fatal = testing::WithMessage(testing::ParseLogRecords(run.out), "error starting quor-node-health app");
  ASSERT_EQ(fatal.size(), 1u) << run.out;
  EXPECT_EQ(fatal[0].level, "fatal");
  // The error field carries the bind failure, with the address, beneath the endpoint's own prefix.
  EXPECT_EQ(fatal[0].Field("error"),
            "error starting metrics endpoint: listen tcp " + taken.address() + ": bind: address already in use");
}

}  // namespace
}  // namespace qnh::e2e
