/*
 * Turns the configuration's whole seconds into probe settings, clamping each one and tying
 * keep-alive to the exchange's time-out. It also gives the worst-case length of a probe.
 */
#include "probes/probe_settings.h"

#include <algorithm>
#include <thread>

namespace qnh::healthzcheck {

void SleepFor(std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }

std::chrono::seconds BoundedSeconds(int64_t seconds) {
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;
  // Negative settings become 0; for example, -5 gives 0s.
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kCentury));
}

HTTPProbeSettings HTTPProbeSettingsFromConfig(const config::HTTPHealthzcheckConfig& section) {
  const std::chrono::seconds http_timeout = BoundedSeconds(section.HTTPTimeout);
  const std::chrono::seconds keepalive = BoundedSeconds(section.KeepAliveTimeout);
  return {
      .attempts = section.CheckAttempts,
      .interval = BoundedSeconds(section.CheckInterval),
      .http_timeout = http_timeout,
      .client = {.dial_timeout = BoundedSeconds(section.DialTimeout),
                 .keepalive = http_timeout > keepalive ? std::min(keepalive, kMaxKeepAlivePeriod)
                                                       : std::chrono::seconds(0),
                 .idle_conn_timeout = BoundedSeconds(section.IdleConnTimeout)},
  };
}

GRPCProbeSettings GRPCProbeSettingsFromConfig(const config::GRPCHealthzcheckConfig& section) {
  return {.dial_deadline = BoundedSeconds(section.DialDeadline), .call_deadline = BoundedSeconds(section.GRPCDeadline)};
}

std::chrono::milliseconds LongestHTTPProbe(const HTTPProbeSettings& settings, bool one_deadline) {
  if (one_deadline) return settings.http_timeout;
  // Zero or negative attempts count as one. For example, 3 attempts with a 5s timeout and a 2s
  // interval give 3·5 + 2·2 = 19s.
  const int64_t attempts = std::max<int64_t>(settings.attempts, 1);
  return attempts * settings.http_timeout + (attempts - 1) * settings.interval;
}

std::chrono::milliseconds LongestGRPCProbe(const GRPCProbeSettings& settings) {
  return settings.dial_deadline + settings.call_deadline;
}

}  // namespace qnh::healthzcheck
