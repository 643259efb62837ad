// Loggers for tests and benchmarks: records captured in memory, and seams
// for the clock and the sampler. Never linked into the program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"

namespace qnh::log::testing {

struct Seams {
  // The time of every record and of the sampler's windows; empty for the wall clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // False keeps the sampler from dropping records.
  bool sampling = true;
};

// `InitLogger` with the seams applied.
qnh::Result<Logger> InitLoggerWithSeams(const InitLoggerOpts& opts, Seams seams);

// A logger whose records land in memory.
class CapturedLog {
 public:
  // Minimum level `min_level`, no sampling.
  explicit CapturedLog(Level min_level = Level::kDebug);
  CapturedLog(Level min_level, Seams seams);

  const Logger& logger() const { return logger_; }
  // Every record written so far, each without its line feed.
  std::vector<std::string> Lines() const;
  // Forgets the records written so far.
  void Clear();

 private:
  struct Memory;
  std::shared_ptr<Memory> memory_;
  Logger logger_;
};

}  // namespace qnh::log::testing
