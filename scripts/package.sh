#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags and makes the Debian
# package of it with CPack; the .deb's path is the last line printed.
#
#   scripts/package.sh [cmake options...]
#
# The tree is build-release (or $QNH_PACKAGE_TREE). Tests and benchmarks are
# left out unless the options turn them on, as scripts/test.sh does to test
# the very binaries it packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${QNH_PACKAGE_TREE:-build-release}
"$root/scripts/setup.sh"

# Debian's hardening (fortified functions, stack protector, full RELRO, now
# binding, control-flow protection); no debug information in a package.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

"$root/scripts/build.sh" "$tree" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  -DQNH_BUILD_TESTS=OFF -DQNH_BUILD_BENCH=OFF "$@"
(cd "$root/$tree" && cpack -G DEB >cpack.log) || { cat "$root/$tree/cpack.log" >&2; exit 1; }
deb=$(sed -n 's/^QNH_DEB_FILE:INTERNAL=//p' "$root/$tree/CMakeCache.txt")
[[ -f "$deb" ]] || { echo "package.sh: no package at $deb" >&2; exit 1; }
echo "$deb"
