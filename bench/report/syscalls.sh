#!/usr/bin/env bash
# System calls per full report (all seven components) of one or more daemon
# binaries against the same stand-in node: strace -f -c attaches to each
# running daemon (every thread), REPORTS reports are asked for in sequence
# with qnh-report, and the calls counted are divided by REPORTS. Daemons are
# measured alternately, ROUNDS times each; the median is printed with the
# top calls of the last round. qnh-report makes a new connection for every
# report; with --kept-channel one client asks for all REPORTS on one
# channel, as a controller that keeps its channel to the node does.
#
#   bench/report/syscalls.sh [--reports N] [--rounds N] [--kept-channel] DAEMON...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build
reports=200 rounds=3 kept=false
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --reports) reports=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --kept-channel) kept=true; shift ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done
(($#)) || { echo "usage: $0 [--reports N] [--rounds N] [--kept-channel] DAEMON..." >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
client=$bin/tools/report-client/qnh-report

# shellcheck source=../../scripts/lib/checks.sh
source "$root/scripts/lib/checks.sh"
# shellcheck source=../../scripts/lib/standin.sh
source "$root/scripts/lib/standin.sh"
start_standin_node "$bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  printf 'log:\n  use_stdout: false\nserver:\n  ip: 127.0.0.1\n  port: %s\n  protocol: tcp\n' "$port"
  cat "$work/node.yaml"
} >"$work/config.yaml"

# Calls per report of one daemon in one round; leaves strace's table in $work/last-<n>.txt.
measure() {
  local daemon=$1 n=$2
  "$daemon" --config "$work/config.yaml" 2>/dev/null &
  local pid=$!
  wait_for 10 "$client" --address "127.0.0.1:$port" --check
  # Warm: the first report loads what every later one finds ready.
  "$client" --address "127.0.0.1:$port" --task-id warm --cilium agent,operator,envoy >/dev/null
  strace -f -c -o "$work/last-$n.txt" -p "$pid" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  if $kept; then
    "$bin/bench/report/report_calls" "127.0.0.1:$port" "$reports"
  else
    for i in $(seq "$reports"); do
      "$client" --address "127.0.0.1:$port" --task-id "s$i" --cilium agent,operator,envoy >/dev/null
    done
  fi
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v r="$reports" '$1 ~ /^[0-9.]+$/ && $NF != "total" { calls += $4 } END { printf "%.1f\n", calls / r }' \
    "$work/last-$n.txt"
}

declare -A figures
for round in $(seq "$rounds"); do
  n=0
  for daemon in "$@"; do
    n=$((n + 1))
    figures[$n]+="$(measure "$daemon" "$n") "
  done
done
n=0
for daemon in "$@"; do
  n=$((n + 1))
  median=$(tr ' ' '\n' <<<"${figures[$n]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$daemon: $median system calls per report (rounds: ${figures[$n]})"
  awk -v r="$reports" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "    %-16s %6.1f\n", $NF, $4 / r }' \
    "$work/last-$n.txt" | sort -k2 -n -r | head -${SYSCALLS_TOP:-8}
done
