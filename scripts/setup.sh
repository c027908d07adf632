#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config clang-format clang-tidy-16
  googletest libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  g++-mingw-w64-x86-64-posix wine64
  iproute2 nftables python3-minimal
  libwebkit2gtk-4.1-dev zlib1g-dev libx11-dev xvfb xauth
  chromium dbus-daemon
  clang libbpf-dev bpftool
  dpkg-dev lintian wixl msitools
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

# Prometheus (with promtool) and node_exporter for the fleet tests, which start their
# binaries themselves on loopback ports. Installed without the web of recommended
# packages, and their packaged services, which listen on all interfaces, are kept off
# where systemd runs.
fleet=()
for p in prometheus prometheus-node-exporter; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || fleet+=("$p")
done
if ((${#fleet[@]})); then
  echo "installing: ${fleet[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  ((${#missing[@]})) || "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${fleet[@]}"
fi
if [ -d /run/systemd/system ]; then
  for unit in prometheus.service prometheus-node-exporter.service; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
      sudo_cmd=()
      [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
      "${sudo_cmd[@]}" systemctl disable --now "$unit"
    fi
  done
fi

# The SQLite source the history store is compiled from, pinned by digest.
"$(dirname "$0")/fetch-sqlite.sh"

# The bundler the build runs on the page's modules (esbuild, pinned by
# frontend/package-lock.json): installed again whenever the lock file is not the one
# node_modules came from, whose digest it keeps.
frontend=$(cd "$(dirname "$0")/../frontend" && pwd)
stamp=$frontend/node_modules/.ostrel-lock.sha256
lock_digest=$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)
if [ ! -x "$frontend/node_modules/.bin/esbuild" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_digest" ]; then
  echo "installing the page's bundler (npm ci in frontend/)"
  (cd "$frontend" && npm ci --no-audit --no-fund --prefer-offline)
  echo "$lock_digest" >"$stamp"
fi
