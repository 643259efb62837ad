#!/usr/bin/env bash
# The programs of a tree cross-built for another architecture (scripts/package.sh
# --arch ARCH), run under qemu's user-mode emulation on loopback, beside the
# programs built for this machine:
#  1. the foreign stand-in node, daemon and client: Check answers SERVING, a
#     full report with every component healthy, one with a failing component
#     (exit status 4, that component NOT_SERVING with its reason), and
#     SIGTERM ending the daemon with status 0;
#  2. the native client against the foreign daemon;
#  3. the native and the foreign daemon, pointed at the same stand-in node,
#     answer the same GetHealthReport request with the same bytes, healthy
#     and failing.
#
#   tests/deploy/emulated_arch_test.sh ARCH FOREIGN_TREE NATIVE_DAEMON NATIVE_CLIENT LISTENING_PORT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arch=$1
tree=$(realpath "$2")
native_daemon=$(realpath "$3")
native_client=$(realpath "$4")
listening_port=$(realpath "$5")

daemon=$tree/src/command/quor-node-health
standin=$tree/tools/standin-node/qnh-standin-node
client=$tree/tools/report-client/qnh-report
qemu=qemu-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static

work=$(mktemp -d)
pids=()
cleanup() {
  exec 2>/dev/null  # no notice of the jobs killed here
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../scripts/lib/checks.sh
source "$(dirname "$0")/../../scripts/lib/checks.sh"

step "the foreign programs are $arch's"
command -v "$qemu" >/dev/null || fail "$qemu is not installed (scripts/packages-$arch.txt lists it)"
machine=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
for program in "$daemon" "$standin" "$client"; do
  [[ -x "$program" ]] || fail "no program $program: build the tree with scripts/package.sh --arch $arch"
  elf=$(LC_ALL=C readelf -h "$program" | sed -n 's/^ *Machine: *//p')
  [[ "${elf,,}" == "${machine,,}" ]] || fail "$program is built for '$elf', not $machine"
done
pass "daemon, stand-in node and client are $machine programs"

step "the foreign stand-in node"
mkdir "$work/node"
"$qemu" "$standin" --dir "$work/node" >"$work/standin.out" 2>&1 &
pids+=($!)
wait_for 60 grep -q "stand-in node ready" "$work/standin.out" || fail "stand-in node did not start"
control() {
  echo "$1 $2" >"$work/node/control"
  wait_for 20 grep -q "applied $1 $2" "$work/standin.out" || fail "stand-in node did not apply $1 $2"
}

# The example configuration up to its component sections, on a port of the
# system's choice, one attempt per HTTP probe; then the stand-in node's.
sed '/^containerd:/,$d' "$root/configs/quor-node-health.yaml" |
  sed 's/^  port: .*/  port: 0/; s/^  check_attempts: .*/  check_attempts: 1/; s/^  use_stdout: .*/  use_stdout: false/' \
  >"$work/config.yaml"
cat "$work/node/node.yaml" >>"$work/config.yaml"

# start NAME PROGRAM...: runs a daemon with the configuration; sets
# NAME_pid and NAME_address.
start() {
  local name=$1 pid port; shift
  "$@" --config "$work/config.yaml" >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  port=$("$listening_port" "$pid" 60000) || { cat "$work/$name.out"; fail "the $name daemon did not listen"; }
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_address" %s "127.0.0.1:$port"
}
start foreign "$qemu" "$daemon"
start native "$native_daemon"
# Emulation is slow to start a program and to connect: time enough for it.
foreign_client() { "$qemu" "$client" --connect-timeout 30s "$@"; }

step "the foreign client against the foreign daemon"
foreign_client --address "$foreign_address" --check --rpc-timeout 30s >"$work/check.out" ||
  fail "Check: status $? $(cat "$work/check.out")"
grep -q '"status": "SERVING"' "$work/check.out" || fail "Check printed $(cat "$work/check.out")"
pass "Check answers SERVING"
foreign_client --address "$foreign_address" --task-id emulated --cilium agent,operator,envoy \
  --output table >"$work/healthy.out" || fail "the full report is not healthy: $(cat "$work/healthy.out")"
[[ $(grep -c ' SERVING$' "$work/healthy.out") -eq 7 ]] || fail "not seven SERVING components: $(cat "$work/healthy.out")"
pass "a full report: seven components SERVING"

# The raw answer of each daemon to the same request, gRPC frame and all.
protoc=(protoc -I "$root/proto" "$root/proto/pkg/quornodehealth/quor_node_health.proto")
{
  printf '\x00\x00\x00\x00'
  "${protoc[@]}" --encode=quornodehealth.GetReportTask <<<'task_id: "bytes" need_check_cilium { agent: true operator: true envoy: true }' >"$work/task.pb"
  printf "\\x$(printf %02x "$(stat -c %s "$work/task.pb")")"
  cat "$work/task.pb"
} >"$work/task.bin"
answer() {
  curl -sS --max-time 60 --http2-prior-knowledge -H 'content-type: application/grpc' -H 'te: trailers' \
    --data-binary @"$work/task.bin" -o "$2" "http://$1/quornodehealth.QuorNodeHealth/GetHealthReport"
}
same_bytes() {
  answer "$native_address" "$work/native.$1"
  answer "$foreign_address" "$work/foreign.$1"
  [[ -s "$work/native.$1" ]] || fail "no answer from the native daemon"
  cmp -s "$work/native.$1" "$work/foreign.$1" || {
    for side in native foreign; do
      echo "$side:"; tail -c +6 "$work/$side.$1" | "${protoc[@]}" --decode=quornodehealth.GetReportResponse
    done
    fail "the two daemons' answers differ ($1)"
  }
  pass "native and $arch daemons answer with the same $(stat -c %s "$work/native.$1") bytes ($1)"
}
step "the same bytes from both architectures"
same_bytes healthy

step "a failing component"
control kubelet failing
status=0
foreign_client --address "$foreign_address" --task-id failing --output table >"$work/failing.out" || status=$?
[[ $status -eq 4 ]] || fail "a report with a failing kubelet ended with status $status, not 4"
grep -qE '^kubelet +NOT_SERVING +http_status$' "$work/failing.out" ||
  fail "the kubelet is not NOT_SERVING for its status: $(cat "$work/failing.out")"
[[ $(grep -c ' SERVING$' "$work/failing.out") -eq 3 ]] || fail "the other components: $(cat "$work/failing.out")"
pass "a report with a failing kubelet: status 4, the kubelet NOT_SERVING (http_status), the rest SERVING"
same_bytes failing
control kubelet healthy

step "the native client against the $arch daemon"
"$native_client" --address "$foreign_address" --check --connect-timeout 30s --rpc-timeout 30s >/dev/null || fail "Check: status $?"
"$native_client" --address "$foreign_address" --task-id native --cilium agent,operator,envoy >/dev/null ||
  fail "the full report: status $?"
pass "Check and a full report from the native client"

step "SIGTERM"
kill -TERM "$foreign_pid"
status=0
wait "$foreign_pid" || status=$?
[[ $status -eq 0 ]] || { cat "$work/foreign.out"; fail "the $arch daemon ended with status $status on SIGTERM"; }
pass "the $arch daemon ends with status 0 on SIGTERM"

echo "emulated $arch: $checks passed, 0 failed"
