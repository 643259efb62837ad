#!/usr/bin/env bash
# Installs what building and running need and builds the three programs it
# runs (in build-run/, without tests or benchmarks), then starts a stand-in
# node (every component the probes reach, on loopback) and the service with
# the example configuration pointed at it, shows one report from the
# client, and keeps the service up until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" packages-build.txt
"$root/scripts/build.sh" build-run --target quor-node-health --target qnh-standin-node --target qnh-report \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNH_BUILD_TESTS=OFF -DQNH_BUILD_BENCH=OFF
bin=$root/build-run

# shellcheck source=lib/checks.sh
source "$root/scripts/lib/checks.sh"
# shellcheck source=lib/standin.sh
source "$root/scripts/lib/standin.sh"
start_standin_node "$bin"

# The example configuration without the sections that node.yaml sets,
# wherever they stand (a section runs from its key to the next line that
# starts in the first column), then node.yaml: the component addresses are
# the stand-in's.
config=$work/quor-node-health.yaml
awk 'NR == FNR { if (match($0, /^[A-Za-z_]+:/)) node[substr($0, 1, RLENGTH - 1)]; next }
     /^[^[:space:]]/ { skip = 0 }
     match($0, /^[A-Za-z_]+:/) { skip = substr($0, 1, RLENGTH - 1) in node }
     !skip' "$work/node.yaml" "$root/configs/quor-node-health.yaml" >"$config"
cat "$work/node.yaml" >>"$config"

"$bin/src/command/quor-node-health" --config "$config" &
daemon=$!
pids+=("$daemon")
client=$bin/tools/report-client/qnh-report
address=127.0.0.1:63203
wait_for 10 "$client" --address "$address" --check

echo "--- a report with every component, from: qnh-report --address $address --task-id demo --cilium agent,operator,envoy"
"$client" --address "$address" --task-id demo --cilium agent,operator,envoy || true
echo "--- quor-node-health is serving on $address with the stand-in node; Ctrl-C stops it"
trap 'kill -INT "$daemon" 2>/dev/null || true' INT
wait "$daemon" || true
