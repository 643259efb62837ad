#!/usr/bin/env bash
# Sets up the machine, builds the service and runs it with the example
# configuration until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/src/command/quor-node-health" --config "$root/configs/quor-node-health.yaml"
