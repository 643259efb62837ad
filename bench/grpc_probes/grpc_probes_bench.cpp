// What one healthy containerd (UNIX socket) and quor-node-adm (loopback TCP)
// probe call costs, next to the other ways a client can get the same
// answer from the same server:
//   - a fresh grpc++ channel, wait for the connection, one Check, close;
//   - a socket connected by the caller and handed to a grpc++ channel.
// The server is the stand-in node, a process of its own, so that the CPU
// time measured here (the whole process, every thread: the gRPC library's
// own threads do part of its clients' work) is the client's alone. Rounds
// are interleaved so that drift in machine load hits every kind alike; each
// figure is the median of the rounds' means.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "bare_exchanges.h"
#include "config/config.h"
#include "log/logger.h"
#include "support/node_fixture.h"
#include "probes/healthzcheck.h"
#include "probes/libraries.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 40;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "grpc_probes_bench: %s\n", why.c_str());
  std::exit(1);
}

double ProcessCPUMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct PerCall {
  double wall_us = 0;
  double cpu_us = 0;
  double switches = 0;
};

PerCall TimeRound(const std::function<bool()>& call) {
  const auto start = Clock::now();
  const double cpu = ProcessCPUMicros();
  const long switches = ContextSwitches();
  for (int i = 0; i < kCallsPerRound; ++i) {
    if (!call()) Die("a call did not answer SERVING");
  }
  return {std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerRound,
          (ProcessCPUMicros() - cpu) / kCallsPerRound,
          static_cast<double>(ContextSwitches() - switches) / kCallsPerRound};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Kind {
  std::string name;
  std::function<bool()> call;
  std::vector<PerCall> rounds{};
};

void MeasureAndPrint(const std::string& title, std::vector<Kind> kinds) {
  for (Kind& kind : kinds) TimeRound(kind.call);  // warm-up: library start, first connections
  for (int round = 0; round < kRounds; ++round) {
    // Rotate which kind goes first.
    for (size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[(k + round) % kinds.size()];
      kind.rounds.push_back(TimeRound(kind.call));
    }
  }
  fmt::print("\n{}\n", title);
  fmt::print("  {:<46}{:>10}{:>10}{:>14}\n", "kind", "wall us", "CPU us", "ctx switches");
  for (const Kind& kind : kinds) {
    std::vector<double> wall, cpu, switches;
    for (const PerCall& r : kind.rounds) {
      wall.push_back(r.wall_us);
      cpu.push_back(r.cpu_us);
      switches.push_back(r.switches);
    }
    fmt::print("  {:<46}{:>10.1f}{:>10.1f}{:>14.1f}\n", kind.name, Median(wall), Median(cpu), Median(switches));
  }
}

}  // namespace

int main() {
  qnh::e2e::StandinNode node;
  const std::string node_yaml = node.ConfigYaml();
  if (const qnh::Error err = qnh::config::initFromString(node_yaml)) Die(err.text());
  qnh::healthzcheck::ProbeLibraries probe_libraries;  // as the daemon's start-up makes them
  if (const qnh::Error err = probe_libraries.Init()) Die(err.text());
  const YAML::Node targets = YAML::Load(node_yaml);
  const std::string unix_target = "unix://" + targets["containerd"]["socket_path"].as<std::string>();
  const std::string tcp_target = targets["quornodeadm"]["address"].as<std::string>();

  const qnh::log::Logger logger;  // healthy probes write no record
  fmt::print("One healthy gRPC health check per call, against the stand-in node (a process of its own);\n"
             "per call, median of {} rounds x {} calls; CPU and context switches of this whole process\n",
             kRounds, kCallsPerRound);
  for (const auto& [title, probe, target] :
       {std::tuple{"containerd (unix socket)", &qnh::healthzcheck::Containerd, unix_target},
        std::tuple{"quor-node-adm (tcp)", &qnh::healthzcheck::QuorNodeAdm, tcp_target}}) {
    MeasureAndPrint(title, {
                               {"the probe (own connection, nghttp2)", [&, probe] { return probe(logger).ok(); }},
                               {"grpc++ fresh channel + connect + Check",
                                [&] { return qnh::bench::BareHealthCheck(target); }},
                               {"grpc++ channel over a connected socket",
                                [&] { return qnh::bench::FdChannelHealthCheck(target); }},
                           });
  }
  return 0;
}
