#include "probes/testing.h"

namespace qnh::healthzcheck::testing {
namespace {

// Holds the stand-in for as long as the object lives.
class ScopedPauseStandIn {
 public:
  explicit ScopedPauseStandIn(const Sleep& sleep) { SetPauseStandIn(&sleep); }
  ~ScopedPauseStandIn() { SetPauseStandIn(nullptr); }
  ScopedPauseStandIn(const ScopedPauseStandIn&) = delete;
  ScopedPauseStandIn& operator=(const ScopedPauseStandIn&) = delete;
};

}  // namespace

Error RunWithSleep(Probe probe, const log::Logger& logger, const Sleep& sleep) {
  const ScopedPauseStandIn stand_in(sleep);
  return probe(logger);
}

}  // namespace qnh::healthzcheck::testing
