#!/usr/bin/env bash
# The .deb packages for real on this machine (as root, as CI runs): lintian finds no
# error, apt-get installs both, the engine runs from /usr/bin, the unit is the one
# `service install` would write and systemd-analyze accepts it, `service install` and
# `uninstall` leave the service to the package manager, removal keeps /var/lib/ostrel
# and purge leaves no file of the packages behind. Where systemd is not running (as
# on this machine) the installation succeeds and says the service was not started.
# Whatever happens, the trap purges both packages again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
packages=$root/build/packages

if [ "$(id -u)" -ne 0 ]; then
  echo "deb_test: skipped: installing packages needs root"
  exit 0
fi
for name in ostrel ostrel-desktop; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
    echo "deb_test: the package $name is installed on this machine already; not touching it" >&2
    exit 1
  fi
done
engine=$(ls "$packages"/ostrel_*.deb)
desktop=$(ls "$packages"/ostrel-desktop_*.deb)
work=$(mktemp -d)
. "$root/tests/packages/checks.sh"
cleanup() {
  dpkg --purge ostrel-desktop ostrel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Errors fail the check; warnings are printed for the reader.
echo "lintian:"
lintian --fail-on error --tag-display-limit 0 2>/dev/null "$engine" "$desktop" | tee "$work/lintian" || failures=$((failures + 1))
check "lintian reports no error" test "$(grep -c '^E:' "$work/lintian" || true)" -eq 0

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$engine" "$desktop" >"$work/install" 2>&1 ||
  { cat "$work/install"; echo "FAILED: apt-get install" >&2; exit 1; }
if [ -d /run/systemd/system ]; then
  check "the service runs" systemctl is-active --quiet ostrel.service
else
  check "the installation says the service was not started" \
    grep -q "systemd is not running on this system, so the Ostrel service was not started" "$work/install"
fi
dpkg -L ostrel ostrel-desktop | sort -u >"$work/files"
check "the unit is enabled for the next boot" test -L /etc/systemd/system/multi-user.target.wants/ostrel.service

check "ostrel-service snapshot runs from /usr/bin" \
  sh -c '/usr/bin/ostrel-service snapshot >"$1" && python3 -c "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d[\"sockets\"] is not None else 1)" "$1"' \
  _ "$work/snapshot.json"
check "the unit is in /lib/systemd/system" test -f /lib/systemd/system/ostrel.service
check "the unit is the program's own definition" \
  sh -c '/usr/bin/ostrel-service service package-unit | cmp -s - /lib/systemd/system/ostrel.service'
check "the unit runs the installed program with the service's configuration" \
  grep -qx 'ExecStart="/usr/bin/ostrel-service" service run -config "/var/lib/ostrel/ostrel.config.json"' \
  /lib/systemd/system/ostrel.service
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify accepts the unit" systemd-analyze verify /lib/systemd/system/ostrel.service
fi
check "the first configuration is root's alone and serves the packaged page" \
  sh -c 'test "$(stat -c %a:%U /var/lib/ostrel/ostrel.config.json)" = 600:root &&
         grep -q "\"uiPath\": \"/usr/share/ostrel/ostrel-app.html\"" /var/lib/ostrel/ostrel.config.json'
check "service install points to the package manager" \
  sh -c '! /usr/bin/ostrel-service service install 2>"$1" && grep -q "the package ostrel installed it already" "$1"' _ "$work/err"
check "service uninstall points to the package manager" \
  sh -c '! /usr/bin/ostrel-service service uninstall 2>"$1" && grep -q "remove it with the package manager" "$1"' _ "$work/err"
check "bash completes the program's commands and flags" \
  test -f /usr/share/bash-completion/completions/ostrel-service
check "the desktop program, its entry and icon are installed" \
  test -x /usr/bin/ostrel -a -f /usr/share/applications/ostrel.desktop -a -f /usr/share/icons/hicolor/256x256/apps/ostrel.png

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ostrel-desktop ostrel >/dev/null
check "removal keeps the service's data" test -f /var/lib/ostrel/ostrel.config.json
# ostrel-desktop has no configuration files, so its removal left nothing to purge.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ostrel >/dev/null
check "purge removes /var/lib/ostrel" test ! -e /var/lib/ostrel
check "purge removes the unit's enablement" test ! -e /etc/systemd/system/multi-user.target.wants/ostrel.service
left=()
while IFS= read -r path; do
  # Folders the system shares (/usr/bin, ...) stay; every file and our own folders go.
  if [ -e "$path" ] && { [ ! -d "$path" ] || [[ $path == */ostrel || $path == */ostrel-desktop ]]; }; then left+=("$path"); fi
done <"$work/files"
check "purge leaves no file of the packages ($(wc -l <"$work/files") paths listed)" test ${#left[@]} -eq 0
((${#left[@]} == 0)) || printf '  left: %s\n' "${left[@]}" >&2

if ((failures)); then
  echo "deb_test: $failures check(s) failed" >&2
  exit 1
fi
echo "deb_test: all checks passed"
