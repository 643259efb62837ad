#!/usr/bin/env bash
# Installs the Debian packages that are missing from the lists it is given
# (files in scripts/, default packages.txt: what building, running and
# testing need). Run as root; otherwise prints the command to run and fails.
#
#   scripts/setup.sh [LIST ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("${@:-packages.txt}")

mapfile -t wanted < <(cd "$here" && cat "${lists[@]}" | grep -v -E '^\s*(#|$)')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
