// The process's own figures, read from /proc at each scrape.
//
// They carry the names every Prometheus client library gives them
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), so the
// dashboards and alerts written for those work unchanged.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace qnh::metrics {

struct ProcessStats {
  double cpu_seconds = 0;  // user and system time
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;   // the soft descriptor limit
  double start_time = 0;  // seconds since the epoch
  uint64_t threads = 0;
};

// Reads /proc/self/stat, /proc/self/fd, /proc/stat (the boot time) and the
// descriptor limit; an error when /proc cannot be read.
Result<ProcessStats> ReadProcessStats();

}  // namespace qnh::metrics
