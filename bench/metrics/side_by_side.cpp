/*
 * Builds an earlier commit's metrics_bench from git, then runs it and the given binary as child
 * processes in alternating rounds. Each run's Google Benchmark JSON report is added to that
 * build's map of counter values. The median of each listed figure is printed side by side, with
 * the new/old ratio and any target. A failed build, run or parse ends with status 1 before the
 * table is printed.
 */
#include "side_by_side.h"

#include "baseline_build.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qnh::metrics {
namespace {

using bench::LoadAverage;

// Rounds per build; with 7 values, Median picks the fourth smallest.
constexpr int kRounds = 7;

// Runs `command` through the shell; its standard output, or nullopt when it failed.
std::optional<std::string> Output(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads until fread returns 0, at end of output or on a read error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  // A nonzero exit status discards the output even when text was read.
  return ::pclose(out) == 0 ? std::optional(text) : std::nullopt;
}

// One figure of one benchmark: its CPU time per iteration, or a counter of it.
struct Figure {
  const char* what;
  const char* benchmark;
  const char* counter;  // "cpu_time" (in µs per iteration) or a user counter
  // Checked against this build's median alone, not against the ratio.
  double target;        // at most this, in µs; 0: none
};

const Figure kFigures[] = {
    {"one report's figures (7 probes, the report, the call), CPU us", "BM_RecordOneReport", "cpu_time", 10},
    {"a report of 7 instant stand-in probes, metrics on, CPU us", "BM_ReportMetricsOn", "cpu_time", 0},
    {"the same report, metrics off, CPU us", "BM_ReportMetricsOff", "cpu_time", 0},
    {"the page rendered, the process's figures read, CPU us", "BM_RenderPage", "cpu_time", 0},
    {"  its size, bytes", "BM_RenderPage", "page_bytes", 0},
    {"a whole scrape over loopback, the process's CPU us", "BM_ScrapeOverLoopback", "process_cpu_us", 200},
    {"the same over mutual TLS, on a kept connection, CPU us", "BM_TLSScrapeOverLoopback", "process_cpu_us", 0},
    {"a bare exchange of the same answer, the process's CPU us", "BM_BareExchangeOverLoopback", "process_cpu_us",
     0},
};

// Benchmark name -> counter -> the values of every round.
using Runs = std::map<std::string, std::map<std::string, std::vector<double>>>;

bool RunOnce(const std::string& binary, Runs& runs) {
  const std::optional<std::string> out =
      Output(fmt::format("'{}' --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null", binary));
  if (!out) return false;
  // Parses without exceptions: invalid JSON yields a discarded value, so a garbled run returns
  // false instead of throwing.
  const nlohmann::json report = nlohmann::json::parse(*out, nullptr, false);
  if (report.is_discarded()) return false;
  for (const auto& run : report["benchmarks"]) {
    // "BM_ScrapeOverLoopback/real_time": the name without what follows it.
    const std::string name = run["name"].get<std::string>();
    // A name without '/' is kept whole, since find returns npos. Entries sharing a prefix pool
    // their values into the same counters.
    auto& counters = runs[name.substr(0, name.find('/'))];
    for (const auto& [key, value] : run.items()) {
      if (!value.is_number()) continue;
      // Google Benchmark writes times in the run's unit; here they are µs.
      const double scale = key.ends_with("_time") && run["time_unit"] == "ns" ? 1e-3 : 1;
      counters[key].push_back(value.get<double>() * scale);
    }
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With an even count this takes the upper middle value: {1,2,3,4} gives 3.
  return values[values.size() / 2];
}

}  // namespace

int CompareWithBaseline(const std::string& self, const std::string& commit) {
  const std::optional<std::string> baseline = bench::BuildFromGit(commit, QNH_BASELINE_DIR, "metrics_bench");
  if (!baseline) {
    std::fprintf(stderr, "metrics_bench: building %s failed\n", commit.c_str());
    return 1;
  }
  fmt::print("metrics: this build against {} built from git, {} rounds each, alternating which goes first\n"
             "machine load average at start: {}\n",
             commit, kRounds, LoadAverage());
  std::fflush(stdout);
  const std::array<std::string, 2> binaries = {self, *baseline};
  std::array<Runs, 2> runs;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs this build first and round 1 the baseline first. Over 7 rounds, this build
      // leads 4 times and the baseline 3.
      const size_t build = static_cast<size_t>((round + k) % 2);
      if (!RunOnce(binaries[build], runs[build])) {
        std::fprintf(stderr, "metrics_bench: %s failed\n", binaries[build].c_str());
        return 1;
      }
    }
  }
  fmt::print("\n{:<62} {:>12} {:>12} {:>9}   {}\n", "median of the rounds", "this build", commit, "new/old",
             "target");
  for (const Figure& figure : kFigures) {
    // operator[] inserts an empty vector for an absent benchmark or counter, so a missing figure
    // prints 0 instead of failing.
    const double now = Median(runs[0][figure.benchmark][figure.counter]);
    const double before = Median(runs[1][figure.benchmark][figure.counter]);
    const std::string target =
        figure.target > 0 ? fmt::format("<= {} {}", figure.target, now <= figure.target ? "reached" : "NOT reached")
                          : "";
    // The ratio is shown as 0 when the baseline median is 0.
    fmt::print("{:<62} {:>12.2f} {:>12.2f} {:>9.2f}   {}\n", figure.what, now, before, before > 0 ? now / before : 0,
               target);
  }
  fmt::print("\nmachine load average at the end: {}\n", LoadAverage());
  return 0;
}

}  // namespace qnh::metrics
