#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 (libFuzzer, ASan, UBSan) in build-fuzz/
# and runs each for SECONDS on its seed corpus (tests/fuzz/corpus/<target>).
# Exits non-zero when any target finds a crash, a sanitizer report, a failed
# check, a time-out or runaway memory; the input that found it is left in
# build-fuzz/findings/<target>/. Keep such an input as a regression case in
# tests/fuzz/regressions/<target>/ once it is fixed: every ctest run replays
# those and the seeds.
#
#   scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
targets=(config request log_record http_response grpc_answer)
"$root/scripts/setup.sh" packages-build.txt packages.txt fuzz-packages.txt

dir=$root/build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQNH_SANITIZE=ON -DQNH_FUZZ=ON -DQNH_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  # New inputs go to the build tree's corpus; the seeds in the repo stay as they are.
  corpus=$dir/corpus/$target
  findings=$dir/findings/$target
  mkdir -p "$corpus" "$findings"
  options=()
  [[ -f $root/tests/fuzz/$target.dict ]] && options=(-dict="$root/tests/fuzz/$target.dict")
  echo "--- fuzzing $target for ${seconds}s"
  if ! "$dir/tests/fuzz/fuzz_$target" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus/$target" \
      >"$dir/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$dir/$target.log"
  else
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$dir/$target.log" || true
  fi
done

if ((${#failed[@]})); then
  echo "findings in: ${failed[*]} (inputs in $dir/findings/)" >&2
  exit 1
fi
echo "no findings in ${targets[*]}"
