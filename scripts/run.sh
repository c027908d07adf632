#!/usr/bin/env bash
# The main job: set up, build, and run the engine on 127.0.0.1:8877 with the full
# dashboard until Ctrl+C. Extra arguments go to `serve` after ours, so they win.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DOSTREL_BUILD_TESTS=OFF

addr=127.0.0.1:8877
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -addr | --addr) addr=${args[i + 1]:-$addr} ;;
    -addr=* | --addr=*) addr=${args[i]#*=} ;;
  esac
done
echo "Ostrel dashboard: open http://$addr/ in a browser (Ctrl+C stops the engine)"
exec "$root/build/bin/ostrel-service" serve -ui "$root/build/bin/ostrel-app.html" "$@"
