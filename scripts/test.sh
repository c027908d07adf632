#!/usr/bin/env bash
# The whole test suite: the code's formatting, native unit and integration tests, the
# Windows cross build and its tests under Wine, the Windows program checked against
# this machine, clang-tidy's names and checks over both builds' files, the packages
# built, installed and removed (scripts/package-tests.sh), and then the native suite
# again under sanitizers (scripts/sanitize-tests.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/format-check.sh"
"$root/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON -DOSTREL_PAGE_TESTS=ON -DOSTREL_BUILD_BENCH=ON
"$root/scripts/windows-tests.sh"
"$root/scripts/tidy.py" --jobs "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure --timeout 300 -j2
"$root/scripts/package-tests.sh"
"$root/scripts/sanitize-tests.sh" asan tsan
