#!/usr/bin/env bash
# The main job: set up, build, and run the engine on 127.0.0.1:8877 until Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DOSTREL_BUILD_TESTS=OFF
exec "$root/build/bin/ostrel-service" serve "$@"
