// Google Benchmark's arguments for the micro-benchmarks: run without any,
// each case is repeated in random order and only the aggregates are shown,
// so that a change of load on a shared machine hits every case alike and
// the cases compared side by side come from the same minutes.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace qnh::bench {

// Initialises Google Benchmark with `argv`, or with the interleaved
// repetitions when the program was given no argument.
inline void InitializeInterleaved(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=7";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  if (argc == 1) args.insert(args.end(), {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

}  // namespace qnh::bench
