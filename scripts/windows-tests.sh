#!/bin/sh
# Cross-builds the Windows programs with MinGW-w64 into build-windows and runs their
# unit tests under Wine. Safe to run again and again: configure and build only redo
# what changed. Exits non-zero when the build or any test fails.
#
#   OSTREL_JOBS   parallel build and test jobs (default 2)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-windows"
jobs="${OSTREL_JOBS:-2}"

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" -j "$jobs"

# One wineserver for all the short runs below (and test discovery) instead of one
# start-up per test program.
"$root/scripts/wine-run" --server

cd "$build"
ctest --output-on-failure -j "$jobs"
