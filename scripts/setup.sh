#!/usr/bin/env bash
# Installs the Debian packages that are missing from the lists it is given
# (files in scripts/; by default packages-build.txt, what building and
# running need, and packages.txt, what the tests add). Run as root; otherwise prints the command to run and fails.
# A name with an architecture (libssl-dev:arm64) first adds that
# architecture to dpkg, so the library installs beside the native one.
#
#   scripts/setup.sh [LIST ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[[ ${#lists[@]} -gt 0 ]] || lists=(packages-build.txt packages.txt)

mapfile -t wanted < <(cd "$here" && cat "${lists[@]}" | grep -v -E '^\s*(#|$)')
native=$(dpkg --print-architecture)
missing=()
for pkg in "${wanted[@]}"; do
  # Installed for the architecture named, else for this machine's (or for all).
  arch=$native
  [[ "$pkg" == *:* ]] && arch=${pkg##*:}
  dpkg-query -W -f='${Status} ${Architecture}\n' "$pkg" 2>/dev/null |
    grep -qE "^install ok installed ($arch|all)\$" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install -y ${missing[*]}" >&2
  echo "(or run $here/setup.sh ${lists[*]} as root)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
