#!/usr/bin/env bash
# Sets up the machine, builds the project twice (plain and with ASan+UBSan)
# and runs every test in both builds; a third tree builds only the tests of
# the concurrent parts, with ThreadSanitizer, and runs them. The plain build is the Release tree
# that scripts/package.sh packages; its tests include the Debian package,
# the container image and both installed as an operator would (tests/deploy).
# The same Release tree cross-built for arm64 (build-release-arm64) is tested
# from there too, under emulation, and runs its own tests of what differs
# between architectures under emulation (scripts/test-arm64.sh --arch-tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Installing packages and the package tests (dpkg, podman) need root.
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/test.sh installs packages and tests the Debian package as root: run it as root" \
    "(su -c '$root/scripts/test.sh' root)" >&2
  exit 1
fi

# Runs one stage and says how long it took, so that the log shows where
# the run's minutes go.
stage() {
  local name=$1 start=$SECONDS; shift
  "$@"
  echo "test.sh: $name took $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s" >&2
}

run_suite() {
  local dir=$1; shift
  "$root/scripts/build.sh" "$dir" "$@"
  (cd "$root/$dir" && ctest --output-on-failure --timeout 300 -j2)
}

asan_suite() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQNH_SANITIZE=ON -DQNH_BUILD_BENCH=OFF -DQNH_WARNINGS_AS_ERRORS=ON
}

# ThreadSanitizer checks that every access shared between threads is
# ordered, whatever the hardware's memory model (arm64's is weaker than
# this machine's). Only the tests of the concurrent parts build (label
# concurrent); gRPC links shared, so that the suppressions can name its
# uninstrumented libraries. Every process of those tests writes its
# reports under tsan/ (tests/CMakeLists.txt), and any report fails the run.
tsan_suite() {
  local dir=build-tsan
  "$root/scripts/build.sh" $dir --target qnh_concurrent_tests \
    -DQNH_TSAN=ON -DQNH_STATIC_LIBRARIES=OFF -DQNH_BUILD_BENCH=OFF -DQNH_WARNINGS_AS_ERRORS=ON
  rm -rf "$root/$dir/tsan" && mkdir -p "$root/$dir/tsan"  # else the reports go to standard error
  local status=0
  (cd "$root/$dir" && ctest -L concurrent --output-on-failure --timeout 300 -j2) || status=$?
  if compgen -G "$root/$dir/tsan/report.*" >/dev/null; then
    cat "$root/$dir"/tsan/report.* >&2
    echo "test.sh: ThreadSanitizer reported the above" >&2
    status=1
  fi
  return $status
}

# Warnings in the project's own sources fail every build here
# (QNH_WARNINGS_AS_ERRORS, kept in each tree's cache).
stage "setup" "$root/scripts/setup.sh"
stage "arm64 package" "$root/scripts/package.sh" --arch arm64 -DQNH_WARNINGS_AS_ERRORS=ON
stage "Release build and package" env QNH_PACKAGE_TREE=build-release "$root/scripts/package.sh" \
  -DQNH_BUILD_TESTS=ON -DQNH_BUILD_BENCH=ON -DQNH_PACKAGE_TESTS=ON -DQNH_CROSS_ARCHITECTURES=arm64 \
  -DQNH_WARNINGS_AS_ERRORS=ON
stage "Release tests" run_suite build-release
stage "arm64 tests of what differs by architecture" "$root/scripts/test-arm64.sh" --arch-tests
stage "ASan+UBSan build and tests" asan_suite
stage "ThreadSanitizer build and tests" tsan_suite
