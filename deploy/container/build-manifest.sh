#!/usr/bin/env bash
# Joins the images of several architectures, each an OCI archive made by
# build-image.sh, under one tag: a manifest list (an OCI image index) that
# names each image with its platform, so that one image reference serves
# amd64 and arm64 nodes alike. Writes it with every image it names as one
# OCI archive, whose path is the last line printed.
#
#   deploy/container/build-manifest.sh OUT ARCHIVE...
#
# The tag is the images' own, localhost/quor-node-health:<version> (they
# must all have the same). Push it to a registry with every image:
#   skopeo copy --all oci-archive:OUT docker://REGISTRY/quor-node-health:<version>
# Run as root, with buildah.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -ge 2 ]] || { echo "usage: build-manifest.sh OUT ARCHIVE..." >&2; exit 2; }
out=$(realpath -m "$1"); shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CONTAINERS_CONF=${CONTAINERS_CONF:-$here/containers.conf}
buildah=(buildah --storage-driver=vfs --root "$work/storage" --runroot "$work/run")

list=
for archive in "$@"; do
  archive=$(realpath "$archive")
  # The archive's one image is named localhost/quor-node-health:<version>.
  name=$(tar -xOf "$archive" index.json | grep -o '"org.opencontainers.image.ref.name":"[^"]*"' | cut -d'"' -f4)
  [[ "$name" == localhost/quor-node-health:* ]] || { echo "build-manifest.sh: no quor-node-health image in $archive" >&2; exit 1; }
  if [[ -z "$list" ]]; then
    list=$name
    "${buildah[@]}" manifest create "$list" >/dev/null
  elif [[ "$name" != "$list" ]]; then
    echo "build-manifest.sh: $archive holds $name, not $list" >&2
    exit 1
  fi
  # The platform comes from the image's own configuration.
  "${buildah[@]}" manifest add "$list" "oci-archive:$archive" >/dev/null
done
"${buildah[@]}" manifest inspect "$list" | grep -o '"architecture": "[^"]*"' | sed "s|^|$list: |"
rm -f "$out"
"${buildah[@]}" manifest push --quiet --all "$list" "oci-archive:$out:$list"
echo "$out"
