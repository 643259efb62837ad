#!/usr/bin/env bash
# Check throughput of the built program: starts it on a loopback port, makes
# a bounded number of grpc.health.v1.Health/Check calls with h2load (10
# connections x 10 streams, one client thread) and prints the calls per
# second and the program's resident memory and thread count, idle and after
# the load.
#
#   bench/server/bench-check.sh [build-dir] [requests]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
requests=${2:-500000}
program="$root/$build/src/command/quor-node-health"
listening_port="$root/$build/tests/support/qnh-listening-port"
client="$root/$build/tools/report-client/qnh-report"
[[ -x "$program" && -x "$listening_port" && -x "$client" ]] ||
  { "$root/scripts/setup.sh"; "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNH_BUILD_TESTS=ON; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/config.yaml" <<YAML
log:
  use_stdout: false
server:
  ip: 127.0.0.1
  port: 0
  protocol: tcp
YAML
# The gRPC request body: a 5-byte frame header (not compressed, length 0)
# and the encoded HealthCheckRequest with an empty service name (no bytes).
printf '\x00\x00\x00\x00\x00' > "$work/check.bin"

"$program" --config "$work/config.yaml" 2>/dev/null &
pid=$!
port=$("$listening_port" "$pid" 5000) || { echo "the program did not start listening" >&2; exit 1; }
url="http://127.0.0.1:$port/grpc.health.v1.Health/Check"

# The answer must be SERVING before its rate means anything.
"$client" --address "127.0.0.1:$port" --check >/dev/null ||
  { echo "the program does not answer Check with SERVING" >&2; exit 1; }

# Resident memory, split into the program's own (anonymous) pages and the
# pages of the shared libraries it maps (file-backed, shared with any other
# process that uses them).
usage() {
  awk -v when="$1" '/^VmRSS/ {rss=$2} /^RssAnon/ {anon=$2} /^RssFile/ {file=$2} /^Threads/ {th=$2}
    END {printf "%-12s RSS %5.1f MB (anonymous %4.1f MB, files %4.1f MB)  threads %d\n",
         when, rss/1024, anon/1024, file/1024, th}' "/proc/$pid/status"
}
usage "idle:"
h2load -n "$requests" -c 10 -m 10 -t 1 -d "$work/check.bin" \
  -H 'content-type: application/grpc' -H 'te: trailers' "$url" > "$work/h2load.txt"
grep -E "^finished in|^requests:|^status codes:" "$work/h2load.txt"
awk '/^finished in/ {gsub(",", ""); printf "Check calls/s: %d\n", $4}' "$work/h2load.txt"
usage "after load:"

kill -TERM "$pid"
wait "$pid"
pid=
