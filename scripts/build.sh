#!/usr/bin/env bash
# Configures and builds one build tree, whole or some targets of it:
#   scripts/build.sh <dir> [--target TARGET]... [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
targets=()
while [[ "${1:-}" == --target ]]; do targets+=("$2"); shift 2; done
cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
cmake --build "$root/$dir" ${targets[@]+--target "${targets[@]}"}
