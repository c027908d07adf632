#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config clang-format
  googletest libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  g++-mingw-w64-x86-64-posix wine64
  iproute2 nftables python3-minimal
  libwebkit2gtk-4.1-dev zlib1g-dev libx11-dev xvfb xauth
  chromium
)
# Node and npm for the page tests, unless the machine already has them from elsewhere.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The SQLite source the history store is compiled from, pinned by digest.
"$(dirname "$0")/fetch-sqlite.sh"
