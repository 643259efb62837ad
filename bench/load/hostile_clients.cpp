// The daemon against clients that break the rules, measured from outside:
// for each attack a fresh daemon, its resident memory before, at the peak
// and 12 s after the client has gone (past the memory trimmer's interval),
// the CPU time the attack cost it, and Check's latency meanwhile from a
// kubelet-like prober of its own.
//
//   hostile_clients [--daemon PATH]
//
// The attacks: a header block without end (CONTINUATION frames of zero
// bytes, each three an empty field) from a client that acknowledges the
// daemon's settings and from one that never does; 100,000 streams opened,
// given a request and reset at once; 20,000 Checks pipelined on one
// connection; two gzip requests of 1 MB that inflate to 1 GiB each; 2,000
// connections from 100 addresses that finish their handshake and then
// stay idle.
// --daemon runs another build of the daemon (an earlier commit) against
// the same attacks.
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"
#include "support/node_fixture.h"
#include "support/deflate.h"
#include "support/h2_client.h"

namespace {

using namespace qnh::bench;
using namespace std::chrono_literals;
namespace h2 = qnh::testing::h2;

const std::string kCheck = "/grpc.health.v1.Health/Check";
const std::string kGetHealthReport = "/quornodehealth.QuorNodeHealth/GetHealthReport";

int Port(const qnh::e2e::Daemon& daemon) { return std::stoi(daemon.address().substr(daemon.address().rfind(':') + 1)); }

// Sends `chunk` again and again until `total` bytes, `limit` time, or the daemon stops reading.
size_t SendRepeated(h2::Connection& conn, const std::string& chunk, size_t total, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  size_t sent = 0;
  while (sent < total && Clock::now() < until && conn.Send(chunk)) sent += chunk.size();
  return sent;
}

std::string HeaderFlood(bool acknowledge, int port) {
  h2::Connection conn(port, acknowledge);
  conn.ServerSettings(5s);
  conn.Send(h2::EncodeFrame(h2::kHeaders, 0, 1, h2::CallHeaders(kCheck)));
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += h2::EncodeFrame(h2::kContinuation, 0, 1, std::string(h2::kMaxFramePayload - 1, '\0'));
  const size_t sent = SendRepeated(conn, chunk, size_t{150} << 20, 15s);
  h2::Answer answer = conn.AwaitAnswer(1, 10s);
  return std::to_string(sent >> 20) + " MB sent; the stream " +
         (answer.reset ? "was reset" : answer.ended ? "was answered" : conn.ended() ? "ended with the connection" : "stayed open");
}

std::string ResetStreams(int port) {
  h2::Connection conn(port, false);
  std::string triples;
  for (uint32_t i = 0; i < 100000; ++i) {
    const uint32_t stream = 2 * i + 1;
    triples += h2::UnaryCall(stream, kCheck, "") + h2::EncodeFrame(h2::kRstStream, 0, stream, std::string("\0\0\0\x08", 4));
  }
  const auto start = Clock::now();
  const bool sent = conn.Send(triples);
  return std::string(sent ? "all sent" : "sending failed") + " in " + std::to_string(Seconds(start)).substr(0, 4) + " s";
}

std::string PipelinedChecks(int port) {
  h2::Connection conn(port);
  conn.ServerSettings(5s);
  std::string calls;
  for (uint32_t i = 0; i < 20000; ++i) calls += h2::UnaryCall(2 * i + 1, kCheck, "");
  conn.Send(calls);
  size_t answered = 0;
  for (const h2::Frame& f : conn.AwaitQuiet(2s, 30s)) {
    if (f.type == h2::kHeaders && (f.flags & h2::kEndStream) != 0) ++answered;
  }
  return std::to_string(answered) + " answered; the connection " + (conn.ended() ? "was ended" : "stayed open");
}

std::string GzipBombs(int port) {
  // 1 GiB of zeros: about 1 MB.
  static const std::string bomb = qnh::testing::Deflate(std::string(1 << 20, '\0'), 1024, true);
  std::vector<std::unique_ptr<h2::Connection>> conns;
  for (int i = 0; i < 2; ++i) {
    conns.push_back(std::make_unique<h2::Connection>(port));
    conns.back()->ServerSettings(5s);  // acknowledged: the daemon's larger flow-control window holds the body
    conns.back()->Send(h2::HeaderFrames(1, h2::CallHeaders(kGetHealthReport, {{"grpc-encoding", "gzip"}}), false) +
                       h2::DataFrames(1, h2::GrpcMessage(bomb, true), true));
  }
  std::string outcome = std::to_string(bomb.size() >> 10) + " KB each;";
  for (auto& conn : conns) {
    h2::Answer answer = conn->AwaitAnswer(1, 60s);
    auto status = answer.trailers.find("grpc-status");
    outcome += " status " + (status == answer.trailers.end() ? std::string("none") : status->second);
  }
  return outcome;
}

// 2,000 connections from 100 addresses that send the preface and SETTINGS
// and then nothing, held for 5 s: the connections the daemon keeps, and its
// descriptors, threads and resident memory while they are held.
std::string IdleConnections(int port, pid_t pid) {
  std::vector<std::unique_ptr<h2::Connection>> conns;
  for (int i = 0; i < 2000; ++i) {
    const std::string source = "127.0.9." + std::to_string(1 + i % 100);
    try {
      conns.push_back(std::make_unique<h2::Connection>(port, source, h2::ClientOpening()));
    } catch (const std::runtime_error&) {
      // refused before connecting: the backlog is full for a moment
    }
  }
  std::this_thread::sleep_for(5s);
  const ProcessSample held = SampleProcess(pid, 0);
  size_t open = 0;
  for (auto& conn : conns) open += conn->AwaitClose(0ms) ? 0 : 1;
  char text[200];
  std::snprintf(text, sizeof text, "%zu connected, %zu still open after 5 s; daemon %d descriptors, %d threads, %.1f MB resident",
                conns.size(), open, held.fds, held.threads, static_cast<double>(held.rss_kib) / 1024);
  return text;
}

struct Attack {
  const char* name;
  std::function<std::string(int port, pid_t pid)> run;
};

void Measure(const qnh::e2e::StandinNode& node, const std::string& program, const Attack& attack) {
  qnh::e2e::Daemon daemon(node, "log:\n  use_stdout: false\n", program);
  const pid_t pid = daemon.process().pid();
  const auto start = Clock::now();
  ProcessSampler process(pid, start);
  CheckProber checks(daemon.address(), start);
  std::this_thread::sleep_for(1s);
  const ProcessSample before = SampleProcess(pid, Seconds(start));
  const std::string outcome = attack.run(Port(daemon), pid);
  const double attack_end = Seconds(start);
  std::this_thread::sleep_for(12s);
  const ProcessSample after = SampleProcess(pid, Seconds(start));

  std::printf("%s: %s\n", attack.name, outcome.c_str());
  std::printf("  daemon resident %6.1f MB before, %7.1f MB at the peak, %6.1f MB 12 s after; %.1f CPU seconds\n",
              static_cast<double>(before.rss_kib) / 1024,
              static_cast<double>(Peak(process.Between(0, attack_end + 12)).rss_kib) / 1024,
              static_cast<double>(after.rss_kib) / 1024, after.cpu_seconds - before.cpu_seconds);
  PrintChecks("meanwhile", checks.Between(1, attack_end));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == CheckProber::kCheckProberMode) ProbeChecks(argv[2]);
  std::string program;
  if (argc == 3 && std::string(argv[1]) == "--daemon") program = argv[2];
  const Attack attacks[] = {
      {"header flood, acknowledging client", [](int port, pid_t) { return HeaderFlood(true, port); }},
      {"header flood, client that never acknowledges", [](int port, pid_t) { return HeaderFlood(false, port); }},
      {"100,000 streams opened and reset", [](int port, pid_t) { return ResetStreams(port); }},
      {"20,000 Checks pipelined on one connection", [](int port, pid_t) { return PipelinedChecks(port); }},
      {"two gzip requests inflating to 1 GiB each", [](int port, pid_t) { return GzipBombs(port); }},
      {"2,000 idle connections from 100 addresses", IdleConnections},
  };
  qnh::e2e::StandinNode node;
  for (const Attack& attack : attacks) Measure(node, program, attack);
  return 0;
}
