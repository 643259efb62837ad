#!/usr/bin/env bash
# Builds the daemon of an earlier commit from git, for side-by-side
# benchmarks, with "package" its Debian package, for the upgrade test, or
# with "metrics_bench" its metrics benchmark.
#
#   build_baseline.sh <repository> <commit> <dir> <build type> [package|metrics_bench]
#
# The commit's tree goes to <dir>/src (taken anew when the commit changes),
# its build to <dir>/src/build with the same build type as the build it is
# compared with, through ccache when there is one: laid out as a checkout
# with its build inside, so that the cache serves what other checkouts of
# the same sources built, and later runs build nothing. Prints the path of
# the daemon binary (or of the package) as its last line.
set -euo pipefail
repo=$1 commit=$2 dir=$3 build_type=$4 what=${5:-daemon}
hash=$(git -C "$repo" rev-parse --verify "$commit^{commit}")
if [[ "$(cat "$dir/src/.commit" 2>/dev/null)" != "$hash" ]]; then
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$repo" archive "$hash" | tar -x -C "$dir/src"
  echo "$hash" >"$dir/src/.commit"
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
bench=OFF
[[ "$what" == metrics_bench ]] && bench=ON
cmake -S "$dir/src" -B "$dir/src/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DQNH_BUILD_TESTS=OFF -DQNH_BUILD_BENCH=$bench "${launcher[@]}" >&2
if [[ "$what" == metrics_bench ]]; then
  cmake --build "$dir/src/build" -j2 --target metrics_bench >&2
  echo "$dir/src/build/bench/metrics/metrics_bench"
  exit 0
fi
if [[ "$what" != package ]]; then
  cmake --build "$dir/src/build" -j2 --target quor-node-health >&2
  echo "$dir/src/build/src/command/quor-node-health"
  exit 0
fi
cmake --build "$dir/src/build" -j2 >&2
(cd "$dir/src/build" && cpack -G DEB >cpack.log) || { cat "$dir/src/build/cpack.log" >&2; exit 1; }
sed -n 's/^QNH_DEB_FILE:INTERNAL=//p' "$dir/src/build/CMakeCache.txt"
