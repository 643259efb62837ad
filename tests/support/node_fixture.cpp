/*
 * Runs the end-to-end fixture. StandinNode starts the node process and switches its components
 * through a control file. Daemon writes a configuration pointing at that node, starts the daemon
 * and waits until its port accepts. Clients then reach the daemon through gRPC channels (shared,
 * on their own connection, or from a chosen source address), raw generic calls, a hand-built
 * cancelled HTTP/2 call, and a plain HTTP scrape of the metrics page. ReportCalls starts many
 * async report calls and records each answer under one mutex.
 */
#include "support/node_fixture.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>

#include "support/h2_client.h"
#include "support/loopback_port.h"

namespace qnh::e2e {
namespace {

const std::string kStandin = QNH_STANDIN;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes at at + 1, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

StandinNode::StandinNode() : process_({kStandin, "--dir", dir_.path()}) {
  // The node gets 20 s to print its ready line; its stderr goes into the error.
  if (!process_.WaitForStdout("stand-in node ready", std::chrono::seconds(20))) {
    throw std::runtime_error("stand-in node did not start: " + process_.Stderr());
  }
}

void StandinNode::Switch(const std::string& component, const std::string& mode) {
  // Counting the existing "applied" lines before writing means an identical line from an earlier
  // switch to the same mode cannot satisfy this wait.
  std::string done = "applied " + component + " " + mode + "\n";
  int before = Occurrences(process_.Stdout(), done);
  // The temporary ofstream is flushed and closed at the end of this statement, so the request is
  // whole before polling starts, every 5 ms for up to 10 s.
  std::ofstream(dir_.path() + "/control") << component << " " << mode << "\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Occurrences(process_.Stdout(), done) == before) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("switch not applied: " + done);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string StandinNode::ConfigYaml() const { return ReadFile(dir_.path() + "/node.yaml"); }

Daemon::Daemon(const StandinNode& node, const std::string& extra, const std::string& program) {
  // The port is chosen before the daemon starts because it is written into its configuration.
  address_ = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  std::string config = node.ConfigYaml() +
                       "log:\n  use_stdout: true\n  debug: true\n"
                       "server:\n  ip: 127.0.0.1\n  port: " + address_.substr(address_.find(':') + 1) +
                       "\n  protocol: tcp\n"
                       "http_healthzcheck:\n  http_timeout: 2\n  dial_timeout: 1\n  check_attempts: 1\n"
                       "  check_interval: 1\n"
                       "grpc_healthzcheck:\n  grpc_dial_deadline: 1\n  grpc_deadline: 2\n" +
                       extra;
  daemon_ = std::make_unique<testing::DaemonProcess>(config, program);
  // Ready once it accepts connections, plaintext or TLS: records may go nowhere.
  const int port = std::stoi(address_.substr(address_.find(':') + 1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!testing::LoopbackAccepts(port)) {
    // Wait doubles as the 10 ms pause between probes and detects a daemon that exited, which fails
    // at once with its output rather than after 20 s.
    if (std::chrono::steady_clock::now() > until || process().Wait(std::chrono::milliseconds(10))) {
      throw std::runtime_error("daemon did not start: " + process().Stdout() + process().Stderr());
    }
  }
}

std::shared_ptr<grpc::Channel> Daemon::Channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

std::shared_ptr<grpc::Channel> Daemon::OwnConnection() const {
  grpc::ChannelArguments args;
  // A local subchannel pool keeps this channel from sharing a subchannel, and so a TCP connection,
  // with other channels to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& source_ip, const std::string& address) {
  // rfind splits host from port at the last colon.
  const size_t colon = address.rfind(':');
  sockaddr_in source{}, peer{};
  source.sin_family = peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr) != 1 ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + source_ip + " or " + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding `source` before connecting fixes the address the daemon sees as the peer. Its port is
  // 0, so the kernel picks the source port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect from " + source_ip + " to " + address);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return grpc::CreateInsecureChannelFromFd(address, fd);  // the channel owns the socket
}

std::string ScrapeMetrics(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return "";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Five-second send and receive timeouts keep a stalled daemon from blocking the scrape for ever.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Under HTTP/1.0 the server closes after answering, so the recv loop ends at end of file. A
  // timeout or error ends it too, keeping what was read.
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  std::string page;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) page.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return page;
}

std::optional<double> SampleValue(const std::string& page, const std::string& name) {
  // The leading newline and trailing space match the whole sample name, so "a" does not match
  // "a_total". The value starts at at + 1 + name.size() + 1: on "\nfoo 3\n", strtod reads 3.
  const size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(page.c_str() + at + name.size() + 2, nullptr);
}

void SendCancelledCall(const std::string& address, const std::string& method, const std::string& request) {
  namespace h2 = testing::h2;
  // The port is the text after the first colon of `address`.
  h2::Connection conn(std::stoi(address.substr(address.find(':') + 1)));
  // RST_STREAM's payload is the 4-byte big-endian error code.
  const std::string cancel("\0\0\0\x08", 4);  // CANCEL
  // Both frames go out in one Send, so the server reads the call on stream 1 and its reset
  // together.
  if (!conn.Send(h2::UnaryCall(1, method, request) + h2::EncodeFrame(h2::kRstStream, 0, 1, cancel))) {
    throw std::runtime_error("cannot send the cancelled call");
  }
  // Read what the server says (its settings) until it has had a moment.
  conn.AwaitClose(std::chrono::milliseconds(300));
}

RawAnswer CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& request, std::chrono::seconds deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(request);
  grpc::ByteBuffer send(&slice, 1), received;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RawAnswer answer;
  // The callback runs on a gRPC thread. The locals it captures by reference outlive it because
  // this function waits for `done` before returning.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &send, &received, [&](grpc::Status status) {
    std::lock_guard lock(mu);
    answer.status = std::move(status);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  // The body is read only for an OK status; any other status leaves it empty.
  if (answer.status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)received.Dump(&slices);
    for (const auto& s : slices) answer.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return answer;
}

ReportCalls::ReportCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                         std::vector<quornodehealth::GetReportTask> requests, std::chrono::milliseconds deadline)
    : calls_(requests.size()) {
  // `channels` must not be empty: the modulo below would divide by zero.
  for (const auto& channel : channels) stubs_.push_back(quornodehealth::QuorNodeHealth::NewStub(channel));
  for (size_t i = 0; i < calls_.size(); ++i) {
    Call& call = calls_[i];
    call.request = std::move(requests[i]);
    if (deadline.count() > 0) call.context.set_deadline(std::chrono::system_clock::now() + deadline);
    call.sent = std::chrono::steady_clock::now();
    // Calls go round-robin over the stubs: five calls on two channels use stubs 0, 1, 0, 1, 0.
    stubs_[i % stubs_.size()]->async()->GetHealthReport(
        &call.context, &call.request, &call.response, [this, &call](grpc::Status status) {
          std::lock_guard lock(mu_);
          call.status = std::move(status);
          call.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.sent);
          call.answered = true;
          ++done_;
          cv_.notify_all();
        });
  }
}

ReportCalls::~ReportCalls() {
  // Cancelling first makes pending calls finish promptly. Waiting for `done_` then ensures no
  // callback writes into this object after it is gone.
  for (Call& call : calls_) call.context.TryCancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ == calls_.size(); });
}

bool ReportCalls::WaitAll(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns false when `timeout` passes before every call is answered.
  return cv_.wait_for(lock, timeout, [&] { return done_ == calls_.size(); });
}

size_t ReportCalls::done() {
  std::lock_guard lock(mu_);
  return done_;
}

bool ReportCalls::Answered(size_t i, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  // Any callback wakes this wait, and the predicate then checks only call `i`. `i` must index an
  // existing call.
  return cv_.wait_for(lock, within, [&] { return calls_[i].answered; });
}

grpc::Status ReportCalls::status(size_t i) {
  std::lock_guard lock(mu_);
  return calls_[i].status;
}

std::chrono::milliseconds ReportCalls::took(size_t i) {
  std::lock_guard lock(mu_);
  return calls_[i].took;
}

// YAML for Daemon's `extra`, the address nested two spaces under "metrics".
std::string MetricsAt(const std::string& address) { return "metrics:\n  address: " + address + "\n"; }

int CallsInQueue(const std::string& address) {
  const std::string page = ScrapeMetrics(address);
  const std::optional<double> running = SampleValue(page, "quor_node_health_report_queue_rounds_running");
  const std::optional<double> waiting = SampleValue(page, "quor_node_health_report_queue_calls_waiting");
  if (!running || !waiting) return -1;
  // Both gauges are summed: 2 running and 5 waiting give 7. A page missing either one gives -1.
  return static_cast<int>(*running + *waiting);
}

bool WaitUntilAllReached(ReportCalls& calls, size_t count, const std::string& address,
                         std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t finished = calls.done();  // first: a call that ends meanwhile is counted in neither
    const int queued = CallsInQueue(address);
    // While a scrape fails, `queued` is -1 and polling goes on until the timeout.
    if (queued >= 0 && finished + static_cast<size_t>(queued) >= count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qnh::e2e
