# A stand-in node for the scripts that run the daemon against one: sourced
# after checks.sh. `start_standin_node BIN` makes the work folder `$work`,
# starts BIN/tools/standin-node/qnh-standin-node serving from it (its
# node.yaml names the components' addresses) and waits until it is ready;
# at exit every process in `pids` is stopped and the folder removed.

start_standin_node() {
  local bin=$1
  work=$(mktemp -d)
  pids=()
  trap stop_standin_node EXIT
  "$bin/tools/standin-node/qnh-standin-node" --dir "$work" >"$work/standin.out" &
  pids+=($!)
  wait_for 10 grep -q "stand-in node ready" "$work/standin.out"
}

stop_standin_node() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
