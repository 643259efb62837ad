// The logger's shared state: what a `Logger` handle points at. Internal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"
#include "log/sampler.h"
#include "log/sink.h"

namespace qnh::log::detail {

// Shared by the root logger and every logger derived from it.
struct Core {
  Level min_level = Level::kInfo;
  // With a file, the file's sink is the last of both lists.
  std::string file;  // InitLoggerOpts::File
  Sinks records;
  std::mutex records_mu;  // one record reaches every destination before the next
  Sinks errors;
  std::mutex errors_mu;
  Sampler sampler;
  bool sampling = true;                // off only through the testing seam
  std::function<int64_t()> clock;      // Unix nanoseconds; empty means the wall clock
};

struct Backend {
  std::shared_ptr<Core> core;
  std::string context;  // the context fields, encoded: `,"k":v,...`
};

struct LoggerAccess {
  static Logger Make(std::shared_ptr<Core> core) {
    const Level min_level = core->min_level;
    return Logger(std::make_shared<const Backend>(Backend{std::move(core), {}}), min_level);
  }
  static std::shared_ptr<Core> CoreOf(const Logger& logger) { return logger.backend_->core; }
};

}  // namespace qnh::log::detail
