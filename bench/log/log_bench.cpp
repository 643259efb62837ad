// What a log call costs: a written record against a bare write(2) of the
// same bytes to /dev/null, a record the sampler drops, and a call below the
// minimum level. Prints the figures and the written/bare ratio.
//
//   build-log/bench/log/log_bench          (7 interleaved repetitions, medians)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "log/logger.h"
#include "interleaved_runs.h"
#include "log/testing.h"

namespace qnh::log {
namespace {

const char kUrl[] = "https://127.0.0.1:6443/livez";
const qnh::Error kFailure = qnh::Error::New("Get \"https://127.0.0.1:6443/livez\": dial tcp 127.0.0.1:6443: connect: connection refused");

Logger MustInit(const InitLoggerOpts& opts, testing::Seams seams) {
  auto logger = testing::InitLoggerWithSeams(opts, std::move(seams));
  if (!logger.ok()) {
    std::fprintf(stderr, "%s\n", logger.error().text().c_str());
    std::exit(1);
  }
  return logger.value();
}

void WriteTypicalRecord(const Logger& logger) {
  logger.Error("kube-apiserver healthcheck failed", String("url", kUrl), Int("attempt", 3), NamedError(kFailure));
}

void BM_WrittenRecord(benchmark::State& state) {
  const Logger logger =
      MustInit({.File = "/dev/null"}, {.clock = {}, .sampling = false}).WithTaskID("5f1c9a7e-2b1d-4c1e-9f3a-1d2e3f4a5b6c");
  for (auto _ : state) WriteTypicalRecord(logger);
}
BENCHMARK(BM_WrittenRecord);

// The same record formed but sent nowhere: the logger's own share.
void BM_RecordWithoutDestination(benchmark::State& state) {
  const Logger logger =
      MustInit({}, {.clock = {}, .sampling = false}).WithTaskID("5f1c9a7e-2b1d-4c1e-9f3a-1d2e3f4a5b6c");
  for (auto _ : state) WriteTypicalRecord(logger);
}
BENCHMARK(BM_RecordWithoutDestination);

void BM_BareWrite(benchmark::State& state) {
  testing::CapturedLog captured;
  WriteTypicalRecord(captured.logger().WithTaskID("5f1c9a7e-2b1d-4c1e-9f3a-1d2e3f4a5b6c"));
  const std::string record = captured.Lines().at(0) + "\n";
  const int fd = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, record.data(), record.size()));
  close(fd);
  state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_BareWrite);

void BM_SampledOutRecord(benchmark::State& state) {
  const auto fixed = std::chrono::system_clock::now();
  const Logger logger = MustInit({.File = "/dev/null"}, {.clock = [fixed] { return fixed; }, .sampling = true})
                            .WithTaskID("5f1c9a7e-2b1d-4c1e-9f3a-1d2e3f4a5b6c");
  for (int i = 0; i < 100; ++i) WriteTypicalRecord(logger);  // the window's first 100 pass
  // Beyond them one record in a hundred is still written.
  for (auto _ : state) logger.Error("kube-apiserver healthcheck failed", Int("attempt", 3));
}
BENCHMARK(BM_SampledOutRecord);

void BM_BelowMinimumLevel(benchmark::State& state) {
  const Logger logger = MustInit({.File = "/dev/null"}, {.clock = {}, .sampling = true});
  for (auto _ : state) logger.Debug("GRPC-server stopping");
}
BENCHMARK(BM_BelowMinimumLevel);

void BM_BelowMinimumLevelWithField(benchmark::State& state) {
  const Logger logger = MustInit({.File = "/dev/null"}, {.clock = {}, .sampling = true});
  for (auto _ : state) logger.Debug("GRPC-server got signal", Int("sig", 15));
}
BENCHMARK(BM_BelowMinimumLevelWithField);

// Console output as usual; keeps the per-call times for the summary: the
// median of the repetitions when there are several, which a busy machine
// disturbs least.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      real_[run.run_name.function_name] = run.GetAdjustedRealTime();
      cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per call, wall clock and CPU time; 0 when the benchmark did not run.
  double Real(const std::string& name) const { return Find(real_, name); }
  double Cpu(const std::string& name) const { return Find(cpu_, name); }

 private:
  static double Find(const std::map<std::string, double>& times, const std::string& name) {
    const auto it = times.find(name);
    return it == times.end() ? 0 : it->second;
  }
  std::map<std::string, double> real_, cpu_;
};

}  // namespace
}  // namespace qnh::log

int main(int argc, char** argv) {
  qnh::bench::InitializeInterleaved(argc, argv);
  qnh::log::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-34s %10s %10s\n", "per call (ns)", "wall", "cpu");
  for (const char* name : {"BM_WrittenRecord", "BM_BareWrite", "BM_RecordWithoutDestination", "BM_SampledOutRecord", "BM_BelowMinimumLevel",
                           "BM_BelowMinimumLevelWithField"}) {
    std::printf("%-34s %10.2f %10.2f\n", name, reporter.Real(name), reporter.Cpu(name));
  }
  const double bare_real = reporter.Real("BM_BareWrite"), bare_cpu = reporter.Cpu("BM_BareWrite");
  if (bare_real > 0 && bare_cpu > 0) {
    std::printf("written record / bare write: %.3f wall, %.3f cpu (target <= 1.25)\n",
                reporter.Real("BM_WrittenRecord") / bare_real, reporter.Cpu("BM_WrittenRecord") / bare_cpu);
  }
  std::printf("targets: sampled-out record <= 80 ns, below minimum level <= 5 ns\n");
  benchmark::Shutdown();
}
