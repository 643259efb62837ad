/*
 * Applies test seams to a logger's core: a clock converted to nanoseconds, and sampling on or off.
 * CapturedLog builds its own core with a single MemorySink and keeps a shared pointer to that
 * core, so the raw sink pointer stays valid for as long as memory_ lives, while Lines splits the
 * sink's contents at line feeds.
 */
#include "log/testing.h"

#include "log/backend.h"

namespace qnh::log::testing {
namespace {

void ApplySeams(detail::Core& core, Seams seams) {
  core.sampling = seams.sampling;
  if (seams.clock) {
    // Converts the seam's time point to nanoseconds since its epoch, the unit core.clock returns.
    core.clock = [clock = std::move(seams.clock)] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
    };
  }
}

}  // namespace

qnh::Result<Logger> InitLoggerWithSeams(const InitLoggerOpts& opts, Seams seams) {
  auto logger = InitLogger(opts);
  if (!logger.ok()) return logger;
  // Only this logger holds the core yet, so adjusting it here is race-free.
  ApplySeams(*detail::LoggerAccess::CoreOf(logger.value()), std::move(seams));
  return logger;
}

struct CapturedLog::Memory {
  detail::MemorySink* sink = nullptr;  // owned by the logger's core
  // Keeps the core, and with it the sink above, alive for as long as this Memory exists.
  std::shared_ptr<detail::Core> core;
};

CapturedLog::CapturedLog(Level min_level) : CapturedLog(min_level, Seams{.clock = {}, .sampling = false}) {}

CapturedLog::CapturedLog(Level min_level, Seams seams) : memory_(std::make_shared<Memory>()) {
  auto core = std::make_shared<detail::Core>();
  core->min_level = min_level;
  auto sink = std::make_unique<detail::MemorySink>();
  memory_->sink = sink.get();
  core->records.push_back(std::move(sink));
  ApplySeams(*core, std::move(seams));
  memory_->core = core;
  logger_ = detail::LoggerAccess::Make(std::move(core));
}

std::vector<std::string> CapturedLog::Lines() const {
  const std::string contents = memory_->sink->Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  // Any text after the last line feed is not returned; each finished record ends with one.
  for (size_t end; (end = contents.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(contents.substr(start, end - start));
  }
  return lines;
}

void CapturedLog::Clear() { memory_->sink->Clear(); }

}  // namespace qnh::log::testing
