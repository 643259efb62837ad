#include "probes/attempt_pause.h"

#include <thread>

namespace qnh::healthzcheck {
namespace {

thread_local const Sleep* pause_stand_in = nullptr;

}  // namespace

void PauseBetweenAttempts(std::chrono::milliseconds interval) {
  if (pause_stand_in != nullptr) {
    (*pause_stand_in)(interval);
  } else {
    // A zero or negative interval returns at once.
    std::this_thread::sleep_for(interval);
  }
}

void SetPauseStandIn(const Sleep* stand_in) { pause_stand_in = stand_in; }

}  // namespace qnh::healthzcheck
