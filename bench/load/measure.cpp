/*
 * Measures a daemon from outside: resource samples read from /proc, and Check latencies from a
 * separate prober process. ProcessSampler calls SampleProcess every 100 ms on its own thread and
 * appends timestamped samples under a mutex. Between copies out a time window, which Peak then
 * reduces. CheckProber runs this same executable in prober mode and parses the lines that
 * ProbeChecks prints. PrintChecks reports those latencies as percentiles.
 */
#include "measure.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace qnh::bench {

using namespace std::chrono_literals;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

ProcessSample SampleProcess(pid_t pid, double t) {
  ProcessSample s{t};
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value after the prefix looks like "   5120 kB"; stol skips the leading spaces and stops
    // at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so parsing starts after the last ')'
  // and its space, at field 3. That is why the counter below starts at 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  // Clock ticks become seconds; for example, 250 ticks at 100 ticks per second give 2.5 s.
  s.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  // The error_code overload stops at a vanished process instead of throwing, leaving the count at
  // 0.
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

ProcessSampler::ProcessSampler(pid_t pid, Clock::time_point start)
    : thread_([this, pid, start] {
        // A late pass skips its sleep but the schedule is kept, so later passes run back to back
        // until they catch up. stop_ is checked once per pass, so the destructor can wait up to
        // one interval.
        for (auto next = Clock::now(); !stop_; next += 100ms) {
          ProcessSample s = SampleProcess(pid, Seconds(start));
          {
            std::lock_guard lock(mu_);
            samples_.push_back(s);
          }
          std::this_thread::sleep_until(std::max(next + 100ms, Clock::now()));
        }
      }) {}

ProcessSampler::~ProcessSampler() {
  stop_ = true;
  thread_.join();
}

std::vector<ProcessSample> ProcessSampler::Between(double from, double to) {
  std::lock_guard lock(mu_);
  std::vector<ProcessSample> out;
  for (const ProcessSample& s : samples_) {
    // The window is half-open, so adjacent phases never share a sample.
    if (s.t >= from && s.t < to) out.push_back(s);
  }
  return out;
}

ProcessSample Peak(const std::vector<ProcessSample>& samples) {
  // Peak starts from zeros, so an empty input gives an all-zero sample.
  ProcessSample peak;
  for (const ProcessSample& s : samples) {
    peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
    peak.threads = std::max(peak.threads, s.threads);
    peak.fds = std::max(peak.fds, s.fds);
    peak.cpu_seconds = std::max(peak.cpu_seconds, s.cpu_seconds);
  }
  return peak;
}

void PrintProcess(const char* phase, const ProcessSample& s) {
  std::printf("  daemon %-24s threads %5d  descriptors %5d  resident %7.1f MB\n", phase, s.threads, s.fds,
              static_cast<double>(s.rss_kib) / 1024);
}

CheckProber::CheckProber(const std::string& address, Clock::time_point start)
    : start_(start), process_({"/proc/self/exe", kCheckProberMode, address}) {}

std::vector<CheckSample> CheckProber::Between(double from, double to) const {
  std::vector<CheckSample> out;
  std::istringstream lines(process_.Stdout());
  // Both sides are steady_clock readings, so subtracting the start turns the prober's absolute
  // times into seconds since the run began.
  const double origin = std::chrono::duration<double>(start_.time_since_epoch()).count();
  double at = 0, ms = 0;
  int ok = 0;
  // Reading stops at the first line that does not parse, such as a half-written last line.
  while (lines >> at >> ms >> ok) {
    if (at - origin >= from && at - origin < to) out.push_back({at - origin, ms, ok == 1});
  }
  return out;
}

void ProbeChecks(const std::string& address) {
  auto stub = grpc::health::v1::Health::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  for (auto next = Clock::now();; next += 10ms) {
    grpc::ClientContext context;
    // gRPC deadlines take a system_clock time, so this gives each call one second.
    context.set_deadline(std::chrono::system_clock::now() + 1s);
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    const auto start = Clock::now();
    grpc::Status status = stub->Check(&context, request, &response);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const bool ok = status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
    std::printf("%.6f %.3f %d\n", std::chrono::duration<double>(start.time_since_epoch()).count(), ms, ok ? 1 : 0);
    // Flushing makes each line visible to the parent as soon as it is printed.
    std::fflush(stdout);
    std::this_thread::sleep_until(std::max(next + 10ms, Clock::now()));
  }
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is floor(p·n), clamped to the last element. With n=200, p=0.99 gives index 198, and
  // p=1.0 gives 199, the maximum.
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void PrintChecks(const char* phase, const std::vector<CheckSample>& samples) {
  std::vector<double> ms;
  int failed = 0;
  for (const CheckSample& s : samples) {
    ms.push_back(s.ms);
    if (!s.ok) ++failed;
  }
  // With no samples, every percentile prints as 0.
  std::printf("  Check %-10s %5zu calls  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  failed %d   (target p99 < 100 ms)\n",
              phase, samples.size(), Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), failed);
}

}  // namespace qnh::bench
