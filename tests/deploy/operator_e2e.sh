#!/usr/bin/env bash
# The package and the image as an operator meets them, offline but for
# Debian's package mirror:
#  1. a disposable Debian 12 root filesystem (mmdebstrap) with the package's
#     dependencies boots systemd in a container (podman --systemd=always);
#  2. `dpkg -i` installs the package there: the unit is enabled and active,
#     `systemd-analyze verify` is clean and the exposure score is at most 2.0;
#  3. the installed configuration is pointed at the stand-in node (running in
#     the container's network namespace) with a log file: once `systemctl
#     restart` returns, `qnh-report --check` answers SERVING at once (the unit
#     is Type=notify), a full report is healthy, records reach the journal and
#     the file; with `protocol: tcpx` `systemctl restart` fails and `systemctl
#     status` shows the refusal (the daemon's last status line); a report waits 37 s for a hung kubelet
#     without the watchdog (30 s) restarting the daemon, while `systemctl kill
#     -s HUP` leaves the same main PID serving and logrotate, forced with the
#     shipped snippet, leaves a new log file receiving records; `journalctl -p
#     warning` shows the failed probe's warn record and no info record; `kill
#     -STOP` of the main process gets it restarted by the watchdog within
#     WatchdogSec plus 15 s (NRestarts 1); `systemctl stop` ends with
#     success; the drop-in of docs/install.md runs it as a dedicated user in containerd's
#     socket group;
#  4. `dpkg -r` stops the unit, `dpkg -P` leaves no enable symlink, no state
#     of deb-systemd-helper, no configuration and no logs behind;
#  5. an upgrade: the earlier package (the one .deb in BASELINE_TREE)
#     installed and its configuration edited, this package installed over
#     it with no terminal: no conffile prompt, the edits kept, the unit
#     restarted after a report in flight was answered; then mutual TLS turned on as docs/install.md's
#     Examples say: the allowed client gets its report, a client without a
#     certificate or with another identity is refused, the plaintext health
#     port answers;
#  6. the image runs against the same stand-in node as uid 0 with every
#     capability dropped and a read-only root, reports a healthy node, and
#     stops on SIGTERM well within the grace period with status 0.
#
#   tests/deploy/operator_e2e.sh DEB IMAGE_ARCHIVE STANDIN_NODE CLIENT BASELINE_TREE
#
# Needs root, podman, mmdebstrap, nsenter and openssl; exits 77 (skipped)
# without them.
# QNH_E2E_ROOTFS_CACHE=FILE.tar keeps the root filesystem between runs.
# With pipefail, `grep -q` after a command that writes more (journalctl)
# can fail the pipe by ending it early: such greps read all instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
deb=$(realpath "$1")
image_archive=$(realpath "$2")
standin=$(realpath "$3")
client=$(realpath "$4")
baseline_deb=$(realpath "$5"/*.deb)

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "the operator end-to-end test runs as root (podman --rootfs, mmdebstrap)"
for tool in podman mmdebstrap nsenter openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/packages.txt lists it)"
done

work=$(mktemp -d /var/tmp/qnh-e2e.XXXXXX)
export CONTAINERS_CONF=$root/deploy/container/containers.conf
podman=(podman --storage-driver=vfs --root "$work/storage" --runroot "$work/run" --cgroup-manager=cgroupfs)
system=qnh-e2e-system-$$
imagectr=qnh-e2e-image-$$
standin_pid=
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null || true
  "${podman[@]}" rm -f -t 0 "$imagectr" "$system" >/dev/null 2>&1 || true
  "${podman[@]}" rmi -a -f >/dev/null 2>&1 || true
  # podman can leave a container's /dev/shm mounted in its storage.
  findmnt -rn -o TARGET | grep "^$work/" | sort -r | xargs -r umount 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../scripts/lib/checks.sh
source "$(dirname "$0")/../../scripts/lib/checks.sh"
in_system() { "${podman[@]}" exec "$system" "$@"; }

step "root filesystem: Debian 12 with systemd and the package's dependencies"
rootfs=$work/rootfs
# The earlier package's too, for the upgrade (it may need what this one no
# longer does, as an operator's node then has).
depends=$({ dpkg-deb -f "$deb" Depends; dpkg-deb -f "$baseline_deb" Depends; } | tr ',' '\n' |
  sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd, -)
if [[ -n "${QNH_E2E_ROOTFS_CACHE:-}" && -f "$QNH_E2E_ROOTFS_CACHE" ]]; then
  mkdir "$rootfs" && tar -C "$rootfs" -xf "$QNH_E2E_ROOTFS_CACHE"
else
  sources=/etc/apt/sources.list.d/debian.sources
  [[ -f "$sources" ]] || sources=/etc/apt/sources.list
  [[ -f "$sources" ]] || sources=http://deb.debian.org/debian
  # man-db lets systemd-analyze verify check the unit's Documentation=; its
  # index (slow to build, unused here) stays off.
  mmdebstrap --quiet --variant=minbase --include="systemd-sysv,man-db,logrotate,$depends" \
    --essential-hook='echo "man-db man-db/auto-update boolean false" | chroot "$1" debconf-set-selections' \
    bookworm "$rootfs" "$sources" </dev/null
  if [[ -n "${QNH_E2E_ROOTFS_CACHE:-}" ]]; then tar -C "$rootfs" -cf "$QNH_E2E_ROOTFS_CACHE" .; fi
fi
[[ -x "$rootfs/usr/sbin/logrotate" ]] || fail "no logrotate in the root filesystem (an old QNH_E2E_ROOTFS_CACHE?)"

step "boot systemd in a container"
# The stand-in node's files go where the unit can see them (its /tmp is private).
mkdir -p "$work/pkg/baseline" "$work/node"
cp "$deb" "$work/pkg/"
cp "$baseline_deb" "$work/pkg/baseline/"
"${podman[@]}" run -d --name "$system" --network=none --systemd=always \
  -v "$work/pkg:/pkg:ro" -v "$work/node:/srv/standin" --rootfs "$rootfs" /sbin/init >/dev/null
booted() { [[ "$(in_system systemctl is-system-running 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
wait_for 60 booted || fail "systemd did not finish booting: $(in_system systemctl is-system-running)"
pass "systemd is up in the container"
netns_pid=$("${podman[@]}" inspect -f '{{.State.Pid}}' "$system")

# The stand-in node runs in the container's network namespace, so that its
# ports and the daemon's are private to this test.
nsenter -t "$netns_pid" -n "$standin" --dir "$work/node" >"$work/standin.out" 2>&1 &
standin_pid=$!
wait_for 20 grep -q "stand-in node ready" "$work/standin.out" || fail "stand-in node did not start"

step "dpkg -i"
in_system dpkg -i "/pkg/$(basename "$deb")" >"$work/dpkg-install.out" 2>&1 || {
  cat "$work/dpkg-install.out"; fail "dpkg -i"
}
unit=quor-node-health.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
in_system test -L "$wants" || fail "no enable symlink $wants after installation"
pass "installed and enabled"
# dpkg's start returned once the daemon said it was ready.
in_system systemctl is-active --quiet "$unit" || fail "the unit is not active after installation"
pass "the unit is active after installation"
in_system systemd-analyze verify "/lib/systemd/system/$unit" >"$work/verify.out" 2>&1 || {
  cat "$work/verify.out"; fail "systemd-analyze verify"
}
[[ ! -s "$work/verify.out" ]] || { cat "$work/verify.out"; fail "systemd-analyze verify printed warnings"; }
pass "systemd-analyze verify is clean"
exposure=$(in_system systemd-analyze security "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure level '$exposure' above 2.0"
pass "exposure level $exposure"

step "point the installed configuration at the stand-in node, with a log file"
config=/etc/quor-node-health/quor-node-health.yaml
port=63203
{
  in_system cat "$config" | sed '/^containerd:/,$d' |
    sed 's|^  file: .*|  file: /var/log/quor-node-health/quor-node-health.log|'
  sed "s|$work/node/|/srv/standin/|" "$work/node/node.yaml"
} >"$work/config.yaml"
"${podman[@]}" cp "$work/config.yaml" "$system:$config"
in_system systemctl restart "$unit"
address=127.0.0.1:$port
# Ready means serving: no waiting.
check_out=$(in_system qnh-report --address "$address" --check) || fail "no SERVING answer once systemctl restart returned"
[[ "$check_out" == *'"status": "SERVING"'* ]] || fail "qnh-report --check printed: $check_out"
pass "qnh-report --check answers SERVING as soon as systemctl restart returns"
status_text=$(in_system systemctl show -p StatusText --value "$unit")
[[ "$status_text" == "serving plaintext on port $port" ]] || fail "the unit's status is '$status_text'"
pass "the unit's status: $status_text"
in_system qnh-report --address "$address" --task-id e2e --cilium agent,operator,envoy --output table \
  >"$work/report.out" 2>&1 || { cat "$work/report.out"; fail "the full report is not healthy"; }
cat "$work/report.out"
[[ $(grep -c ' SERVING$' "$work/report.out") -eq 7 ]] || fail "the report does not show seven SERVING components"
pass "a full report is healthy"
in_system journalctl -u "$unit" --no-pager -o cat | grep '"msg":"get node health report","task_id":"e2e"' >/dev/null ||
  fail "the report's record is not in the journal"
pass "records reach the journal"
in_system grep -q '"task_id":"e2e"' /var/log/quor-node-health/quor-node-health.log ||
  fail "the report's record is not in the log file"
mode=$(in_system stat -c %a /var/log/quor-node-health/quor-node-health.log)
[[ "$mode" == 600 ]] || fail "log file mode $mode, expected 600"
pass "records reach the log file in the unit's logs directory (mode 600)"

step "a broken configuration: systemctl restart fails and says why"
sed 's/^  protocol: tcp$/  protocol: tcpx/' "$work/config.yaml" >"$work/config-broken.yaml"
grep -q '^  protocol: tcpx$' "$work/config-broken.yaml" || fail "no protocol line to break"
"${podman[@]}" cp "$work/config-broken.yaml" "$system:$config"
in_system systemctl restart "$unit" >"$work/restart-broken.out" 2>&1 && fail "systemctl restart succeeded with protocol: tcpx"
in_system systemctl status --no-pager --full --lines=20 "$unit" >"$work/status-broken.out" 2>&1 || true
# While the unit waits to restart, systemctl status shows the daemon's last
# status line, not the run's records: the fatal record's text is that line.
refusal="error starting quor-node-health app: error starting GRPC-server: failed to listen: listen tcpx: unknown network tcpx"
grep -qF "Status: \"$refusal\"" "$work/status-broken.out" ||
  { cat "$work/status-broken.out"; fail "systemctl status does not show the refusal"; }
in_system journalctl -u "$unit" --no-pager -o cat |
  grep -F '"msg":"error starting quor-node-health app","error":"error starting GRPC-server: failed to listen: listen tcpx: unknown network tcpx"}' >/dev/null ||
  fail "the fatal record is not in the journal"
pass "systemctl restart exits non-zero, systemctl status shows the refusal, the journal the fatal record"
"${podman[@]}" cp "$work/config.yaml" "$system:$config"
in_system systemctl restart "$unit" || fail "systemctl restart with the configuration restored"
in_system qnh-report --address "$address" --check >/dev/null || fail "no SERVING answer with the configuration restored"
pass "the restored configuration starts at once"

step "a report waits for a hung kubelet; SIGHUP and logrotate meanwhile"
# Five attempts of the kubelet's probe (5 x 5 s, 4 pauses of 3 s): a round
# of 37 s, longer than WatchdogSec (30 s) and well within the bound the
# daemon derives from the same settings (119 s + 10 s). Pings go on.
sed 's/^  check_attempts: 3$/  check_attempts: 5/' "$work/config.yaml" >"$work/config-attempts.yaml"
grep -q '^  check_attempts: 5$' "$work/config-attempts.yaml" || fail "no check_attempts line to change"
"${podman[@]}" cp "$work/config-attempts.yaml" "$system:$config"
in_system systemctl restart "$unit"
main_pid() { in_system systemctl show -p MainPID --value "$unit"; }
restarts() { in_system systemctl show -p NRestarts --value "$unit"; }
serving_pid=$(main_pid)
restarts_before=$(restarts)
echo "kubelet hanging" >"$work/node/control"
wait_for 5 grep -q "applied kubelet hanging" "$work/standin.out" || fail "the stand-in node did not hang the kubelet"
hung_started=$(date +%s)
in_system qnh-report --address "$address" --task-id hung >/dev/null 2>&1 &
hung=$!
hung_report_started() { in_system journalctl -u "$unit" --no-pager -o cat | grep '"task_id":"hung"' >/dev/null; }
wait_for 20 hung_report_started || fail "the report for the hung kubelet did not start"
log=/var/log/quor-node-health/quor-node-health.log
in_system systemctl kill -s HUP --kill-whom=main "$unit"
reopened() { [[ $(in_system grep -c '"msg":"log file reopened"' "$log") -ge "$1" ]]; }
wait_for 10 reopened 1 || fail "no \"log file reopened\" record after SIGHUP"
[[ "$(main_pid)" == "$serving_pid" ]] || fail "SIGHUP changed the main PID"
in_system qnh-report --address "$address" --check >/dev/null || fail "no SERVING answer after SIGHUP"
pass "systemctl kill -s HUP: the same main PID serves, the log file reopened"
old_mode=$(in_system stat -c '%a %U' "$log")
in_system logrotate --force /etc/logrotate.d/quor-node-health || fail "logrotate with the shipped snippet"
wait_for 10 reopened 1 || fail "the new log file has no \"log file reopened\" record"
in_system grep -q '"msg":"log file reopened"' "$log.1" || fail "the rotated file lost the records before it"
[[ "$(in_system stat -c '%a %U' "$log")" == "$old_mode" ]] || fail "the new log file is not '$old_mode'"
[[ "$(main_pid)" == "$serving_pid" ]] || fail "the rotation changed the main PID"
pass "logrotate moved the file, made a new one ($old_mode), and the daemon writes there"
hung_status=0
wait "$hung" || hung_status=$?
hung_took=$(($(date +%s) - hung_started))
[[ "$hung_status" == 4 ]] || fail "the report for the hung kubelet ended with status $hung_status, not 4"
((hung_took > 30)) || fail "the report for the hung kubelet took only ${hung_took}s"
[[ "$(main_pid)" == "$serving_pid" && "$(restarts)" == "$restarts_before" ]] ||
  fail "the watchdog restarted the daemon during a legitimate ${hung_took}s report"
in_system grep '"task_id":"hung"' "$log" | grep '"level":"warn"' >/dev/null ||
  fail "the failed probe's warn record is not in the new log file"
pass "a ${hung_took}s report for a hung kubelet answered unhealthy (4), no restart (NRestarts $restarts_before)"
echo "kubelet healthy" >"$work/node/control"
in_system journalctl -u "$unit" -p warning --no-pager -o cat | grep '^{' >"$work/journal-warning.out" || true
grep '"task_id":"hung"' "$work/journal-warning.out" | grep '"level":"warn","ts":.*healthcheck failed' >/dev/null ||
  { cat "$work/journal-warning.out"; fail "journalctl -p warning does not show the failed probe's warn record"; }
grep -Eq '"level":"(info|debug)"' "$work/journal-warning.out" &&
  { cat "$work/journal-warning.out"; fail "journalctl -p warning shows info or debug records"; }
in_system journalctl -u "$unit" --no-pager -o cat | grep '"level":"info"' >/dev/null || fail "no info record in the journal at all"
pass "journalctl -p warning shows the warn record and no info record"

step "a stopped daemon: the watchdog restarts it"
watchdog=$(in_system systemctl show -p WatchdogUSec --value "$unit")
[[ "$watchdog" == 30s ]] || fail "WatchdogUSec is '$watchdog'"
[[ "$(in_system systemctl show -p LimitCORE --value "$unit")" == 0 ]] || fail "LimitCORE is not 0"
stopped_pid=$(main_pid)
stopped_at=$(date +%s)
in_system sh -c 'kill -STOP "$1"' kill "$stopped_pid"  # the shell's kill: minbase has no procps
# WatchdogSec, then RestartSec (5 s) and the start: 15 s of slack for both.
restarted() {
  [[ "$(restarts)" == $((restarts_before + 1)) && "$(main_pid)" != "$stopped_pid" ]] &&
    in_system qnh-report --address "$address" --check
}
wait_for 45 restarted || fail "no restart within WatchdogSec (30 s) and 15 s after kill -STOP"
restart_took=$(($(date +%s) - stopped_at))
in_system journalctl -u "$unit" --no-pager | grep 'Watchdog timeout' >/dev/null || fail "the restart was not the watchdog's"
pass "kill -STOP: the watchdog restarted the daemon after ${restart_took}s (NRestarts $(restarts))"

step "systemctl stop"
in_system systemctl stop "$unit" || fail "systemctl stop failed"
result=$(in_system systemctl show -p Result --value "$unit")
status=$(in_system systemctl show -p ExecMainStatus --value "$unit")
[[ "$result" == success && "$status" == 0 ]] || fail "stop ended with Result=$result, status $status"
pass "systemctl stop ends with success (status 0)"

step "as a dedicated user in containerd's group, with the drop-in of docs/install.md"
# containerd with [grpc] gid set: its socket belongs to that group.
chown root:1500 "$work/node/containerd.sock"
chmod 0660 "$work/node/containerd.sock"
in_system groupadd --gid 1500 containerd
in_system useradd --system --user-group --no-create-home quor-node-health
in_system mkdir -p /etc/systemd/system/$unit.d
printf '[Service]\nUser=quor-node-health\nGroup=quor-node-health\nSupplementaryGroups=containerd\nPrivateUsers=no\n' \
  >"$work/user.conf"
"${podman[@]}" cp "$work/user.conf" "$system:/etc/systemd/system/$unit.d/user.conf"
in_system systemctl daemon-reload
in_system systemctl restart "$unit"
in_system qnh-report --address "$address" --check >/dev/null || fail "no SERVING answer as a dedicated user"
in_system qnh-report --address "$address" --task-id user >/dev/null || fail "the report as a dedicated user is not healthy"
[[ "$(in_system stat -c %U /var/log/quor-node-health/quor-node-health.log)" == quor-node-health ]] ||
  fail "the log file does not belong to the dedicated user"
in_system systemctl stop "$unit"
in_system rm -r /etc/systemd/system/$unit.d
in_system systemctl daemon-reload
pass "runs as a dedicated user with containerd's group"

step "dpkg -r, then dpkg -P"
in_system systemctl start "$unit"
in_system qnh-report --address "$address" --check >/dev/null || fail "the unit does not serve as root again"
in_system dpkg -r quor-node-health >/dev/null
in_system systemctl is-active --quiet "$unit" && fail "the unit still runs after dpkg -r"
in_system test -f "$config" || fail "dpkg -r removed the configuration"
pass "dpkg -r stops the unit and keeps the configuration"
in_system dpkg -P quor-node-health >/dev/null
for path in "$wants" /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/$unit /etc/quor-node-health \
  /var/log/quor-node-health; do
  in_system test -e "$path" -o -L "$path" && fail "dpkg -P left $path behind"
done
pass "dpkg -P leaves no enable symlink, unit state, configuration or logs behind"

step "upgrade from the earlier package, its configuration edited by the operator"
in_system dpkg -i "/pkg/baseline/$(basename "$baseline_deb")" >"$work/dpkg-baseline.out" 2>&1 || {
  cat "$work/dpkg-baseline.out"; fail "dpkg -i of the earlier package"
}
"${podman[@]}" cp "$work/config.yaml" "$system:$config"
in_system systemctl restart "$unit"
wait_for 20 in_system qnh-report --address "$address" --check || fail "the earlier package's daemon does not serve"
edited=$(in_system sha256sum "$config")
started_as=$(in_system systemctl show -p InvocationID --value "$unit")
# A report in flight while the package is replaced: the kubelet hangs, so
# the round lasts its HTTP time-out, and the restart must let it end.
echo "kubelet hanging" >"$work/node/control"
wait_for 5 grep -q "applied kubelet hanging" "$work/standin.out" || fail "the stand-in node did not hang the kubelet"
in_system qnh-report --address "$address" --task-id in-flight >/dev/null 2>&1 &
in_flight=$!
# The round's first record comes before its probes.
report_started() { in_system journalctl -u "$unit" --no-pager -o cat | grep '"task_id":"in-flight"' >/dev/null; }
wait_for 20 report_started || fail "the report to keep in flight did not start"
in_system env DEBIAN_FRONTEND=noninteractive dpkg -i "/pkg/$(basename "$deb")" </dev/null \
  >"$work/dpkg-upgrade.out" 2>&1 || { cat "$work/dpkg-upgrade.out"; fail "dpkg -i over the earlier package"; }
grep -qi "configuration file" "$work/dpkg-upgrade.out" && { cat "$work/dpkg-upgrade.out"; fail "dpkg asked about the conffile"; }
[[ "$(in_system sha256sum "$config")" == "$edited" ]] || fail "the upgrade changed the edited configuration"
leftovers=$(in_system find /etc/quor-node-health -name '*.dpkg-*')
[[ -z "$leftovers" ]] || fail "the upgrade left $leftovers"
pass "upgraded with no prompt (stdin closed), the edited configuration kept as it was"
in_flight_status=0
wait "$in_flight" || in_flight_status=$?
[[ "$in_flight_status" == 4 ]] || fail "the report in flight ended with status $in_flight_status, not answered unhealthy (4)"
pass "the report in flight during the upgrade was answered"
echo "kubelet healthy" >"$work/node/control"
in_system qnh-report --address "$address" --check >/dev/null || fail "no SERVING answer after the upgrade"
[[ "$(in_system systemctl show -p InvocationID --value "$unit")" != "$started_as" ]] ||
  fail "the upgrade did not restart the unit"
in_system qnh-report --help | grep -q -- --tls-client-cert || fail "the upgrade did not install this package's client"
old_version=$(dpkg-deb -f "$baseline_deb" Version) new_version=$(dpkg-deb -f "$deb" Version)
dpkg --compare-versions "$new_version" gt "$old_version" || fail "$new_version does not upgrade $old_version"
[[ "$(in_system dpkg-query -W -f='${Version}' quor-node-health)" == "$new_version" ]] ||
  fail "the installed version is not $new_version"
in_system qnh-report --address "$address" --task-id upgraded >/dev/null || fail "the report after the upgrade is not healthy"
pass "the unit restarted with this package and reports a healthy node"

step "metrics and mutual TLS, turned on through drop-ins as docs/install.md's Examples say"
# A CA, the node's certificate, the controller's (allowed) and another
# client's, both vouched for by the CA.
tls=$work/tls
mkdir -p "$tls"
openssl_quiet() { openssl "$@" >/dev/null 2>&1; }
openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=e2e-ca \
  -keyout "$tls/ca.key" -out "$tls/ca.crt"
leaf() {
  openssl_quiet req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$tls/$1.key" -out "$tls/$1.csr"
  openssl_quiet x509 -req -in "$tls/$1.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=%s\n' "$2") -out "$tls/$1.crt"
}
leaf node "DNS:localhost,IP:127.0.0.1"
leaf controller "DNS:controller.example"
leaf intruder "DNS:intruder.example"
in_system mkdir -p -m 0700 /etc/quor-node-health/tls
"${podman[@]}" cp "$tls/ca.crt" "$system:/etc/quor-node-health/tls/ca.crt"
"${podman[@]}" cp "$tls/node.crt" "$system:/etc/quor-node-health/tls/tls.crt"
"${podman[@]}" cp "$tls/node.key" "$system:/etc/quor-node-health/tls/tls.key"
in_system chmod 0600 /etc/quor-node-health/tls/tls.key
for who in controller intruder; do cp "$tls/$who.crt" "$tls/$who.key" "$work/pkg/"; done
# The operator copies the shipped examples into the drop-in folder and
# names the allowed client in a drop-in of their own; the conffile stays
# as the package shipped it.
examples=/usr/share/doc/quor-node-health/examples
conf_d=/etc/quor-node-health/conf.d
in_system cp "$examples/metrics.yaml" "$conf_d/50-metrics.yaml"
in_system cp "$examples/mutual-tls.yaml" "$conf_d/60-tls.yaml"
printf 'server:\n  tls:\n    allowed_clients: [controller.example]\n' >"$work/90-local.yaml"
"${podman[@]}" cp "$work/90-local.yaml" "$system:$conf_d/90-local.yaml"
in_system quor-node-health --check-config --config "$config" --config-dir "$conf_d" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out"; fail "--check-config refuses the drop-ins"; }
pass "--check-config accepts the configuration with the example drop-ins"
in_system systemctl restart "$unit"
in_system qnh-report --address 127.0.0.1:63204 --check >/dev/null || fail "the health port does not answer SERVING"
in_system journalctl -u "$unit" --no-pager -o cat |
  grep 'GRPC-server speaks mutual TLS (1 allowed clients) on port 63203, grpc.health.v1 only on port 63204' >/dev/null ||
  fail "no record of mutual TLS on the report port"
pass "the daemon speaks mutual TLS on the report port, plaintext health on 63204"
in_system bash -c 'exec 3<>/dev/tcp/127.0.0.1/63205 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
  >"$work/metrics.out" 2>&1 || fail "no answer from the metrics endpoint"
grep -q '^quor_node_health_build_info' "$work/metrics.out" || { head "$work/metrics.out"; fail "no metrics page on 63205"; }
pass "the metrics drop-in serves the page on 127.0.0.1:63205 beside mutual TLS"
as_client() {
  local who=$1; shift
  in_system qnh-report --address "$address" --tls --tls-ca-cert /etc/quor-node-health/tls/ca.crt \
    --tls-server-name localhost ${who:+--tls-client-cert "/pkg/$who.crt" --tls-client-key "/pkg/$who.key"} "$@"
}
as_client controller --task-id tls --cilium agent,operator,envoy >"$work/tls-report.out" 2>&1 ||
  { cat "$work/tls-report.out"; fail "the controller's report over mutual TLS is not healthy"; }
pass "the controller's client gets a healthy report over mutual TLS"
refused() {
  local want=$1; shift
  local got=0
  "$@" >"$work/refused.out" 2>&1 || got=$?
  [[ "$got" == "$want" ]] || { cat "$work/refused.out"; fail "$* exited $got, not $want"; }
}
refused 2 as_client "" --task-id no-certificate
refused 3 as_client intruder --task-id intruder
refused 2 in_system qnh-report --address "$address" --task-id plaintext
pass "no certificate and plaintext: no connection (2); another identity: PERMISSION_DENIED (3)"
in_system journalctl -u "$unit" --no-pager -o cat | grep '"client identity not allowed"' | grep intruder.example >/dev/null ||
  fail "no warn record names the refused identity"
pass "the refused identity is named in the journal"
# The image's daemon takes the same ports in this network namespace.
in_system dpkg -P quor-node-health >/dev/null

step "the image against the same stand-in node"
"${podman[@]}" load -q -i "$image_archive" >/dev/null
image=$("${podman[@]}" images --format '{{.Repository}}:{{.Tag}}' | grep quor-node-health | head -n 1)
size=$("${podman[@]}" image inspect -f '{{.Size}}' "$image")
echo "image $image: $((size / 1000 / 1000)) MB"
mkdir -p "$work/image-config"
sed "s|^  file: .*|  file: \"\"|; s|/srv/standin/|$work/node/|" "$work/config.yaml" \
  >"$work/image-config/quor-node-health.yaml"
"${podman[@]}" run -d --name "$imagectr" --network="container:$system" --user 0:0 --cap-drop=all \
  --read-only --security-opt=no-new-privileges \
  -v "$work/image-config:/etc/quor-node-health:ro" -v "$work/node:$work/node" "$image" >/dev/null
in_net() { nsenter -t "$netns_pid" -n "$@"; }
wait_for 20 in_net "$client" --address "$address" --check || fail "the image's daemon does not answer SERVING"
pass "the image's daemon answers SERVING"
daemon_pid=$("${podman[@]}" inspect -f '{{.State.Pid}}' "$imagectr")
caps=$(awk '/^Cap(Eff|Prm|Bnd|Amb)/ { printf "%s", $2 }' "/proc/$daemon_pid/status")
[[ "$caps" =~ ^0+$ ]] || fail "the image's daemon holds capabilities: $caps"
[[ "$(awk '/^Uid/ { print $2 }' "/proc/$daemon_pid/status")" == 0 ]] || fail "the image's daemon is not uid 0"
[[ "$("${podman[@]}" inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$imagectr")" == true ]] ||
  fail "the image's root filesystem is writable"
pass "uid 0, no capability, read-only root"
for i in $(seq 20); do
  in_net "$client" --address "$address" --task-id "image-$i" --cilium agent,operator,envoy >/dev/null ||
    fail "report $i from the image's daemon is not healthy"
done
pass "20 full reports from the image's daemon are healthy"
awk '/^VmRSS|^VmHWM|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "" }' "/proc/$daemon_pid/status"
"${podman[@]}" cp "$imagectr:/var/lib/dpkg/status" "$work/image-status"
for package in quor-node-health libc6 libssl3; do
  grep -q "^Package: $package$" "$work/image-status" || fail "no dpkg status entry for $package in the image"
done
pass "the image's dpkg status lists $(grep -c '^Package:' "$work/image-status") packages"
started=$(date +%s.%N)
"${podman[@]}" stop -t 40 "$imagectr" >/dev/null
took=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
exit_code=$("${podman[@]}" inspect -f '{{.State.ExitCode}}' "$imagectr")
[[ "$exit_code" == 0 ]] || fail "the image's daemon ended with status $exit_code on SIGTERM"
awk -v t="$took" 'BEGIN { exit !(t < 40) }' || fail "the image took ${took}s to stop"
pass "SIGTERM stops the image's daemon in ${took}s with status 0"

echo "operator end-to-end: $checks passed, 0 failed"
