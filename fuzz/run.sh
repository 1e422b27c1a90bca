#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a bounded time on a copy of its corpus (fuzz/corpus/TARGET) and
# its regression inputs (fuzz/regressions/TARGET).
#
#   bash fuzz/run.sh [TARGET ...]     default: every target CI runs
#
# QUORVEL_FUZZ_SECONDS: seconds per target (default 40). A failing input is kept in
# build-fuzz/findings/TARGET/ and replayed once more so that its report ends the log; add it to
# fuzz/regressions/TARGET/ (and a test of the fix) once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${QUORVEL_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUORVEL_FUZZ_SECONDS:-40}
jobs=${QUORVEL_JOBS:-$(nproc)}

# What CI runs.
ci_targets=(settings_file_fuzz lenient_number_fuzz connection_string_fuzz tds_request_fuzz
            sql_batch_fuzz server_connection_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${ci_targets[@]}")

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_GUI=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/$target"
  findings="$root/$build_dir/findings/$target"
  log="$root/$build_dir/findings/$target.log"
  rm -rf "$findings"
  mkdir -p "$findings"
  work=$(mktemp -d)
  # New inputs go to the copy; the corpus in the repository changes only by a deliberate merge.
  mkdir -p "$work/corpus"
  cp -r "fuzz/corpus/$target/." "$work/corpus/"
  inputs=("$work/corpus")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  temporary=${TMPDIR:-/tmp}
  if [ "$target" = server_connection_fuzz ]; then
    # The test server logs every refused request to standard error: keep the log readable.
    options+=(-close_fd_mask=2)
    # Each input's instance saves its state with fsync; in memory that costs nothing.
    [ -d /dev/shm ] && [ -w /dev/shm ] && temporary=/dev/shm
  fi
  status=0
  TMPDIR=$temporary "$binary" "${options[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-?} inputs in $seconds s, no failure"
  else
    echo "fuzz: $target FAILED (exit status $status); log: $log" >&2
    tail -n 40 "$log" >&2
    for artifact in "$findings"/*; do
      [ -f "$artifact" ] || continue
      echo "fuzz: replaying $artifact" >&2
      "$binary" "$artifact" 2>&1 | tail -n 40 >&2 || true
    done
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
