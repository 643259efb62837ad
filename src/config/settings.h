// The checks a decoded configuration passes before anything derives from
// it: the TLS sections whole (server.tls, metrics.tls), the daemon's own
// settings within their ranges, the metrics address well formed, and no two
// listeners on one port.
//
// Each of the daemon's own integer settings has one row in a table: its
// key, the value that 0 (or no value) stands for, its largest value, and
// what a larger one gets: kept at the largest with a warning, or refused.
// A negative value is refused. Adding a setting with a range is one row.
// The settings of the sections the daemon has always read are not here:
// they keep their rules (config.cpp's defaults). Runs on the loading
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qnh::config {

inline constexpr int64_t kMostConcurrentReports = 1024;
inline constexpr int64_t kMostRefreshSeconds = 24 * 60 * 60;
inline constexpr int64_t kMostPort = 65535;
// gRPC takes the connection age in milliseconds, as an int.
inline constexpr int64_t kMostConnectionAgeSeconds = 2147483;

// Where a setting was written: the file and line of its key.
struct Origin {
  std::string file;
  int64_t line = 0;
  bool drop_in = false;  // errors about it then name the file
};
// By the setting's full path ("server.health_port").
using Origins = std::map<std::string, Origin>;

// Every check above, in that order, and the own settings' values for 0;
// clamped settings add a warning each. The first refusal is returned.
Error SettleOwnSettings(AppConfig& c, const Origins& origins, std::vector<Warning>& warnings);

}  // namespace qnh::config
