#!/usr/bin/env bash
# Writes the engine's page (ostrel-app.html) as git revision REV had it, for the page
# benchmark to measure the present page against: REV's page modules bundled by the
# pinned esbuild with the present build's route map, and put inline as the build does.
#
#   bench/page_peer.sh REV OUTPUT.html [BUILD_DIR]
set -euo pipefail
rev=$1
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${3:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$root" archive "$rev" frontend/src cmake/InlinePage.cmake | tar -x -C "$work"
mkdir -p "$work/page"
cp "$work/frontend/src/index.html" "$work/frontend/src/styles.css" "$work/page/"
"$root/frontend/node_modules/.bin/esbuild" "$work/frontend/src/main.js" --bundle --format=iife '--banner:js="use strict";' \
  "--alias:ostrel-route-map=$build/generated/route_map.js" "--outfile=$work/page/app.js" --log-level=warning
cmake -DSOURCE="$work/page" -DOUTPUT="$out" -P "$work/cmake/InlinePage.cmake"
chmod 644 "$out"
