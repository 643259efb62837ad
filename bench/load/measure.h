// What the load programs measure of the daemon, from outside: its threads,
// descriptors, resident memory and CPU time from /proc, and Check's
// latency as a kubelet-like prober sees it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace qnh::bench {

using Clock = std::chrono::steady_clock;

// Seconds since `since`.
double Seconds(Clock::time_point since);

struct ProcessSample {
  double t = 0;  // seconds since the run's start
  long rss_kib = 0;
  int threads = 0;
  int fds = 0;
  double cpu_seconds = 0;  // user and system time so far
};

ProcessSample SampleProcess(pid_t pid, double t);

// Samples a process every 100 ms on a thread of its own until destroyed.
class ProcessSampler {
 public:
  ProcessSampler(pid_t pid, Clock::time_point start);
  ~ProcessSampler();
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  // The samples taken in [from, to), in seconds since the start.
  std::vector<ProcessSample> Between(double from, double to);

 private:
  std::mutex mu_;
  std::vector<ProcessSample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The highest of each figure.
ProcessSample Peak(const std::vector<ProcessSample>& samples);
void PrintProcess(const char* phase, const ProcessSample& s);

struct CheckSample {
  double t = 0;
  double ms = 0;
  bool ok = false;
};

// A kubelet-like prober as a process of its own, so that the load the
// harness makes never delays its calls: Check every 10 ms, 1 s time-out.
// It is the calling program itself, started with `kCheckProberMode`.
class CheckProber {
 public:
  static constexpr const char* kCheckProberMode = "check-prober";

  CheckProber(const std::string& address, Clock::time_point start);

  // The calls made in [from, to), in seconds since the start.
  std::vector<CheckSample> Between(double from, double to) const;

 private:
  Clock::time_point start_;
  testing::ChildProcess process_;
};

// The prober's own loop: prints "<monotonic seconds> <ms> <ok>" per Check, for ever.
[[noreturn]] void ProbeChecks(const std::string& address);

double Percentile(std::vector<double> values, double p);
// One line: count, p50, p99, max and failures, beside the 100 ms target.
void PrintChecks(const char* phase, const std::vector<CheckSample>& samples);

}  // namespace qnh::bench
