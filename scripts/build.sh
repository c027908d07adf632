#!/usr/bin/env bash
# Configures and builds the native programs into build/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${OSTREL_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$root/build" -j"$jobs"
