// The probes' settings as values: how many attempts, how long each step may
// take, and how the pause between attempts is waited out.
//
// The configuration holds whole seconds; the entry points turn their section
// into these values once per call (`HTTPProbeSettingsFromConfig`,
// `GRPCProbeSettingsFromConfig`), so every clamp and every rule that ties
// one setting to another lives here and nowhere else. The probes themselves
// read only the values they are given, so tests build their own, with a
// pause of their own that sees the waits asked for without waiting them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "config/config.h"
#include "probes/http_client.h"

namespace qnh::healthzcheck {

// Waits for the interval it is given: the HTTP probes' pause between
// attempts, the gRPC dial's back-off. The time it takes counts against the
// probe's deadlines.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The program's pause: sleeps on the calling thread for the whole interval.
void SleepFor(std::chrono::milliseconds interval);

// A setting in seconds, kept to at most a century: absurd settings wait
// practically for ever instead of overflowing the clock.
std::chrono::seconds BoundedSeconds(int64_t seconds);

// What one HTTP probe call may do.
struct HTTPProbeSettings {
  int64_t attempts = 0;                    // exchanges at most, the first included
  std::chrono::milliseconds interval{};    // the pause after a failed attempt
  std::chrono::milliseconds http_timeout{};  // one exchange; all of a Cilium probe's together
  HTTPClientSettings client;
  Sleep sleep = SleepFor;
};

// The `http_healthzcheck` section as settings. The keep-alive period applies
// only to connections that may outlive it: no connection outlives the
// exchange's time-out (a kept one, the Cilium probes' deadline of the same
// length), and keep-alive sends nothing before the connection has been idle
// for a whole period, so a period not shorter than `http_timeout` leaves
// keep-alive off; a longer one than a socket takes is cut to
// kMaxKeepAlivePeriod.
HTTPProbeSettings HTTPProbeSettingsFromConfig(const config::HTTPHealthzcheckConfig& section);

// What one gRPC health probe call may do.
struct GRPCProbeSettings {
  std::chrono::milliseconds dial_deadline{};  // until the connection is ready, retries included
  std::chrono::milliseconds call_deadline{};  // the Check, from the ready connection on
  Sleep sleep = SleepFor;                     // the dial's back-off
};

// The `grpc_healthzcheck` section as settings.
GRPCProbeSettings GRPCProbeSettingsFromConfig(const config::GRPCHealthzcheckConfig& section);

// The longest one probe can take when its component hangs, by its own
// limits alone. An HTTP probe: every attempt to its time-out and the pauses
// between them; under `one_deadline` (the Cilium probes) one http_timeout
// bounds all attempts together. A gRPC health probe: the dial's deadline,
// then the call's.
std::chrono::milliseconds LongestHTTPProbe(const HTTPProbeSettings& settings, bool one_deadline);
std::chrono::milliseconds LongestGRPCProbe(const GRPCProbeSettings& settings);

}  // namespace qnh::healthzcheck
