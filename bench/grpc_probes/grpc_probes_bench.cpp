// What one healthy containerd (UNIX socket) and quor-node-adm (loopback TCP)
// probe call costs, next to the least a grpc++ client can do for the same
// answer: a fresh channel, wait for the connection, one Check, close. Both
// run against the same in-process health fake, interleaved round by round so
// that drift in machine load hits both alike; the figure per kind is the
// median of the rounds' means.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "fakes/grpc_health_server.h"
#include "log/logger.h"
#include "bare_exchanges.h"
#include "probes/healthzcheck.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 21;
constexpr int kCallsPerRound = 40;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "grpc_probes_bench: %s\n", why.c_str());
  std::exit(1);
}

// Fresh channel, blocking connect, Check, close: no probe code involved.
void BareCheck(const std::string& target) {
  if (!qnh::bench::BareHealthCheck(target)) Die("bare check failed");
}

// Mean microseconds per call over one round.
double TimeRound(const std::function<void()>& call) {
  const auto start = Clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerRound;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double probe_us;
  double bare_us;
};

Figures Measure(const std::function<void()>& probe, const std::function<void()>& bare) {
  TimeRound(probe);  // warm-up: library start, first connections
  TimeRound(bare);
  std::vector<double> probe_rounds, bare_rounds;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first so neither always follows the other.
    if (round % 2 == 0) {
      probe_rounds.push_back(TimeRound(probe));
      bare_rounds.push_back(TimeRound(bare));
    } else {
      bare_rounds.push_back(TimeRound(bare));
      probe_rounds.push_back(TimeRound(probe));
    }
  }
  return {Median(probe_rounds), Median(bare_rounds)};
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/qnh-grpc-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  const std::string socket_path = std::string(dir_template) + "/health.sock";

  qnh::Result<std::unique_ptr<qnh::fakes::GrpcHealthServer>> fake =
      qnh::fakes::GrpcHealthServer::Start({.unix_path = socket_path, .tcp = true});
  if (!fake.ok()) Die(fake.error().text());
  const qnh::fakes::GrpcHealthServer& server = *fake.value();
  const qnh::Error err = qnh::config::initFromString(fmt::format(
      "containerd:\n  socket_path: \"{}\"\nquornodeadm:\n  address: \"{}\"\n", socket_path, server.tcp_address()));
  if (err) Die(err.text());

  const qnh::log::Logger logger;  // healthy probes write no record
  auto expect_ok = [](const qnh::Error& result) {
    if (result) Die(result.text());
  };
  const Figures unix_figures = Measure([&] { expect_ok(qnh::healthzcheck::Containerd(logger)); },
                                       [&] { BareCheck(server.unix_target()); });
  const Figures tcp_figures = Measure([&] { expect_ok(qnh::healthzcheck::QuorNodeAdm(logger)); },
                                      [&] { BareCheck(server.tcp_address()); });

  // Each TCP call should come from a client port of its own: a fresh connection.
  size_t tcp_calls = 0;
  std::set<std::string> tcp_peers;
  for (const std::string& peer : server.CheckPeers()) {
    if (!peer.starts_with("ipv4:")) continue;
    ++tcp_calls;
    tcp_peers.insert(peer);
  }

  fmt::print("One healthy gRPC health probe call vs a bare grpc++ fresh channel + Check + close\n");
  fmt::print("(median of {} rounds x {} calls each, same in-process server)\n\n", kRounds, kCallsPerRound);
  fmt::print("{:<28} {:>12} {:>12} {:>8}\n", "kind", "probe us", "bare us", "ratio");
  for (const auto& [kind, figures] : {std::pair{"containerd (unix socket)", unix_figures},
                                      std::pair{"quor-node-adm (tcp)", tcp_figures}}) {
    fmt::print("{:<28} {:>12.1f} {:>12.1f} {:>8.3f}\n", kind, figures.probe_us, figures.bare_us,
               figures.probe_us / figures.bare_us);
  }
  fmt::print("\ntarget: ratio <= 1.10\nTCP calls seen by the server: {}, from {} distinct client ports\n", tcp_calls,
             tcp_peers.size());

  fake.value().reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_template, ignored);
  return 0;
}
