#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and installs and removes them for real: the
# .deb on this machine (tests/packages/deb_test.sh, as root) and Ostrel.msi under Wine
# in a prefix of its own (tests/packages/msi_test.sh). Each stage says how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stage() {
  local started=$SECONDS
  "$@"
  echo "$(basename "$1"): $((SECONDS - started)) s"
}
stage "$root/scripts/package.sh"
stage "$root/tests/packages/deb_test.sh"
stage "$root/tests/packages/msi_test.sh"
