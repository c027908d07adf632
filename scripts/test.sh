#!/usr/bin/env bash
# The whole test suite: native unit and integration tests, the Windows cross build and
# its tests under Wine, and the Windows program checked against this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DOSTREL_BUILD_TESTS=ON -DOSTREL_PAGE_TESTS=ON
"$root/scripts/windows-tests.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300 -j2
