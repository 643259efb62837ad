#!/usr/bin/env bash
# Builds the quor-node-health container image FROM scratch out of Debian
# packages only, and writes it as an OCI archive; the archive's path is the
# last line printed.
#
#   deploy/container/build-image.sh [--arch ARCH] [DEB [OUT]]
#
# DEB is the project's package (default: made by scripts/package.sh, with
# --arch ARCH for that architecture); OUT the archive (default:
# quor-node-health_<version>_oci.tar beside DEB), holding the image
# localhost/quor-node-health:<version> for the package's architecture. Load
# it with `podman load -i OUT` or `ctr -n k8s.io images import OUT`;
# deploy/container/build-manifest.sh joins the images of several
# architectures under one tag.
#
# The root filesystem is the package itself plus the runtime libraries that
# its Depends names, closed over their own dependencies, fetched with
# `apt-get download` and unpacked with `dpkg-deb -x`, and base-files for
# /etc/os-release. Every package gets its entry in /var/lib/dpkg/status and
# its file list in /var/lib/dpkg/info, so that image scanners see exactly
# which Debian versions the image holds. Run as root, with buildah.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

package_args=()
if [[ "${1:-}" == --arch ]]; then package_args=(--arch "$2"); shift 2; fi
deb=${1:-}
if [[ -z "$deb" ]]; then
  deb=$("$root/scripts/package.sh" "${package_args[@]}" | tee /dev/stderr | tail -n 1)
fi
deb=$(realpath "$deb")
version=$(dpkg-deb -f "$deb" Version)
# Every package of the image is of the package's architecture: apt resolves
# and downloads as if that were this machine's.
arch=$(dpkg-deb -f "$deb" Architecture)
apt_arch=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch")
out=$(realpath -m "${2:-$(dirname "$deb")/quor-node-health_${version}_oci.tar}")
image=localhost/quor-node-health:$version

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/context"
chmod 755 "$work" "$work/debs"  # apt downloads as _apt
rootfs=$work/context/rootfs

# The runtime closure: the package's Depends (first of each set of
# alternatives), resolved by apt as if nothing were installed.
runtime_pins() {
  local names
  names=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v '^$')
  : >"$work/empty-status"
  # shellcheck disable=SC2086
  apt-get -s "${apt_arch[@]}" -o Dir::State::status="$work/empty-status" -o Dir::Cache::pkgcache= \
    -o APT::Install-Recommends=false install $names |
    awk '/^Inst /{ gsub(/[()]/, "", $3); print $2 "=" $3 }'
}

download() {
  local pins
  mapfile -t pins < <(runtime_pins)
  [[ ${#pins[@]} -gt 0 ]] || { echo "build-image.sh: no runtime packages resolved" >&2; return 1; }
  echo "runtime packages: ${pins[*]} base-files"
  (cd "$work/debs" && apt-get download -q "${apt_arch[@]}" "${pins[@]}" base-files >/dev/null)
}
# Package lists older than the mirror name versions it no longer serves.
download || { apt-get update -qq && download; }
cp "$deb" "$work/debs/"

# Unpacks one package and records it as installed, as dpkg would.
install_deb() {
  local file=$1 name arch
  name=$(dpkg-deb -f "$file" Package)
  arch=$(dpkg-deb -f "$file" Architecture)
  [[ "$(dpkg-deb -f "$file" Multi-Arch)" == same ]] && name="$name:$arch"
  dpkg-deb -x "$file" "$rootfs"
  dpkg-deb -f "$file" | awk 'NR == 1 { print; print "Status: install ok installed"; next } { print }' \
    >>"$rootfs/var/lib/dpkg/status"
  echo >>"$rootfs/var/lib/dpkg/status"
  dpkg-deb --fsys-tarfile "$file" | tar -t | sed -E 's|^\./|/|; s|/$||; s|^$|/.|' \
    >"$rootfs/var/lib/dpkg/info/$name.list"
  dpkg-deb --ctrl-tarfile "$file" | tar -xO ./md5sums >"$rootfs/var/lib/dpkg/info/$name.md5sums" 2>/dev/null ||
    rm -f "$rootfs/var/lib/dpkg/info/$name.md5sums"
}

mkdir -p "$rootfs/var/lib/dpkg/info"
: >"$rootfs/var/lib/dpkg/status"
for file in "$work"/debs/*.deb; do install_deb "$file"; done

# Nothing in the image reads documentation, manual pages, translations or the
# host-side files of the package (systemd unit, logrotate snippet); the
# copyright files stay.
rm -rf "$rootfs"/usr/share/{man,info,locale,lintian,bug,doc-base,common-licenses} \
  "$rootfs"/lib/systemd "$rootfs"/etc/logrotate.d
find "$rootfs/usr/share/doc" -mindepth 2 ! -name copyright -delete 2>/dev/null || true
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\n' >"$rootfs/etc/passwd"
printf 'root:x:0:\n' >"$rootfs/etc/group"

cp "$here/Containerfile" "$work/context/"
export CONTAINERS_CONF=${CONTAINERS_CONF:-$here/containers.conf}
buildah=(buildah --storage-driver=vfs --root "$work/storage" --runroot "$work/run")
"${buildah[@]}" build --quiet --layers=false --platform "linux/$arch" \
  --label org.opencontainers.image.title=quor-node-health \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="Node health reporter" \
  -f "$work/context/Containerfile" -t "$image" "$work/context" >/dev/null
rm -f "$out"
"${buildah[@]}" push --quiet "$image" "oci-archive:$out:$image"
"${buildah[@]}" rmi --all >/dev/null 2>&1 || true
echo "$out"
