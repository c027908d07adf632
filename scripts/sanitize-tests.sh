#!/usr/bin/env bash
# The native suite under sanitizers, each in a build folder of its own:
#   build-asan  every native test (unit, integration, fuzz corpora) and the programs
#               they start, under AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan  the tests that run the engine's threads against each other, and the
#               engine they start, under ThreadSanitizer.
# Every instrumented process, the engines the integration tests start included,
# writes its reports into <build>/sanitizer-logs; any report there fails the run even
# when the test that caused it passed (a report at a child's exit may not reach its
# test at all).
#
#   scripts/sanitize-tests.sh [asan] [tsan]    (both when none is named)
#   OSTREL_JOBS   parallel build and test jobs (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${OSTREL_JOBS:-2}
# -O1 and line tables only: the reports keep file and line, and the two builds
# compile in far less time than with full debug information.
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_TESTS=ON
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# The ThreadSanitizer run: the tests labelled "threads" (the test folders' CMakeLists
# say which files those are) and the programs they start.
tsan_targets=(ostrel-engine-unit-tests ostrel-integration-tests ostrel-proxy-tests ostrel-service)

# Fails when a sanitizer wrote a report, after showing each one.
check_logs() {
  local logs=$1
  shopt -s nullglob
  local reports=("$logs"/*)
  shopt -u nullglob
  if ((${#reports[@]})); then
    for r in "${reports[@]}"; do
      echo "=== $r"
      cat "$r"
    done
    echo "sanitizer reports: ${#reports[@]} (in $logs)" >&2
    return 1
  fi
}

run_asan() {
  local build=$root/build-asan logs=$root/build-asan/sanitizer-logs
  cmake -S "$root" -B "$build" "${build_flags[@]}" -DOSTREL_SANITIZE=address,undefined >/dev/null
  cmake --build "$build" -j"$jobs" || return 1
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  # The Windows checks drive the cross-built program under Wine: nothing of theirs is
  # instrumented, so they run only in the plain build.
  ASAN_OPTIONS="log_path=$logs/asan:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$build" -LE windows --output-on-failure --timeout 600 -j"$jobs" || status=1
  check_logs "$logs" || status=1
  return $status
}

run_tsan() {
  local build=$root/build-tsan logs=$root/build-tsan/sanitizer-logs
  cmake -S "$root" -B "$build" "${build_flags[@]}" -DOSTREL_SANITIZE=thread >/dev/null
  cmake --build "$build" -j"$jobs" --target "${tsan_targets[@]}" || return 1
  rm -rf "$logs" && mkdir -p "$logs"
  local status=0
  TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
    ctest --test-dir "$build" -L threads --output-on-failure --timeout 600 -j"$jobs" || status=1
  check_logs "$logs" || status=1
  return $status
}

what=("$@")
((${#what[@]})) || what=(asan tsan)
status=0
for w in "${what[@]}"; do
  case $w in
    asan) run_asan || status=1 ;;
    tsan) run_tsan || status=1 ;;
    *) echo "unknown run: $w (asan, tsan)" >&2; exit 2 ;;
  esac
done
exit $status
