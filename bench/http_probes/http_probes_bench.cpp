// What one healthy probe call costs next to a bare GET (a fresh blocking
// connection, for HTTPS a full handshake with a fresh context) to the same
// loopback server in the same run; the target is at most 1.1 times the bare GET.
//
// The machine is shared, so load comes and goes. Rather than timing each kind
// in a block of its own, every round makes one bare GET and one probe call
// back to back (in alternating order) and the figures are medians over the
// rounds: a burst of load then falls on both alike.
//
//   http_probes_bench [rounds]   (default 2000)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bare_exchanges.h"
#include "config/config.h"
#include "fakes/http_server.h"
#include "fakes/tls_cert.h"
#include "log/logger.h"
#include "probes/healthzcheck.h"
#include "probes/libraries.h"

namespace {

using qnh::fakes::HTTPServer;

// The stand-in components, up for the whole run.
struct Servers {
  std::unique_ptr<HTTPServer> plain;  // the kubelet and the Cilium components
  std::unique_ptr<HTTPServer> tls;    // the API server behind HAProxy
};

qnh::Result<Servers> StartServers(const std::string& dir) {
  const qnh::Result<std::string> pem = qnh::fakes::WriteSelfSignedPEM("apiserver.other.example", dir);
  if (!pem.ok()) return pem.error();
  auto plain = HTTPServer::Start();
  auto tls = HTTPServer::Start({pem.value(), pem.value()});
  if (!plain.ok() || !tls.ok()) return qnh::Error::Join({plain.error(), tls.error()});
  Servers s{std::move(plain).value(), std::move(tls).value()};
  s.plain->Answer("/healthz", 200, "ok");
  s.tls->Answer("/livez", 200, "ok");
  // Every other setting keeps its default.
  const qnh::Error err = qnh::config::initFromString(fmt::format(R"(
kubelet: {{address: "{0}"}}
kubeapiserver: {{address: "{1}"}}
cilium: {{agent_address: "{0}", operator_address: "{0}", envoy_address: "{0}"}}
)",
                                                                 s.plain->address(), s.tls->address()));
  if (err) return err;
  return s;
}

// Wall and calling-thread CPU time of one call, in microseconds.
struct Cost {
  double wall = 0, cpu = 0;
};

double ThreadCPUMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// nullopt when the call failed: its time would mean nothing.
std::optional<Cost> Measure(const std::function<bool()>& call) {
  const double cpu = ThreadCPUMicros();
  const auto start = std::chrono::steady_clock::now();
  if (!call()) return std::nullopt;
  return Cost{std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count(),
              ThreadCPUMicros() - cpu};
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

struct Medians {
  Cost bare, probe;
};

std::optional<Medians> PairedRounds(int rounds, const std::string& bare_url, qnh::healthzcheck::Probe probe) {
  const qnh::log::Logger nowhere;  // a healthy probe writes nothing anyway
  const auto bare = [&] { return qnh::bench::BareGet(bare_url); };
  const auto call = [&] { return probe(nowhere).ok(); };
  std::vector<double> bare_wall, bare_cpu, probe_wall, probe_cpu;
  for (int round = 0; round < rounds; ++round) {
    std::optional<Cost> b, p;
    if (round % 2 == 0) {
      b = Measure(bare), p = Measure(call);
    } else {
      p = Measure(call), b = Measure(bare);
    }
    if (!b || !p) return std::nullopt;
    bare_wall.push_back(b->wall), bare_cpu.push_back(b->cpu);
    probe_wall.push_back(p->wall), probe_cpu.push_back(p->cpu);
  }
  return Medians{{Median(bare_wall), Median(bare_cpu)}, {Median(probe_wall), Median(probe_cpu)}};
}

bool Report(const Servers& servers, int rounds) {
  const std::string http = fmt::format("http://{}/healthz", servers.plain->address());
  const std::string https = fmt::format("https://{}/livez", servers.tls->address());
  struct Case {
    const char* name;
    qnh::healthzcheck::Probe probe;
    const std::string& bare_url;
  };
  const Case cases[] = {
      {"Kubelet", &qnh::healthzcheck::Kubelet, http},
      {"CiliumAgent", &qnh::healthzcheck::CiliumAgent, http},
      {"CiliumOperator", &qnh::healthzcheck::CiliumOperator, http},
      {"CiliumEnvoy", &qnh::healthzcheck::CiliumEnvoy, http},
      {"Haproxy", &qnh::healthzcheck::Haproxy, https},
  };
  std::printf("one healthy call, median of %d paired rounds, microseconds (wall / calling-thread CPU)\n", rounds);
  std::printf("%-15s %-6s %20s %20s %18s\n", "probe", "scheme", "bare GET", "probe call", "ratio (<= 1.10)");
  for (const Case& c : cases) {
    const std::optional<Medians> m = PairedRounds(rounds, c.bare_url, c.probe);
    if (!m) {
      std::fprintf(stderr, "%s: a call failed against a healthy server\n", c.name);
      return false;
    }
    std::printf("%-15s %-6s %9.1f / %8.1f %9.1f / %8.1f %8.3f / %7.3f\n", c.name,
                c.bare_url.starts_with("https") ? "https" : "http", m->bare.wall, m->bare.cpu, m->probe.wall,
                m->probe.cpu, m->probe.wall / m->bare.wall, m->probe.cpu / m->bare.cpu);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  qnh::healthzcheck::ProbeLibraries probe_libraries;  // as the daemon's start-up makes them
  if (const qnh::Error err = probe_libraries.Init()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  char dir[] = "/tmp/qnh-http-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  int status = 1;
  {
    qnh::Result<Servers> servers = StartServers(dir);
    if (servers.ok()) {
      status = Report(servers.value(), rounds) ? 0 : 1;
    } else {
      std::fprintf(stderr, "cannot start the servers: %s\n", servers.error().text().c_str());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
