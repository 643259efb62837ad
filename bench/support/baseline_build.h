// A program of an earlier commit, built from git for a side-by-side
// benchmark (bench/report/build_baseline.sh: the commit's tree, built with
// this build's type, through ccache).
#pragma once

#include <optional>
#include <string>

namespace qnh::bench {

// Builds `what` of `commit` ("daemon", "metrics_bench") under `dir` and
// returns the path of the program; nullopt when the build failed, whose
// output is in `dir`.log. Says on standard output what it builds.
std::optional<std::string> BuildFromGit(const std::string& commit, const std::string& dir,
                                        const std::string& what = "daemon");

// The machine's load averages over 1, 5 and 15 minutes ("0.52 0.40 0.31"),
// printed beside side-by-side figures: a shared machine's noise.
std::string LoadAverage();

}  // namespace qnh::bench
