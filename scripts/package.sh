#!/usr/bin/env bash
# Builds a Release tree with Debian's hardening flags and makes the Debian
# package of it with CPack; the .deb's path is the last line printed.
#
#   scripts/package.sh [--arch ARCH] [cmake options...]
#
# The tree is build-release (or $QNH_PACKAGE_TREE). Tests and benchmarks are
# left out unless the options turn them on, as scripts/test.sh does to test
# the very binaries it packages.
#
# --arch arm64 cross-builds with Debian's toolchain into build-release-arm64
# (cmake/toolchain-aarch64-linux-gnu.cmake, the packages of
# scripts/packages-arm64.txt); ARCH is a Debian architecture name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=$native
if [[ "${1:-}" == --arch ]]; then arch=$2; shift 2; fi
cd "$root"

if [[ "$arch" == "$native" ]]; then
  tree=${QNH_PACKAGE_TREE:-build-release}
  "$root/scripts/setup.sh"
  cross=()
else
  tree=${QNH_PACKAGE_TREE:-build-release-$arch}
  [[ -f "$root/scripts/packages-$arch.txt" ]] || { echo "package.sh: no packages-$arch.txt: cannot build for $arch" >&2; exit 1; }
  "$root/scripts/setup.sh" packages-build.txt packages.txt "packages-$arch.txt"
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  # libyaml-cpp-dev is not multiarch: its files for ARCH, of the version
  # installed here, are unpacked into the tree and found from there.
  yaml=$root/$tree/yaml-cpp-$arch
  version=$(dpkg-query -W -f='${Version}' libyaml-cpp-dev)
  if [[ "$(cat "$yaml/version" 2>/dev/null)" != "$version" ]]; then
    runtime=$(dpkg-query -W -f='${Depends}' libyaml-cpp-dev | grep -o -m 1 '^libyaml-cpp[0-9.]*')
    rm -rf "$yaml" && mkdir -p "$yaml/debs" && chmod 755 "$yaml/debs"  # apt downloads as _apt
    download() { (cd "$yaml/debs" && apt-get download -q "libyaml-cpp-dev:$arch=$version" "$runtime:$arch=$version" >/dev/null); }
    # Package lists older than the mirror name versions it no longer serves.
    download || { apt-get update -qq && download; }
    for deb in "$yaml"/debs/*.deb; do dpkg-deb -x "$deb" "$yaml"; done
    echo "$version" >"$yaml/version"
  fi
  # dpkg-buildflags, dpkg-shlibdeps (in cpack) and the package's
  # Architecture follow the host architecture.
  export DEB_HOST_ARCH=$arch
  cross=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-$triplet.cmake"
         "-Dyaml-cpp_DIR=$yaml/usr/lib/$triplet/cmake/yaml-cpp")
fi

# Debian's hardening (fortified functions, stack protector, full RELRO, now
# binding, control-flow protection); no debug information in a package.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

"$root/scripts/build.sh" "$tree" -DCMAKE_BUILD_TYPE=Release "${cross[@]}" \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  -DQNH_BUILD_TESTS=OFF -DQNH_BUILD_BENCH=OFF "$@"
(cd "$root/$tree" && cpack -G DEB >cpack.log) || { cat "$root/$tree/cpack.log" >&2; exit 1; }
deb=$(sed -n 's/^QNH_DEB_FILE:INTERNAL=//p' "$root/$tree/CMakeCache.txt")
[[ -f "$deb" ]] || { echo "package.sh: no package at $deb" >&2; exit 1; }
echo "$deb"
