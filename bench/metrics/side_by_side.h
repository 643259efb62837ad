// metrics_bench beside the metrics_bench of an earlier commit: the same
// cases of both builds, run as processes one after the other, alternately,
// so that a change of load on a shared machine hits both alike.
#pragma once

#include <string>

namespace qnh::metrics {

// The commit compared with when none is named: the one before the failure
// reasons' labels and the report's trailers.
inline constexpr const char* kDefaultBaseline = "21d1dd0";

// Builds `commit`'s metrics_bench from git (bench/report/build_baseline.sh,
// through ccache), runs it and `self` in 7 alternating rounds and prints the
// medians of each figure side by side with the targets. Returns the exit status.
int CompareWithBaseline(const std::string& self, const std::string& commit);

}  // namespace qnh::metrics
