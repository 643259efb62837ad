#!/usr/bin/env bash
# Sets up the machine, builds the project twice (plain and with ASan+UBSan)
# and runs every test in both builds. The plain build is the Release tree
# that scripts/package.sh packages; its tests include the Debian package,
# the container image and both installed as an operator would (tests/deploy).
# The same Release tree cross-built for arm64 (build-release-arm64) is tested
# from there too, under emulation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Installing packages and the package tests (dpkg, podman) need root.
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/test.sh installs packages and tests the Debian package as root: run it as root" \
    "(su -c '$root/scripts/test.sh' root)" >&2
  exit 1
fi
"$root/scripts/setup.sh"

run_suite() {
  local dir=$1; shift
  "$root/scripts/build.sh" "$dir" "$@"
  (cd "$root/$dir" && ctest --output-on-failure --timeout 300 -j2)
}

"$root/scripts/package.sh" --arch arm64
QNH_PACKAGE_TREE=build-release "$root/scripts/package.sh" \
  -DQNH_BUILD_TESTS=ON -DQNH_BUILD_BENCH=ON -DQNH_PACKAGE_TESTS=ON -DQNH_CROSS_ARCHITECTURES=arm64
run_suite build-release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQNH_SANITIZE=ON -DQNH_BUILD_BENCH=OFF
