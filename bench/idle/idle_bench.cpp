// What the daemon costs a node: while nobody calls it, to start, per
// Check and per report. This build's daemon beside the daemon of an
// earlier commit (7369c8f unless another is named), which this program
// builds from git itself, and beside a bare callback server on the same
// accept path (idle_bare_server: gRPC's own share), all run as processes
// and measured from outside, in two set-ups: the default configuration,
// and TLS (server-only: h2load presents no client certificate) with the
// metrics endpoint on. The machine is shared and noisy, so every figure is
// taken in each of several rounds, the builds interleaved, and printed as
// the median and the range of the rounds.
//
// Per round, the three processes start together; 10 s later their
// resident memory is read (idle, before any call: RSS and PSS, anonymous
// and file-backed, by mapping group); then a burst of 20 reports (20
// Checks for the bare server), 10 s, and the idle window: context switches
// per second by thread name and CPU time (/proc/<pid>/task/*/schedstat),
// sampled once a second from outside; then 1,000 reports each on one kept
// channel against the stand-in node, in batches taking turns (CPU per
// report, from /proc, and the resident memory after); then Check calls
// with h2load (10 connections x 10 streams) against each, in turn. Apart
// from the rounds: start-up from exec to an accepting port, and to the
// first Check answered, alternating the builds; and the floor, the peak
// resident memory of the same binary run with --version.
//
//   idle_bench [--rounds N] [--idle-seconds S] [--starts N] [--checks N] [--only default|tls] [commit]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include "bare_exchanges.h"
#include "baseline_build.h"
#include "daemon_process.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "process_figures.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/node_fixture.h"
#include "support/test_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;
using qnh::bench::DaemonProcess;
using qnh::bench::LoadAverage;
using qnh::bench::IdleWindow;
using qnh::bench::Memory;
using qnh::bench::Resident;

constexpr const char* kDefaultBaseline = "7369c8f";
constexpr auto kSettle = std::chrono::seconds(10);
constexpr int kBurst = 20;
constexpr int kReports = 1000;
constexpr int kReportBatch = 100;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Options {
  int rounds = 3;
  int idle_seconds = 60;
  int starts = 10;
  int checks = 200000;
  std::string baseline = kDefaultBaseline;
  std::string only;  // "default" or "tls": that set-up alone
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&] {
      if (i + 1 >= argc) Die("no value after " + arg);
      return std::stoi(argv[++i]);
    };
    if (arg == "--rounds") {
      options.rounds = number();
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = number();
    } else if (arg == "--starts") {
      options.starts = number();
    } else if (arg == "--checks") {
      options.checks = number();
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (arg.starts_with("-")) {
      Die("usage: idle_bench [--rounds N] [--idle-seconds S] [--starts N] [--checks N] [--only default|tls] [commit]");
    } else {
      options.baseline = arg;
    }
  }
  return options;
}

// One figure over the rounds.
class Series {
 public:
  void Add(double value) { values_.push_back(value); }
  bool empty() const { return values_.empty(); }
  double Median() const {
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
  // "12.3 [11.0-14.1]"
  std::string Text(int decimals = 1) const {
    if (values_.empty()) return "-";
    const auto [low, high] = std::minmax_element(values_.begin(), values_.end());
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", Median(), decimals, *low, decimals, *high, decimals);
  }

 private:
  std::vector<double> values_;
};

// The processes compared, in the order of the columns.
enum Subject : size_t { kNew, kOld, kBare, kSubjects };

struct Figures {
  Series startup_ms, first_check_ms, floor_mib;
  std::map<std::string, Series> switches_by_name;
  Series all_switches, idle_cpu_ms, threads_ended;
  std::map<std::string, Series> memory;  // "RSS", "PSS", "anonymous RSS", ..., "group <name> RSS"
  Series rss_after_mib, pss_after_mib, cpu_per_report_ms, checks_per_second;
};

// A set-up: the daemon's configuration and what the bare server is given.
class Setup {
 public:
  Setup(std::string name, bool tls, const qnh::e2e::StandinNode& node, const qnh::testing::TestCertificates& certs)
      : name_(std::move(name)), tls_(tls), node_(YAML::Load(node.ConfigYaml())), certs_(certs) {}

  const std::string& name() const { return name_; }
  bool tls() const { return tls_; }

  // A configuration file for a daemon on `port`.
  std::string DaemonConfig(int port) {
    YAML::Node config = YAML::Clone(node_);
    config["log"]["use_stdout"] = false;
    config["server"]["ip"] = "127.0.0.1";
    config["server"]["port"] = port;
    config["server"]["protocol"] = "tcp";
    if (tls_) {
      config["server"]["tls"]["cert_file"] = certs_.server().cert;
      config["server"]["tls"]["key_file"] = certs_.server().key;
      config["metrics"]["address"] = fmt::format("127.0.0.1:{}", qnh::testing::FreeLoopbackPort());
    }
    YAML::Emitter out;
    out << config;
    return dir_.WriteFile(fmt::format("daemon-{}.yaml", port), out.c_str());
  }

  std::vector<std::string> BareArgs(const std::string& binary, int port) const {
    std::vector<std::string> args{binary, std::to_string(port)};
    if (tls_) args.insert(args.end(), {certs_.server().cert, certs_.server().key});
    return args;
  }

  std::shared_ptr<grpc::Channel> Channel(int port) const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const std::string target = fmt::format("127.0.0.1:{}", port);
    if (!tls_) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions options;
    std::ifstream ca(certs_.ca());
    options.pem_root_certs.assign(std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>());
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
  }

 private:
  std::string name_;
  bool tls_;
  YAML::Node node_;
  const qnh::testing::TestCertificates& certs_;
  qnh::testing::TempDir dir_;
};

// A process of one subject on a port of its own, with a channel to it.
struct Running {
  int port = 0;
  std::unique_ptr<DaemonProcess> process;
  std::shared_ptr<grpc::Channel> channel;
};

struct Binaries {
  std::array<std::string, kSubjects> path;
  std::array<std::string, kSubjects> name;
};

Running Start(Subject subject, const Binaries& binaries, Setup& setup) {
  Running running;
  running.port = qnh::testing::FreeLoopbackPort();
  running.process = subject == kBare
                        ? std::make_unique<DaemonProcess>(setup.BareArgs(binaries.path[kBare], running.port), running.port)
                        : std::make_unique<DaemonProcess>(binaries.path[subject], setup.DaemonConfig(running.port),
                                                          running.port);
  running.channel = setup.Channel(running.port);
  return running;
}

void Report(const std::shared_ptr<grpc::Channel>& channel) {
  quornodehealth::GetReportTask request;
  request.set_task_id("bench");
  request.mutable_need_check_cilium()->set_agent(true);
  request.mutable_need_check_cilium()->set_operator_(true);
  request.mutable_need_check_cilium()->set_envoy(true);
  quornodehealth::GetReportResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  const grpc::Status status = quornodehealth::QuorNodeHealth::NewStub(channel)->GetHealthReport(&context, request, &response);
  if (!status.ok()) Die("report call failed: " + status.error_message());
  if (!response.report().systemd_services().kubelet_healthy()) Die("report not healthy: " + response.ShortDebugString());
}

void Check(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(&context, {}, &response);
  if (!status.ok()) Die("Check failed: " + status.error_message());
}

// Calls each subject makes in a burst: reports to the daemons, Checks to the bare server.
void Burst(std::array<Running, kSubjects>& running) {
  for (int i = 0; i < kBurst; ++i) {
    Report(running[kNew].channel);
    Report(running[kOld].channel);
    Check(running[kBare].channel);
  }
}

void RecordMemory(const Memory& m, std::map<std::string, Series>& into) {
  into["RSS"].Add(m.total.rss);
  into["PSS"].Add(m.total.pss);
  into["anonymous RSS"].Add(m.anonymous.rss);
  into["file-backed RSS"].Add(m.file_backed.rss);
  into["file-backed PSS"].Add(m.file_backed.pss);
  for (const auto& [group, resident] : m.groups) {
    into["  " + group + " RSS"].Add(resident.rss);
    into["  " + group + " PSS"].Add(resident.pss);
  }
}

// Checks per second by h2load, 10 connections x 10 streams, one client thread.
double CheckRate(const Running& running, const Setup& setup, int calls, const std::string& body) {
  const std::string url = fmt::format("{}://127.0.0.1:{}/grpc.health.v1.Health/Check", setup.tls() ? "https" : "http",
                                      running.port);
  qnh::testing::ProgramResult result = qnh::testing::RunProgram(
      {"/usr/bin/h2load", "-n", std::to_string(calls), "-c", "10", "-m", "10", "-t", "1", "-d", body, "-H",
       "content-type: application/grpc", "-H", "te: trailers", url});
  const size_t finished = result.out.find("finished in ");
  const size_t succeeded = result.out.find(fmt::format("{} succeeded", calls));
  if (finished == std::string::npos || succeeded == std::string::npos) Die("h2load failed: " + result.out);
  const size_t comma = result.out.find(", ", finished);
  return std::stod(result.out.substr(comma + 2));
}

// One round of a set-up: every figure but the start-ups, of the three subjects.
void Round(int round, const Binaries& binaries, Setup& setup, const Options& options, const std::string& body,
           std::array<Figures, kSubjects>& figures) {
  std::array<Running, kSubjects> running;
  for (size_t k = 0; k < kSubjects; ++k) {
    const Subject s = static_cast<Subject>((k + static_cast<size_t>(round)) % kSubjects);
    running[s] = Start(s, binaries, setup);
  }
  std::this_thread::sleep_for(kSettle);
  for (size_t s = 0; s < kSubjects; ++s) {
    RecordMemory(qnh::bench::ReadMemory(running[s].process->pid(), binaries.path[s]), figures[s].memory);
  }
  Burst(running);
  std::this_thread::sleep_for(kSettle);

  IdleWindow window({running[kNew].process->pid(), running[kOld].process->pid(), running[kBare].process->pid()});
  const auto start = Clock::now();
  window.Sample();
  for (int second = 1; second <= options.idle_seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    window.Sample();
  }
  const std::vector<IdleWindow::Figures> idle = window.Result(options.idle_seconds);
  for (size_t s = 0; s < kSubjects; ++s) {
    for (const auto& [name, per_second] : idle[s].switches_per_second) figures[s].switches_by_name[name].Add(per_second);
    figures[s].all_switches.Add(idle[s].all_switches_per_second);
    figures[s].idle_cpu_ms.Add(idle[s].cpu_ms_per_minute);
    figures[s].threads_ended.Add(idle[s].threads_ended);
  }

  std::array<double, 2> cpu{};
  for (int done = 0; done < kReports; done += kReportBatch) {
    for (size_t k = 0; k < 2; ++k) {
      const size_t s = (k + static_cast<size_t>(done / kReportBatch)) % 2;
      const double before = running[s].process->CPUSeconds();
      for (int i = 0; i < kReportBatch; ++i) Report(running[s].channel);
      cpu[s] += running[s].process->CPUSeconds() - before;
    }
  }
  for (size_t s : {kNew, kOld}) {
    figures[s].cpu_per_report_ms.Add(cpu[s] * 1000 / kReports);
    const Memory after = qnh::bench::ReadMemory(running[s].process->pid(), binaries.path[s]);
    figures[s].rss_after_mib.Add(after.total.rss);
    figures[s].pss_after_mib.Add(after.total.pss);
  }
  for (size_t k = 0; k < kSubjects; ++k) {
    const size_t s = (k + static_cast<size_t>(round)) % kSubjects;
    figures[s].checks_per_second.Add(CheckRate(running[s], setup, options.checks, body));
  }
  for (Running& r : running) r.process->Stop();
}

// Start-ups of both builds, alternating which goes first: to an accepting
// port and, in plaintext, to the first Check answered (a hand-written
// HTTP/2 exchange, so that the client adds next to nothing).
void Startups(const Binaries& binaries, Setup& setup, int starts, std::array<Figures, kSubjects>& figures) {
  for (int i = 0; i < starts; ++i) {
    for (size_t k = 0; k < 2; ++k) {
      const size_t s = (i % 2 == 0) ? k : 1 - k;
      const int port = qnh::testing::FreeLoopbackPort();
      DaemonProcess daemon(binaries.path[s], setup.DaemonConfig(port), port);
      figures[s].startup_ms.Add(daemon.startup().count() * 1000);
      if (!setup.tls()) {
        while (!qnh::bench::BareH2HealthCheck(fmt::format("127.0.0.1:{}", port))) {
          if (daemon.SinceStart() > std::chrono::seconds(10)) Die("no Check answered");
        }
        figures[s].first_check_ms.Add(daemon.SinceStart().count() * 1000);
      }
      daemon.Stop();
    }
  }
  for (size_t s : {kNew, kOld}) {
    for (int i = 0; i < 3; ++i) figures[s].floor_mib.Add(qnh::bench::FloorMiB(binaries.path[s]));
  }
}

void Row(const std::string& what, const std::array<Figures, kSubjects>& f, auto pick, bool bare, int decimals = 1,
         std::optional<std::pair<const char*, double>> target = std::nullopt) {
  const Series& n = pick(f[kNew]);
  const Series& o = pick(f[kOld]);
  std::string verdict;
  if (target && !n.empty()) {
    const Series& against = bare ? pick(f[kBare]) : o;
    const double ratio = against.Median() != 0 ? n.Median() / against.Median() : 0;
    const bool at_most = std::string_view(target->first) == "<=";
    const bool met = at_most ? ratio <= target->second : ratio >= target->second;
    verdict = fmt::format("new/{} {:.2f}, target {} {:.2f}: {}", bare ? "bare" : "old", ratio, target->first,
                          target->second, met ? "reached" : "NOT reached");
  }
  fmt::print("  {:<44}{:>24}{:>24}{:>24}  {}\n", what, n.Text(decimals), o.Text(decimals),
             bare ? pick(f[kBare]).Text(decimals) : "", verdict);
}

void Print(const Setup& setup, const Binaries& binaries, const std::array<Figures, kSubjects>& f, const Options& o) {
  fmt::print("\nset-up: {}  (median [range] of {} rounds)\n", setup.name(), o.rounds);
  fmt::print("  {:<44}{:>24}{:>24}{:>24}\n", "", binaries.name[kNew], binaries.name[kOld], binaries.name[kBare]);
  Row("start-up, exec to an accepting port (ms)", f, [](const Figures& x) -> const Series& { return x.startup_ms; },
      false, 1, std::pair{"<=", 0.75});
  if (!setup.tls()) {
    Row("start-up, exec to the first Check answered", f,
        [](const Figures& x) -> const Series& { return x.first_check_ms; }, false, 1);
  }
  fmt::print("  idle, {} s after start and after a burst, over {} s:\n", std::chrono::seconds(kSettle).count(),
             o.idle_seconds);
  Row("context switches a second, all threads", f, [](const Figures& x) -> const Series& { return x.all_switches; },
      true, 2);
  std::set<std::string> names;
  for (const Figures& x : f) {
    for (const auto& [name, series] : x.switches_by_name) names.insert(name);
  }
  static const Series kNone;
  for (const std::string& name : names) {
    Row("  " + name, f,
        [&name](const Figures& x) -> const Series& {
          auto it = x.switches_by_name.find(name);
          return it == x.switches_by_name.end() ? kNone : it->second;
        },
        true, 2);
  }
  Row("threads that ended in the window", f, [](const Figures& x) -> const Series& { return x.threads_ended; }, true,
      0);
  Row("CPU (ms a minute)", f, [](const Figures& x) -> const Series& { return x.idle_cpu_ms; }, true, 2);
  fmt::print("  resident memory 10 s after start, before any call (MiB):\n");
  std::set<std::string> kinds;
  for (const Figures& x : f) {
    for (const auto& [kind, series] : x.memory) kinds.insert(kind);
  }
  for (const char* kind : {"RSS", "PSS", "anonymous RSS", "file-backed RSS", "file-backed PSS"}) {
    Row(kind, f, [kind](const Figures& x) -> const Series& { return x.memory.at(kind); }, true, 2);
  }
  const double rss = f[kNew].memory.at("RSS").Median();
  fmt::print("  {:<44}{:>24}  target <= 10 MB (9.54 MiB): {}\n", "  new RSS against the target", fmt::format("{:.2f}", rss),
             rss <= 10e6 / (1 << 20) ? "reached" : "NOT reached");
  for (const std::string& kind : kinds) {
    if (!kind.starts_with("  ")) continue;
    Row(kind, f,
        [&kind](const Figures& x) -> const Series& {
          auto it = x.memory.find(kind);
          return it == x.memory.end() ? kNone : it->second;
        },
        true, 2);
  }
  Row("the floor: --version, peak RSS (MiB)", f, [](const Figures& x) -> const Series& { return x.floor_mib; },
      false, 2);
  Row(fmt::format("RSS after {} reports (MiB)", kReports), f,
      [](const Figures& x) -> const Series& { return x.rss_after_mib; }, false, 2, std::pair{"<=", 1.0});
  Row(fmt::format("PSS after {} reports (MiB)", kReports), f,
      [](const Figures& x) -> const Series& { return x.pss_after_mib; }, false, 2);
  Row("CPU per report (ms)", f, [](const Figures& x) -> const Series& { return x.cpu_per_report_ms; }, false, 3,
      std::pair{"<=", 1.0});
  Row("Check per second (h2load, 10 x 10)", f, [](const Figures& x) -> const Series& { return x.checks_per_second; },
      true, 0, std::pair{">=", 0.9});
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    const std::optional<std::string> old = qnh::bench::BuildFromGit(options.baseline, QNH_BASELINE_DIR);
    if (!old) Die(fmt::format("building {} failed; see {}.log", options.baseline, QNH_BASELINE_DIR));
    const Binaries binaries{{QNH_DAEMON_BINARY, *old, QNH_BARE_SERVER},
                            {"new", options.baseline, "bare callback server"}};
    fmt::print("the daemon at idle, at start, per Check and per report: this build ({}) beside {} built from git and a\n"
               "bare callback server; {} rounds; machine load average at start: {} ({} cores)\n",
               QNH_BUILD_TYPE, options.baseline, options.rounds, LoadAverage(), std::thread::hardware_concurrency());
    qnh::e2e::StandinNode node;
    const qnh::testing::TestCertificates certs;
    qnh::testing::TempDir dir;
    // A Check's request body: the 5-byte frame header of an empty HealthCheckRequest.
    const std::string body = dir.WriteFile("check.bin", std::string(5, '\0'));
    std::vector<std::unique_ptr<Setup>> setups;
    if (options.only != "tls") {
      setups.push_back(std::make_unique<Setup>("the default configuration", false, node, certs));
    }
    if (options.only != "default") {
      setups.push_back(std::make_unique<Setup>("TLS (server only) and the metrics endpoint on", true, node, certs));
    }
    for (auto& setup : setups) {
      std::array<Figures, kSubjects> figures;
      Startups(binaries, *setup, options.starts, figures);
      for (int round = 0; round < options.rounds; ++round) Round(round, binaries, *setup, options, body, figures);
      Print(*setup, binaries, figures, options);
    }
    fmt::print("\nmachine load average at the end: {}\n", LoadAverage());
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}
