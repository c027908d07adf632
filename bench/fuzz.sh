#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (address and undefined-behaviour
# sanitizers on) into build-fuzz, and runs each target named (all when none is) for a
# set time, one after the other, in one process each.
#
#   bench/fuzz.sh [target...]            targets: the <name> of fuzz/<name>_fuzz.cpp
#   OSTREL_FUZZ_SECONDS   time per target (default 600)
#   OSTREL_JOBS           parallel build jobs (default 2)
#   OSTREL_CXX            the compiler (default clang++-14)
#
# The seed corpus in fuzz/corpus/<name> is only read; what the run learns goes to
# build-fuzz/corpus/<name>, kept between runs, and an input that crashes goes to
# build-fuzz/artifacts/<name>/. Add such an input to fuzz/corpus/<name> once its fault
# is fixed: the test suite replays that folder. Each run's log is in
# build-fuzz/logs/<name>.log; the summary line of each target is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${OSTREL_FUZZ_SECONDS:-600}
jobs=${OSTREL_JOBS:-2}
cxx=${OSTREL_CXX:-clang++-14}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=address,undefined -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/ostrel-fuzz-}"

# Inputs up to 128 KiB for the HTTP front, so bodies past its 64 KiB limit are tried.
max_len() {
  case $1 in
    http) echo 131072 ;;
    *) echo 16384 ;;
  esac
}

mkdir -p "$build/logs"
summary=()
status=0
for name in "${targets[@]}"; do
  corpus=$build/corpus/$name artifacts=$build/artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len="$(max_len "$name")"
        -print_final_stats=1 -artifact_prefix="$artifacts")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  echo "== $name: ${seconds}s"
  log=$build/logs/$name.log
  if ! "$build/bin/ostrel-fuzz-$name" "${args[@]}" "$corpus" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    status=1
    echo "   finding: see $log and $artifacts" >&2
  fi
  # The last status line: executions, coverage, features, corpus size.
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  summary+=("$name: $line (executions: ${execs:-?})")
done
printf '%s\n' "${summary[@]}"
exit $status
