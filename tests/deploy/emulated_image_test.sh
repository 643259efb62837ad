#!/usr/bin/env bash
# The image of another architecture holds everything its daemon needs: with
# its root filesystem, unpacked from the OCI archive, as the emulator's
# prefix (qemu -L), every library the image's own loader resolves for the
# daemon lies in the image, and the daemon started from it answers Check
# from the native client, then stops on SIGTERM with status 0.
# (Running the image itself would need the emulator registered with the
# kernel, which a test must not change.)
#
#   tests/deploy/emulated_image_test.sh ARCH ARCHIVE NATIVE_CLIENT LISTENING_PORT
set -euo pipefail
arch=$1
archive=$(realpath "$2")
client=$(realpath "$3")
listening_port=$(realpath "$4")
qemu=qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static

work=$(mktemp -d)
pid=
cleanup() {
  exec 2>/dev/null
  [[ -n "$pid" ]] && kill -KILL "$pid" || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../scripts/lib/checks.sh
source "$(dirname "$0")/../../scripts/lib/checks.sh"

# The one image's layers, in order, over an empty root.
mkdir "$work/oci" "$work/rootfs"
tar -C "$work/oci" -xf "$archive"
blob() { echo "$work/oci/blobs/${1/://}"; }
manifest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$work/oci/index.json")
config=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["config"]["digest"])' "$(blob "$manifest")")
image_arch=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["architecture"])' "$(blob "$config")")
[[ "$image_arch" == "$arch" ]] || fail "the image's configuration names $image_arch, not $arch"
for layer in $(python3 -c 'import json,sys; print(" ".join(l["digest"] for l in json.load(open(sys.argv[1]))["layers"]))' "$(blob "$manifest")"); do
  tar -C "$work/rootfs" -xf "$(blob "$layer")"
done
echo "ok: the image's configuration names $arch"

# qemu falls back to this machine's files for a path the prefix lacks, so
# each library found is looked for in the image itself: at that path or, as
# this machine's /lib is /usr/lib and the image's is not, under /usr (the
# loader searches both).
loader=$(LC_ALL=C readelf -l "$work/rootfs/usr/sbin/quor-node-health" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
libraries=$("$qemu" -L "$work/rootfs" "$work/rootfs$loader" --list "$work/rootfs/usr/sbin/quor-node-health" |
  sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p')
[[ -n "$libraries" ]] || fail "the image's loader $loader lists no library"
for library in $libraries; do
  library=${library#"$work/rootfs"}  # the loader, named by its path in the image
  [[ -e "$work/rootfs$library" || -e "$work/rootfs/usr$library" ]] || fail "$library is not in the image"
done
echo "ok: the $(wc -w <<<"$libraries") libraries of the daemon are in the image"

printf 'log:\n  use_stdout: false\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n' >"$work/config.yaml"
"$qemu" -L "$work/rootfs" "$work/rootfs/usr/sbin/quor-node-health" --config "$work/config.yaml" >"$work/daemon.out" 2>&1 &
pid=$!
port=$("$listening_port" "$pid" 60000) || { cat "$work/daemon.out"; fail "the image's daemon did not listen"; }
"$client" --address "127.0.0.1:$port" --check --connect-timeout 30s --rpc-timeout 30s >/dev/null ||
  fail "Check on the image's daemon: status $?"
echo "ok: the daemon of the $arch image, with the image's libraries only, answers SERVING"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || { cat "$work/daemon.out"; fail "it ended with status $status on SIGTERM"; }
echo "ok: SIGTERM ends it with status 0"
