#!/usr/bin/env bash
# Joins the images of several architectures, each an OCI archive made by
# build-image.sh, under one tag: a manifest list (an OCI image index) that
# names each image with its platform, so that one image reference serves
# amd64 and arm64 nodes alike. Writes it with every image it names as one
# OCI archive, whose path is the last line printed.
#
#   deploy/container/build-manifest.sh OUT ARCHIVE...
#
# The tag is localhost/quor-node-health:<version>, the version of the images
# (they must all have the same). Push it to a registry with every image:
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
  image=$("${buildah[@]}" pull --quiet "oci-archive:$(realpath "$archive")")
  version=$("${buildah[@]}" inspect --type image -f '{{index .OCIv1.Config.Labels "org.opencontainers.image.version"}}' "$image")
  platform=$("${buildah[@]}" inspect --type image -f '{{.OCIv1.OS}}/{{.OCIv1.Architecture}}' "$image")
  if [[ -z "$list" ]]; then
    list=localhost/quor-node-health:$version
    "${buildah[@]}" manifest create "$list" >/dev/null
  elif [[ "$list" != *":$version" ]]; then
    echo "build-manifest.sh: $archive holds version $version, not ${list##*:}" >&2
    exit 1
  fi
  echo "$platform: $archive"
  "${buildah[@]}" manifest add "$list" "$image" >/dev/null
done
rm -f "$out"
"${buildah[@]}" manifest push --quiet --all "$list" "oci-archive:$out:$list"
echo "$out"
