#!/usr/bin/env bash
# Ostrel.msi for real under Wine, in a prefix of this test's own that it removes at the
# end: an MSI of a lower version installed silently (files, the service "Ostrel" with
# its command line, start type and account read back from the service manager, the
# Start-menu shortcut, the Programs and Features entry), upgraded in place by
# build/packages/Ostrel.msi with its configuration kept, removed silently (files and
# service gone, %ProgramData%\Ostrel kept), then installed again and removed with
# PURGE=1, which takes %ProgramData%\Ostrel too.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
msi=$root/build/packages/Ostrel.msi
query=$root/build-windows/bin/ostrel-test-service.exe
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build-windows/CMakeCache.txt")
older=0.0.1

work=$(mktemp -d /tmp/ostrel-msi-test.XXXXXX)
export WINEPREFIX=$work/prefix
export OSTREL_WINESERVER_LINGER=60
wine_run=$root/scripts/wine-run
. "$root/tests/packages/checks.sh"
cleanup() {
  local server=/usr/lib/wine/wineserver64
  [ -x "$server" ] || server=$(command -v wineserver64 || command -v wineserver || echo true)
  "$server" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The read-out of the service manager (a small program of the Windows build's tests).
[ -x "$query" ] || cmake --build "$root/build-windows" --target ostrel-test-service >/dev/null
OSTREL_MSI_VERSION=$older OSTREL_PACKAGE_DIR=$work/older "$root/scripts/package.sh" msi >/dev/null

winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
msiexec() { "$wine_run" msiexec "$@" </dev/null >>"$work/msiexec.log" 2>&1; }
scm_entry() { "$wine_run" "$query" scm-config 2>/dev/null | tr -d '\r' | sed -n "s/^$1: //p"; }
service_state() { "$wine_run" "$install/ostrel-service.exe" service status 2>/dev/null | tr -d '\r'; }
uninstall_entries() {
  "$wine_run" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r'
}
# The shortcut names its target; a .lnk holds the path in the system's code page or in UTF-16.
links_to() {
  [ -f "$1" ] || return 1
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
target = sys.argv[2]
sys.exit(0 if target.encode() in data or target.encode("utf-16-le") in data else 1)
PY
}

"$wine_run" --server
drive=$WINEPREFIX/drive_c
install="$drive/Program Files/Ostrel"
data=$drive/ProgramData/Ostrel
# Windows Installer puts a per-machine shortcut into the common Start menu; Wine's puts
# it into the installing user's.
shortcuts=("$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Ostrel.lnk"
  "$drive/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Ostrel.lnk")
shortcut() { local s; for s in "${shortcuts[@]}"; do [ -e "$s" ] && echo "$s"; done; true; }
# The service's command line as `service install` stores it: the program's path, then
# the configuration's. Windows Installer quotes the path of the program, which lies under
# "Program Files"; Wine's does not, so the check takes both forms and nothing else.
program='C:\Program Files\Ostrel\ostrel-service.exe'
arguments=' service run -config "C:\ProgramData\Ostrel\ostrel.config.json"'
registered_command_line() {
  local line
  line=$(scm_entry 'command line')
  [ "$line" = "\"$program\"$arguments" ] || [ "$line" = "$program$arguments" ] ||
    { echo "  the stored command line: $line" >&2; return 1; }
}

# 1. The older version.
check "msiexec /i of version $older /qn succeeds" msiexec /i "$(winpath "$work/older/Ostrel.msi")" /qn
for file in ostrel-service.exe Ostrel.exe ostrel-app.html; do check "$file is in Program Files\\Ostrel" test -f "$install/$file"; done
check "the service is registered with the program's command line" registered_command_line
check "the service starts automatically (2)" test "$(scm_entry 'start type')" = 2
check "the service is its own process (16) with errors ignored (0)" \
  test "$(scm_entry 'service type') $(scm_entry 'error control')" = "16 0"
check "the service runs as LocalSystem" test "$(scm_entry account)" = LocalSystem
check "the service was started" test "$(service_state)" = running
check "the Start-menu shortcut opens Ostrel.exe" links_to "$(shortcut)" 'C:\Program Files\Ostrel\Ostrel.exe'
check "Programs and Features lists Ostrel $older" \
  sh -c 'printf "%s\n" "$1" | grep -q "DisplayName.*REG_SZ.*Ostrel" && printf "%s\n" "$1" | grep -q "DisplayVersion.*REG_SZ.*$2"' \
  _ "$(uninstall_entries)" "$older"
check "the first configuration is written" test -f "$data/ostrel.config.json"

# 2. Upgraded in place; the configuration as the administrator left it.
python3 - "$data/ostrel.config.json" <<'PY'
import json, sys
path = sys.argv[1]
config = json.load(open(path))
config["interval"] = "750ms"
open(path, "w").write(json.dumps(config, indent=2))
PY
cp "$data/ostrel.config.json" "$work/config.before"
check "msiexec /i of version $version /qn upgrades it" msiexec /i "$(winpath "$msi")" /qn
check "the configuration is kept byte for byte" cmp -s "$work/config.before" "$data/ostrel.config.json"
entries=$(uninstall_entries)
check "Programs and Features lists $version and no longer $older" \
  sh -c 'printf "%s\n" "$1" | grep -q "DisplayVersion.*REG_SZ.*$2" && ! printf "%s\n" "$1" | grep -q "DisplayVersion.*REG_SZ.*$3"' \
  _ "$entries" "$version" "$older"
check "the upgraded service has the same command line" registered_command_line
check "the upgraded service runs" test "$(service_state)" = running

# 3. Removed: files, shortcut, entry and service gone, the data kept.
check "msiexec /x /qn removes it" msiexec /x "$(winpath "$msi")" /qn
check "the program files are gone" test ! -e "$install/ostrel-service.exe" -a ! -e "$install/Ostrel.exe" -a ! -e "$install/ostrel-app.html"
check "the shortcut is gone" test -z "$(shortcut)"
check "the service is gone" sh -c '! "$1" "$2" scm-config >/dev/null 2>&1' _ "$wine_run" "$query"
check "Programs and Features no longer lists Ostrel" sh -c '! printf "%s\n" "$1" | grep -q "DisplayName.*REG_SZ.*Ostrel$"' _ "$(uninstall_entries)"
check "%ProgramData%\\Ostrel is kept" cmp -s "$work/config.before" "$data/ostrel.config.json"

# 4. Again, removed with PURGE=1.
check "msiexec /i /qn installs it again" msiexec /i "$(winpath "$msi")" /qn
check "msiexec /x PURGE=1 /qn removes it" msiexec /x "$(winpath "$msi")" /qn PURGE=1
check "PURGE=1 removes %ProgramData%\\Ostrel" test ! -e "$data"
check "and the program files" test ! -e "$install/ostrel-service.exe"

if ((failures)); then
  echo "msi_test: $failures check(s) failed; msiexec said:" >&2
  tr -d '\r' <"$work/msiexec.log" | tail -n 40 >&2
  exit 1
fi
echo "msi_test: all checks passed"
