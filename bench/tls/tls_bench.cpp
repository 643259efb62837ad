// TLS on the report port against plaintext, side by side in one run of one
// daemon (TLS on tls.port beside plaintext on server.port, the health
// listener on health_port), measured from outside:
// - Check calls/s and report latency on one kept channel, TLS and
//   plaintext back to back in each of several rounds (target: TLS within
//   10%);
// - the daemon's CPU for one new connection with one Check, TLS and
//   plaintext;
// - the daemon's resident memory with many idle TLS connections open, from
//   as many loopback addresses as the connection budget's share of one
//   address needs, and how many it really holds (target: below the memory
//   guard's 128 MiB);
// - Check p50/p99 on the health port while other threads open TLS
//   handshakes from one address as fast as they can (target: p99 <= 100 ms),
//   with reports over TLS checked meanwhile.
//
//   build/bench/tls/tls_bench [idle connections, default 1000: past the
//                              budget's total of 512, which evicts the rest]
//   build/bench/tls/tls_bench kept     (the kept channel alone)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "measure.h"
#include "support/h2_client.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/test_certificates.h"

namespace qnh::bench {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::Health;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Endpoints {
  std::string plaintext, tls, health;
};

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, const testing::TestCertificates* tls) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (tls == nullptr) return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(tls->ca());
  options.pem_private_key = ReadFile(tls->client().key);
  options.pem_cert_chain = ReadFile(tls->client().cert);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

bool Check(Health::Stub& stub) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2s);
  grpc::health::v1::HealthCheckResponse response;
  return stub.Check(&context, {}, &response).ok() && response.status() == response.SERVING;
}

bool Report(const std::shared_ptr<grpc::Channel>& channel) {
  e2e::RawAnswer answer = e2e::CallRaw(channel, "/quornodehealth.QuorNodeHealth/GetHealthReport",
                                       std::string("\x0a\x02t1", 4), 30s);
  return answer.status.ok() && !answer.body.empty();
}

// The median of `values` and their range, as "median (min..max)".
std::string Spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  const double median = values[values.size() / 2];
  char text[96];
  std::string f = std::string(format) + " (" + format + ".." + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), median, values.front(), values.back());
  return text;
}

double OwnCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Check calls/s and mean report latency on one kept channel, in rounds of
// one TLS and one plaintext run back to back, alternating which goes
// first: on a shared machine the ratio within a round is the fair figure,
// and the median over rounds with its range shows how noisy they were.
// The CPU time of one Check, the daemon's and this client's, is what the
// load of other programs disturbs least.
void KeptChannel(pid_t daemon, const Endpoints& at, const testing::TestCertificates& certs) {
  constexpr int kRounds = 7, kChecks = 3000, kReports = 30;
  std::vector<double> checks_per_s[2], report_ms[2], check_ratio, report_ratio, daemon_us[2], client_us[2];
  const std::string addresses[2] = {at.plaintext, at.tls};
  std::printf("load average before: %s\n", LoadAverage().c_str());
  for (int round = 0; round < kRounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int tls = (round + turn) % 2;
      auto channel = NewChannel(addresses[tls], tls ? &certs : nullptr);
      auto stub = Health::NewStub(channel);
      Check(*stub);  // connected
      const double daemon_before = SampleProcess(daemon, 0).cpu_seconds, client_before = OwnCPUSeconds();
      auto start = Clock::now();
      for (int i = 0; i < kChecks; ++i) Check(*stub);
      checks_per_s[tls].push_back(kChecks / Seconds(start));
      daemon_us[tls].push_back((SampleProcess(daemon, 0).cpu_seconds - daemon_before) * 1e6 / kChecks);
      client_us[tls].push_back((OwnCPUSeconds() - client_before) * 1e6 / kChecks);
      start = Clock::now();
      for (int i = 0; i < kReports; ++i) Report(channel);
      report_ms[tls].push_back(Seconds(start) * 1000 / kReports);
    }
    check_ratio.push_back(checks_per_s[1].back() / checks_per_s[0].back());
    report_ratio.push_back(report_ms[1].back() / report_ms[0].back());
  }
  std::printf("kept channel, %d rounds: median (min..max)\n", kRounds);
  std::printf("Check calls/s      plaintext %s  TLS %s  TLS/plaintext per round %s\n",
              Spread(checks_per_s[0], "%.0f").c_str(), Spread(checks_per_s[1], "%.0f").c_str(),
              Spread(check_ratio, "%.3f").c_str());
  std::printf("report latency ms  plaintext %s  TLS %s  TLS/plaintext per round %s\n",
              Spread(report_ms[0], "%.2f").c_str(), Spread(report_ms[1], "%.2f").c_str(),
              Spread(report_ratio, "%.3f").c_str());
  std::printf("CPU us per Check   daemon: plaintext %s  TLS %s; client: plaintext %s  TLS %s\n",
              Spread(daemon_us[0], "%.1f").c_str(), Spread(daemon_us[1], "%.1f").c_str(),
              Spread(client_us[0], "%.1f").c_str(), Spread(client_us[1], "%.1f").c_str());
  std::printf("load average after: %s\n", LoadAverage().c_str());
}

// The daemon's CPU per new connection that makes one Check.
void NewConnections(pid_t daemon, const Endpoints& at, const testing::TestCertificates& certs) {
  constexpr int kConnections = 300;
  double ms[2] = {0, 0};
  const std::string addresses[2] = {at.plaintext, at.tls};
  for (int tls = 0; tls < 2; ++tls) {
    const double before = SampleProcess(daemon, 0).cpu_seconds;
    for (int i = 0; i < kConnections; ++i) {
      auto stub = Health::NewStub(NewChannel(addresses[tls], tls ? &certs : nullptr));
      Check(*stub);
    }
    std::this_thread::sleep_for(200ms);  // the daemon's side of the closes
    ms[tls] = (SampleProcess(daemon, 0).cpu_seconds - before) * 1000 / kConnections;
  }
  std::printf("daemon CPU per new connection with one Check: plaintext %.3f ms, TLS %.3f ms "
              "(TLS handshake ~%.3f ms)\n",
              ms[0], ms[1], ms[1] - ms[0]);
}

// The connection budget's share of one peer address with the default
// descriptor limit: idle connections come from as many loopback addresses
// as this many per address needs.
constexpr int kConnectionsPerSource = 64;

uint32_t BigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<uint8_t>(byte);
  return value;
}

// One idle mutual TLS connection, made without gRPC, whose channels cannot
// choose their local address: a socket bound to `source` (127.0.0.2, ...)
// before it connects, the handshake with the client certificate, then
// HTTP/2 with one Check that ends OK, after which it is left idle.
class IdleTLSConnection {
 public:
  static std::unique_ptr<IdleTLSConnection> Open(SSL_CTX* ctx, const std::string& source, int port) {
    auto made = std::unique_ptr<IdleTLSConnection>(new IdleTLSConnection(::socket(AF_INET, SOCK_STREAM, 0)));
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{5, 0};
    if (made->fd_ < 0 || ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::setsockopt(made->fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(made->fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        ::bind(made->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(made->fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      return nullptr;
    }
    made->ssl_ = SSL_new(ctx);
    if (made->ssl_ == nullptr || SSL_set_fd(made->ssl_, made->fd_) != 1 || SSL_connect(made->ssl_) != 1) return nullptr;
    namespace h2 = testing::h2;
    if (!made->Write(h2::ClientOpening() + h2::UnaryCall(1, "/grpc.health.v1.Health/Check", ""))) return nullptr;
    return made->AwaitCheckOK() ? std::move(made) : nullptr;
  }

  ~IdleTLSConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  IdleTLSConnection(const IdleTLSConnection&) = delete;
  IdleTLSConnection& operator=(const IdleTLSConnection&) = delete;

  // The daemon has not closed its side (nor evicted the connection).
  bool Held() const {
    pollfd watched{fd_, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 0;
  }

 private:
  explicit IdleTLSConnection(int fd) : fd_(fd) {}

  bool Write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Reads the server's frames, acknowledging its SETTINGS, until the Check's
  // trailers: true when they say grpc-status 0.
  bool AwaitCheckOK() {
    namespace h2 = testing::h2;
    std::string in;
    for (;;) {
      while (in.size() >= 9) {
        const size_t length = BigEndian(std::string_view(in).substr(0, 3));
        if (in.size() < 9 + length) break;
        const auto type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
        const uint32_t stream = BigEndian(std::string_view(in).substr(5, 4)) & 0x7fffffff;
        const std::string payload = in.substr(9, length);
        in.erase(0, 9 + length);
        if (type == h2::kSettings && !(flags & h2::kAck) && !Write(h2::EncodeFrame(h2::kSettings, h2::kAck, 0, ""))) {
          return false;
        }
        if (type == h2::kGoaway || type == h2::kRstStream) return false;
        if (type == h2::kHeaders && stream == 1 && (flags & h2::kEndStream)) {
          return h2::LiteralHeaders(payload)["grpc-status"] == "0";
        }
      }
      char chunk[16384];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      in.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  SSL* ssl_ = nullptr;
};

// The client side of the idle connections: the client certificate, h2.
SSL_CTX* IdleClientContext(const testing::TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static const unsigned char kH2[] = "\x02h2";
  if (SSL_CTX_use_certificate_file(ctx, certs.client().cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.client().key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kH2, sizeof kH2 - 1) != 0) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Resident memory with `count` idle mutual TLS connections held open, at
// most kConnectionsPerSource from each of 127.0.0.2, 127.0.0.3, ...: the
// connection budget refuses more from one address, and at its total evicts
// the connection unused the longest, so the figure counts those still held.
void IdleConnections(pid_t daemon, int tls_port, const testing::TestCertificates& certs, int count) {
  SSL_CTX* ctx = IdleClientContext(certs);
  if (ctx == nullptr) {
    std::printf("idle connections: no client TLS context\n");
    return;
  }
  const long before = SampleProcess(daemon, 0).rss_kib;
  std::vector<std::unique_ptr<IdleTLSConnection>> opened;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / kConnectionsPerSource);
    if (auto connection = IdleTLSConnection::Open(ctx, source, tls_port)) {
      opened.push_back(std::move(connection));
    } else {
      ++failed;
    }
  }
  std::this_thread::sleep_for(1s);  // the daemon's side of any eviction
  const long with = SampleProcess(daemon, 0).rss_kib;
  const auto held = std::count_if(opened.begin(), opened.end(), [](const auto& c) { return c->Held(); });
  std::printf("resident memory: %ld KiB before, %ld KiB with %ld idle TLS connections held (%.1f KiB each) "
              "from %d source addresses; %zu opened, %d not; target below 131072 KiB\n",
              before, with, static_cast<long>(held), held ? double(with - before) / held : 0.0,
              (count + kConnectionsPerSource - 1) / kConnectionsPerSource, opened.size(), failed);
  opened.clear();
  SSL_CTX_free(ctx);
}

// Opens TLS handshakes to `port` as fast as it can until `stop`.
void HandshakeFlood(int port, const std::atomic<bool>& stop, std::atomic<long>& handshakes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  while (!stop.load()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) ++handshakes;  // then hangs up without a certificate
      SSL_free(ssl);
    }
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

// Check on the health port, by a kubelet-like prober process of its own,
// before and during a flood of TLS handshakes from one address.
void CheckDuringFlood(const Endpoints& at, const testing::TestCertificates& certs, int tls_port) {
  auto report_channel = NewChannel(at.tls, &certs);
  const auto start = Clock::now();
  CheckProber checks(at.health, start);
  std::this_thread::sleep_for(5s);
  std::atomic<bool> stop{false};
  std::atomic<long> handshakes{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) flood.emplace_back(HandshakeFlood, tls_port, std::cref(stop), std::ref(handshakes));
  int reports_ok = 0, reports = 0;
  while (Seconds(start) < 15) reports_ok += Report(report_channel), ++reports;
  stop = true;
  for (auto& t : flood) t.join();
  std::printf("health port Check, a prober every 10 ms; target p99 <= 100 ms during the flood\n");
  PrintChecks("before", checks.Between(0.5, 5));
  std::printf("flood: %ld TLS handshakes in 10 s from 4 threads of one address; reports over TLS meanwhile: "
              "%d of %d right\n",
              handshakes.load(), reports_ok, reports);
  PrintChecks("during", checks.Between(5, 15));
}

}  // namespace
}  // namespace qnh::bench

int main(int argc, char** argv) {
  using namespace qnh;
  // The daemon hangs up on the flood's handshakes mid-way; a write then
  // must fail, not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor per idle connection, beyond the soft limit a shell gives.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);  // with the soft limit, fewer connections open and the figure says so
  }
  if (argc == 3 && std::string(argv[1]) == bench::CheckProber::kCheckProberMode) bench::ProbeChecks(argv[2]);
  const bool kept_only = argc > 1 && std::string(argv[1]) == "kept";
  const int idle = argc > 1 && !kept_only ? std::atoi(argv[1]) : 1000;
  testing::TestCertificates certs;
  e2e::StandinNode node;
  const int tls_port = testing::FreeLoopbackPort(), health_port = testing::FreeLoopbackPort();
  e2e::Daemon daemon(node, "server:\n  health_port: " + std::to_string(health_port) + "\n  tls: {cert_file: " +
                               certs.server().cert + ", key_file: " + certs.server().key +
                               ", client_ca_file: " + certs.ca() +
                               ", allowed_clients: [controller.example], port: " + std::to_string(tls_port) + "}\n");
  const bench::Endpoints at{daemon.address(), "127.0.0.1:" + std::to_string(tls_port),
                            "127.0.0.1:" + std::to_string(health_port)};
  bench::KeptChannel(daemon.process().pid(), at, certs);
  if (kept_only) return 0;
  bench::NewConnections(daemon.process().pid(), at, certs);
  bench::CheckDuringFlood(at, certs, tls_port);
  bench::IdleConnections(daemon.process().pid(), tls_port, certs, idle);
  return 0;
}
