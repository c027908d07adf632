#!/usr/bin/env bash
# Fails, naming the files, when a C++ file git tracks differs from what clang-format
# makes of it under the repository's .clang-format. `clang-format -i FILE` mends one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
differ=()
while IFS= read -r -d '' f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done < <(git ls-files -z '*.cpp' '*.h')
if ((${#differ[@]})); then
  printf 'not formatted as .clang-format says (clang-format -i mends it): %s\n' "${differ[@]}" >&2
  exit 1
fi
