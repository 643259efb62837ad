// What the metrics cost: recording one report's figures, side by side with
// the same report assembled with the metrics off (stand-in probes that
// answer at once, so the assembly itself is all there is), and a scrape:
// the page rendered with the process's figures, and the whole exchange
// over loopback against the endpoint, in plain HTTP and over mutual TLS on
// a kept connection (as a scraper keeps it), beside a bare HTTP exchange of
// the same bytes with a server that only writes them. The targets: ≤ 10 µs
// of CPU for one report's figures, ≤ 0.2 ms for a plain scrape of the
// whole page.
//
//   build/bench/metrics/metrics_bench      (7 interleaved repetitions, medians)
//   build/bench/metrics/metrics_bench --baseline [COMMIT]
//        the same figures beside COMMIT's (21d1dd0 by default), built from git
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "base/openssl_handles.h"
#include "config/config.h"
#include "interleaved_runs.h"
#include "log/testing.h"
#include "metrics/endpoint.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "report/health_report.h"
#include "side_by_side.h"
#include "support/loopback_port.h"
#include "support/test_certificates.h"

namespace qnh::metrics {
namespace {

using healthzcheck::FailureReason;

quornodehealth::GetReportTask FullReport() {
  quornodehealth::GetReportTask task;
  task.set_task_id("5f1c9a7e-2b1d-4c1e-9f3a-1d2e3f4a5b6c");
  task.mutable_need_check_cilium()->set_agent(true);
  task.mutable_need_check_cilium()->set_operator_(true);
  task.mutable_need_check_cilium()->set_envoy(true);
  return task;
}

// Probes that answer at once; kubelet fails, so a warn record is made too.
Error InstantProbe(const report::Component& component, const log::Logger&) {
  return component.name == "kubelet" ? Error::New("down") : Error();
}

void AssembleReports(benchmark::State& state, Registry* registry) {
  log::testing::CapturedLog captured(log::Level::kError);  // no records kept
  const quornodehealth::GetReportTask task = FullReport();
  for (auto _ : state)
    benchmark::DoNotOptimize(report::AssembleHealthReport(captured.logger(), task, false, InstantProbe, registry));
}

void BM_ReportMetricsOff(benchmark::State& state) { AssembleReports(state, nullptr); }
BENCHMARK(BM_ReportMetricsOff);

void BM_ReportMetricsOn(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  AssembleReports(state, &registry);
}
BENCHMARK(BM_ReportMetricsOn);

// The figures of one full report alone: seven probes, the report, the call.
void BM_RecordOneReport(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  for (auto _ : state) {
    registry.ReportStarted();
    for (size_t i = 0; i < registry.component.size(); ++i) {
      registry.ProbeFinished(i, 0.002, i == 0 ? std::optional(static_cast<size_t>(FailureReason::kRefused)) : std::nullopt, true);
    }
    registry.ReportFinished(ReportOutcome::kAnswered, 0.015);
    registry.CallFinished(kMethods[2], 0);
  }
}
BENCHMARK(BM_RecordOneReport);

// A registry as a running daemon has it: every component probed, calls counted.
void Fill(Registry& registry) {
  for (int n = 0; n < 1000; ++n) {
    registry.ReportStarted();
    for (size_t i = 0; i < registry.component.size(); ++i)
      registry.ProbeFinished(i, 0.0001 * (n % 50 + 1),
                             n % 7 == 0 ? std::optional<size_t>(n % 8) : std::nullopt, true);
    registry.ReportFinished(ReportOutcome::kAnswered, 0.01);
    registry.CallFinished(kMethods[2], n % 3 == 0 ? 14 : 0);
    registry.CallFinished(kMethods[0], 0);
  }
}

void BM_RenderPage(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  Fill(registry);
  size_t bytes = 0;
  for (auto _ : state) {
    Result<ProcessStats> process = ReadProcessStats();
    bytes = RenderPage(registry, process.value()).size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage);

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(testing::ConnectToLoopback(port));
  if (!fd.valid()) std::abort();
  return fd;
}

// CPU time of the whole process (every thread, the endpoint's too), in seconds.
double ProcessCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `exchange` for the benchmark's iterations and reports the process's
// CPU time per iteration, both ends of the exchange included, in µs.
template <typename F>
void MeasureExchanges(benchmark::State& state, F exchange) {
  const double before = ProcessCpu();
  for (auto _ : state) exchange();
  state.counters["process_cpu_us"] = (ProcessCpu() - before) * 1e6 / static_cast<double>(state.iterations());
}

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One keep-alive GET and its whole answer, read as far as its
// Content-Length says (the page's length changes with the process's figures),
// through `send` and `receive` (a socket's or a TLS connection's).
template <typename Send, typename Receive>
std::string ExchangeOver(Send send, Receive receive) {
  if (send(kGet.data(), kGet.size()) != static_cast<ssize_t>(kGet.size())) std::abort();
  std::string answer;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) std::abort();
    answer.append(buf, static_cast<size_t>(n));
    size_t head = answer.find("\r\n\r\n");
    size_t len = answer.find("Content-Length: ");
    if (head == std::string::npos || len == std::string::npos) continue;
    if (answer.size() >= head + 4 + std::stoul(answer.substr(len + 16))) return answer;
  }
}

std::string Exchange(int fd) {
  return ExchangeOver([fd](const char* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); },
                      [fd](char* buf, size_t size) { return ::recv(fd, buf, size, 0); });
}

void BM_ScrapeOverLoopback(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  Fill(registry);
  std::unique_ptr<Endpoint> endpoint = Endpoint::Start("127.0.0.1:0", registry).value();
  UniqueFd fd = Connect(endpoint->port());
  size_t bytes = 0;
  MeasureExchanges(state, [&] { bytes = Exchange(fd.get()).size(); });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeOverLoopback)->UseRealTime();

// The same scrape over mutual TLS, on one kept connection as a scraper
// keeps it: the handshake is made once, before the measure.
void BM_TLSScrapeOverLoopback(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  Fill(registry);
  const testing::TestCertificates certs;
  config::TLSConfig files;
  files.CertFile = certs.server().cert;
  files.KeyFile = certs.server().key;
  files.ClientCAFile = certs.ca();
  files.AllowedClients = {"controller.example"};
  files.RefreshInterval = 60;
  log::testing::CapturedLog captured(log::Level::kError);
  const EndpointTLSSetting setting{files, captured.logger()};
  std::unique_ptr<Endpoint> endpoint = Endpoint::Start("127.0.0.1:0", registry, {}, &setting).value();
  UniqueFd fd = Connect(endpoint->port());
  OpenSSLPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(ctx.get(), certs.ca().c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_use_certificate_chain_file(ctx.get(), certs.client().cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), certs.client().key.c_str(), SSL_FILETYPE_PEM);
  OpenSSLPtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) std::abort();
  SSL* raw = ssl.get();
  size_t bytes = 0;
  MeasureExchanges(state, [&] {
    bytes = ExchangeOver([raw](const char* data, size_t size) { return ssize_t{SSL_write(raw, data, static_cast<int>(size))}; },
                         [raw](char* buf, size_t size) { return ssize_t{SSL_read(raw, buf, static_cast<int>(size))}; })
                .size();
  });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TLSScrapeOverLoopback)->UseRealTime();

// The same answer from a server on loopback that does nothing but write it
// back: what the exchange itself costs.
void BM_BareExchangeOverLoopback(benchmark::State& state) {
  Registry registry(report::ComponentNames(), healthzcheck::kFailureReasonNames);
  Fill(registry);
  std::unique_ptr<Endpoint> endpoint = Endpoint::Start("127.0.0.1:0", registry).value();
  const std::string answer = Exchange(Connect(endpoint->port()).get());
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  UniqueFd client = Connect(ntohs(addr.sin_port));
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::thread echo([&] {
    char buf[1 << 12];
    size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(server.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      for (have += static_cast<size_t>(n); have >= kGet.size(); have -= kGet.size()) {
        if (::send(server.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  });
  MeasureExchanges(state, [&] { Exchange(client.get()); });
  ::shutdown(client.get(), SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_BareExchangeOverLoopback)->UseRealTime();

}  // namespace
}  // namespace qnh::metrics

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--baseline") {
    return qnh::metrics::CompareWithBaseline(std::filesystem::read_symlink("/proc/self/exe"),
                                             argc >= 3 ? argv[2] : qnh::metrics::kDefaultBaseline);
  }
  qnh::bench::InitializeInterleaved(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
