// Seams of the probes for tests: the pause between the attempts of a probe
// (the HTTP probes' interval, the gRPC dial's back-off), so that retry
// tests run in milliseconds and see the exact waits asked for. Never
// linked into the program.
#pragma once

#include "base/error.h"
#include "log/logger.h"
#include "probes/attempt_pause.h"
#include "probes/healthzcheck.h"

namespace qnh::healthzcheck::testing {

// Calls `probe` on this thread with `sleep` in place of the pause between
// its attempts; the time `sleep` takes still counts against the probe's
// deadlines.
Error RunWithSleep(Probe probe, const log::Logger& logger, const Sleep& sleep);

}  // namespace qnh::healthzcheck::testing
