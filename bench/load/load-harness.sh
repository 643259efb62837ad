#!/usr/bin/env bash
# The load and fault harness (not part of CI). Prints, for the daemon built
# in <build-dir> and, with --baseline, for the daemon of an earlier commit
# side by side:
#   - 1,000 full reports while the kubelet hangs, then recovers: threads,
#     descriptors, resident memory, Check's p50/p99 while hung and during
#     the recovery burst, and whether every report completed;
#   - 1,000 and 10,000 full reports at once from ten loopback addresses
#     while the kubelet hangs for good: threads, descriptors, resident
#     memory, Check's p50/p99, and the answers, wrong reports counted
#     (target 0);
#   - hostile clients: header floods, 100,000 reset streams, 20,000
#     pipelined Checks, gzip bombs, 2,000 idle connections: resident
#     memory and Check meanwhile (descriptors and threads too for the
#     idle connections);
#   - the budget pinned by 8 addresses x 64 Checks whose answers can never
#     be written, through the report port and through the health port while
#     the report port speaks mutual TLS, and churn from 245 addresses: the
#     controller's success rate and latency (and Check's) before and under
#     each;
#   - with --soak MINUTES, a soak at steady report load while the kubelet
#     flaps and idle connections come and go: resident memory,
#     threads and descriptors every 30 s.
# Every run has a time bound; the daemons and the stand-in node are
# stopped when the script ends.
#
#   bench/load/load-harness.sh [--baseline COMMIT] [--soak MINUTES] [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
baseline= soak= build=build
while [[ $# -gt 0 ]]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    --soak) soak=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done

"$root/scripts/build.sh" "$build" --target load_harness --target hostile_clients --target quor-node-health \
  --target qnh-standin-node -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bin="$root/$build/bench/load"

daemons=("")  # empty: the daemon built with the harness
labels=("this tree")
if [[ -n "$baseline" ]]; then
  # The earlier commit's daemon, built from its own sources beside this tree
  # (kept there, so that a later run builds nothing).
  daemons+=("$("$root/bench/report/build_baseline.sh" "$root" "$baseline" "$root/$build/bench/load/baseline" \
    RelWithDebInfo 2>/dev/null | tail -n1)")
  labels+=("commit $baseline")
fi

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!daemons[@]}"; do
  args=()
  [[ -n "${daemons[$i]}" ]] && args=(--daemon "${daemons[$i]}")
  echo "=== ${labels[$i]}"
  timeout 300 "$bin/load_harness" burst "${args[@]}" || echo "(burst run failed or passed its time bound)"
  timeout 300 "$bin/load_harness" hung --reports 1000 --connections 20 "${args[@]}" ||
    echo "(hung run of 1,000 failed or passed its time bound)"
  timeout 300 "$bin/load_harness" hung --reports 10000 --connections 100 "${args[@]}" ||
    echo "(hung run of 10,000 failed or passed its time bound)"
  timeout 600 "$bin/hostile_clients" "${args[@]}" || echo "(hostile run failed or passed its time bound)"
  for attack in pinned pinned-health; do
    timeout 600 "$bin/load_harness" $attack "${args[@]}" || echo "($attack run failed or passed its time bound)"
  done
  timeout 300 "$bin/load_harness" churn "${args[@]}" || echo "(churn run failed or passed its time bound)"
  if [[ -n "$soak" ]]; then
    timeout $(( soak * 60 + 120 )) "$bin/load_harness" soak "$soak" "${args[@]}" || echo "(soak failed or passed its time bound)"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
