#!/usr/bin/env bash
# Builds the arm64 Release tree (build-release-arm64) with its unit tests
# and runs them under user-mode emulation (qemu-aarch64-static), the tests
# starting the tree's other programs under it too. Whole by default;
# scripts/test.sh runs it with --arch-tests: only the tests of what differs
# between architectures (label arch, target qnh_arch_tests: the parsers,
# the wire forms, the atomics). See docs/development.md, "Tests", *arm64,
# under emulation*, for what each costs.
#
#   scripts/test-arm64.sh [--arch-tests] [ctest options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/test-arm64.sh installs packages: run it as root" >&2
  exit 1
fi
tree=build-release-arm64
if [[ "${1:-}" == --arch-tests ]]; then
  shift
  # The cross tree as scripts/package.sh configures it, unless it did already.
  [[ -f "$root/$tree/CMakeCache.txt" ]] || "$root/scripts/package.sh" --arch arm64 >/dev/null
  "$root/scripts/build.sh" $tree --target qnh_arch_tests -DQNH_BUILD_TESTS=ON
  cd "$root/$tree"
  ctest -L arch --output-on-failure --timeout 900 -j2 "$@"
else
  "$root/scripts/package.sh" --arch arm64 -DQNH_BUILD_TESTS=ON >/dev/null
  cd "$root/$tree"
  ctest --output-on-failure --timeout 900 -j2 "$@"
fi
