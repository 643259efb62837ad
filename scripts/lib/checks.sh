# What the project's shell scripts share, sourced by them: the steps and
# verdicts of a check, and waiting for a condition.

checks=0
# A step of a check; a passed check (counted in $checks); a failure, which
# ends the script.
step() { echo "--- $*"; }
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# Retries a command, quietly, for up to $1 seconds; false, with a line on
# standard error, when it never succeeds.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  return 1
}
