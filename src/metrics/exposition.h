// The metrics page in the Prometheus text format (version 0.0.4).
//
// `RenderPage` writes every figure of the registry, then the process's own,
// each family with its HELP and TYPE lines. A component's healthy gauge and
// the time of its last probe are absent until the component is first
// probed, and a call counter until a call of that method ended with that
// code; every other series is there from the start, at zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metrics/process_stats.h"
#include "metrics/registry.h"

namespace qnh::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The whole page; `process` is left out when /proc could not be read.
std::string RenderPage(const Registry& registry, const std::optional<ProcessStats>& process);

}  // namespace qnh::metrics
