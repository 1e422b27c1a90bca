#!/usr/bin/env bash
# Sets up, builds and runs every test, in four stages:
#   normal  the build in build/ and the whole suite (unit, integration, window, test server,
#           Xvfb, and the replay of every fuzz target's corpus and regression inputs)
#   asan    the same under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#   tsan    the test server and the tests that show no window under ThreadSanitizer, in
#           build-tsan/ (Qt and glib are not built for it, so window tests would report noise)
#   fuzz    every fuzz target for a bounded time, built with clang in build-fuzz/ (fuzz/run.sh)
# A finding of a sanitizer ends the program that made it, so it fails its test.
#
# QUORVEL_TEST_STAGES picks stages, e.g. QUORVEL_TEST_STAGES=normal for a quick local run; CI
# runs all four. QUORVEL_JOBS sets the build and test parallelism (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
stages=${QUORVEL_TEST_STAGES:-normal asan tsan fuzz}
jobs=${QUORVEL_JOBS:-$(nproc)}
export QUORVEL_JOBS=$jobs

build_and_test() {
  local build_dir=$1
  shift
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$build_dir" -j "$jobs"
  (cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

sanitizer_options="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
summary=()
for stage in $stages; do
  started=$SECONDS
  case "$stage" in
    normal)
      build_and_test "${QUORVEL_BUILD_DIR:-build}"
      ;;
    asan)
      ASAN_OPTIONS="detect_leaks=1:$sanitizer_options" UBSAN_OPTIONS="$sanitizer_options" \
        LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
        build_and_test build-asan -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_BUILD_BENCH=OFF
      ;;
    tsan)
      TSAN_OPTIONS="$sanitizer_options:second_deadlock_stack=1" \
        build_and_test build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BUILD_GUI=OFF \
        -DQUORVEL_BUILD_BENCH=OFF
      ;;
    fuzz)
      bash fuzz/run.sh
      ;;
    *)
      echo "test: unknown stage '$stage' (normal, asan, tsan, fuzz)" >&2
      exit 2
      ;;
  esac
  summary+=("$stage $((SECONDS - started)) s")
  echo "test: stage $stage passed in $((SECONDS - started)) s"
done
echo "test: all passed (${summary[*]})"
