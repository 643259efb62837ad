#!/usr/bin/env bash
# Builds the arm64 Release tree (build-release-arm64) with its unit tests
# and runs the whole suite under user-mode emulation (qemu-aarch64-static),
# the tests starting the tree's other programs under it too. Outside
# scripts/test.sh: see docs/development.md, "Tests", *arm64, under
# emulation*, for why.
#
#   scripts/test-arm64.sh [ctest options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/test-arm64.sh installs packages: run it as root" >&2
  exit 1
fi
"$root/scripts/package.sh" --arch arm64 -DQNH_BUILD_TESTS=ON >/dev/null
cd "$root/build-release-arm64"
ctest --output-on-failure --timeout 900 -j2 "$@"
