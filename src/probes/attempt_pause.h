// The pause between the attempts of a probe: the HTTP probes' interval and
// the gRPC dial's back-off. The program sleeps on the probing thread for
// the whole interval; a test may put a stand-in on its own thread
// (probes/testing.h) to see the waits asked for without waiting them out.
// Only that thread's probes see the stand-in.
#pragma once

#include <chrono>
#include <functional>

namespace qnh::healthzcheck {

// Waits for the interval it is given.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Pauses the calling thread for `interval`, through its stand-in if it has one.
void PauseBetweenAttempts(std::chrono::milliseconds interval);

// Makes `stand_in` the calling thread's pause until it is replaced;
// nullptr restores the real one. The caller keeps it alive while it is set.
void SetPauseStandIn(const Sleep* stand_in);

}  // namespace qnh::healthzcheck
