#!/usr/bin/env bash
# Builds the packages a user installs, into build/packages/:
#
#   ostrel_<version>_<arch>.deb          the engine: ostrel-service, its page, the systemd unit
#   ostrel-desktop_<version>_<arch>.deb  the desktop window (ostrel), with WebKitGTK
#   Ostrel.msi                           both Windows programs, the page and the service
#
# The version is the project's, project(VERSION) in CMakeLists.txt, which Ostrel.exe's
# version block shows too. What the packages hold is built first where it is missing
# or old (the native build in build/, the cross build in build-windows/).
#
#   scripts/package.sh [deb|msi]...          only these (both when none is named)
#   OSTREL_MSI_VERSION=0.0.1 OSTREL_PACKAGE_DIR=/tmp/old scripts/package.sh msi
#                                            an MSI of another version (the upgrade test's older one)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${OSTREL_PACKAGE_DIR:-$root/build/packages}
jobs=${OSTREL_JOBS:-$(nproc)}
kinds=("$@")
((${#kinds[@]})) || kinds=(deb msi)

project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# A tree configured already is only built (the build configures again where its lists
# changed).
build_native() {
  [ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j"$jobs" --target ostrel-service Ostrel ostrel-app-page
}

build_windows() {
  [ -f "$root/build-windows/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$root/build-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$root/build-windows" -j"$jobs" --target ostrel-service Ostrel ostrel-app-page
}

# dpkg-shlibdeps' Depends for the given programs (it wants a debian/control to stand in).
shlib_depends() {
  local work
  work=$(mktemp -d)
  mkdir "$work/debian"
  printf 'Source: ostrel\n\nPackage: ostrel\nArchitecture: any\n' >"$work/debian/control"
  (cd "$work" && dpkg-shlibdeps -O "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

install_manual() {
  install -d -m755 "$1/usr/share/man/man1"
  gzip -9n <"$root/packaging/deb/$2" >"$1/usr/share/man/man1/$2.gz"
  chmod 644 "$1/usr/share/man/man1/$2.gz"
}

# The staged tree's DEBIAN/control, md5sums and documentation, then the .deb.
finish_deb() {
  local stage=$1 name=$2 depends=$3 description=$4
  local doc=$stage/usr/share/doc/$name
  install -d -m755 "$doc"
  install -m644 "$root/packaging/deb/copyright" "$doc/copyright"
  sed -e "s/@PACKAGE@/$name/" -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")/" \
    "$root/packaging/deb/changelog" | gzip -9n >"$doc/changelog.gz"
  chmod 644 "$doc/changelog.gz"
  install -d -m755 "$stage/DEBIAN"
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: Ostrel developers <maintainers@users.noreply.c-seed-88c3ed98.example>"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
    echo "Depends: $depends"
    echo "Section: net"
    echo "Priority: optional"
    echo "Description: $description"
  } >"$stage/DEBIAN/control"
  (cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
  chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/${name}_${version}_${arch}.deb" >/dev/null
  echo "$out/${name}_${version}_${arch}.deb"
}

make_debs() {
  build_native
  version=$(project_version "$root/build")
  arch=$(dpkg --print-architecture)
  local bin=$root/build/bin staging=$out/staging
  rm -rf "$staging"
  rm -f "$out"/ostrel_*.deb "$out"/ostrel-desktop_*.deb

  # ostrel: the engine. Nothing of the desktop's GTK stack, so servers take it alone.
  local engine=$staging/ostrel
  install -D -m755 "$bin/ostrel-service" "$engine/usr/bin/ostrel-service"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$engine/usr/bin/ostrel-service"
  install -D -m644 "$bin/ostrel-app.html" "$engine/usr/share/ostrel/ostrel-app.html"
  # The unit from the one definition `service install` writes too.
  install -d -m755 "$engine/lib/systemd/system"
  "$bin/ostrel-service" service package-unit -program /usr/bin/ostrel-service >"$engine/lib/systemd/system/ostrel.service"
  chmod 644 "$engine/lib/systemd/system/ostrel.service"
  install_manual "$engine" ostrel-service.1
  install -D -m644 "$root/packaging/bash-completion/ostrel-service" \
    "$engine/usr/share/bash-completion/completions/ostrel-service"
  install -d -m755 "$engine/DEBIAN"
  for script in postinst prerm postrm; do install -m755 "$root/packaging/deb/$script" "$engine/DEBIAN/$script"; done
  finish_deb "$engine" ostrel "$(shlib_depends "$engine/usr/bin/ostrel-service"), nftables" \
    "local network exposure monitor (engine and service)
 Ostrel lists every TCP and UDP endpoint of the machine with the process
 behind it, says how widely each listener is reachable, records what
 changes, and can add firewall rules or end a process, each previewed first.
 .
 This package holds ostrel-service (the console commands and the engine,
 run as the systemd service ostrel.service) and the engine's dashboard page."

  # ostrel-desktop: the window, with WebKitGTK's dependencies.
  local desktop=$staging/ostrel-desktop
  install -D -m755 "$bin/Ostrel" "$desktop/usr/bin/ostrel"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$desktop/usr/bin/ostrel"
  install -D -m644 "$root/packaging/deb/ostrel.desktop" "$desktop/usr/share/applications/ostrel.desktop"
  install_manual "$desktop" ostrel.1
  for size in 16 32 48 64 128 256; do
    install -D -m644 "$root/build/src/desktop-icons/ostrel-$size.png" \
      "$desktop/usr/share/icons/hicolor/${size}x${size}/apps/ostrel.png"
  done
  finish_deb "$desktop" ostrel-desktop "ostrel (= $version), $(shlib_depends "$desktop/usr/bin/ostrel")" \
    "local network exposure monitor (desktop window)
 The Ostrel window: the dashboard of the engine of the package ostrel,
 which it adopts, starts as the service, or runs under the user's account."
  rm -rf "$staging"
}

make_msi() {
  build_windows
  local msi_version=${OSTREL_MSI_VERSION:-$(project_version "$root/build-windows")}
  local bin=$root/build-windows/bin files
  files=$(mktemp -d)
  # The programs without their debugging information, as the .deb's are.
  for exe in ostrel-service.exe Ostrel.exe; do
    x86_64-w64-mingw32-strip -o "$files/$exe" "$bin/$exe"
  done
  cp "$bin/ostrel-app.html" "$root/build-windows/src/desktop-icons/ostrel.ico" "$files/"
  rm -f "$out/Ostrel.msi"
  # wixl finds the sources relative to the folder it runs in.
  (cd "$files" && wixl -a x64 -D Version="$msi_version" -o "$out/Ostrel.msi" "$root/packaging/windows/Ostrel.wxs")
  # wixl orders actions it has no place for as it likes (ours after InstallFinalize, an
  # older version's removal not at all), so they get their places here: an older
  # version removed whole before this one is installed (its service deleted, its files
  # removed, its data kept), the first configuration written once the files are in
  # place and before the service starts, the purge before the files go.
  local sql
  for sql in \
    "DELETE FROM InstallExecuteSequence WHERE Action='RemoveExistingProducts'" \
    "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveExistingProducts', 1450)" \
    "UPDATE InstallExecuteSequence SET Sequence=4100 WHERE Action='WriteFirstConfig'" \
    "UPDATE InstallExecuteSequence SET Sequence=3400 WHERE Action='PurgeData'"; do
    msibuild "$out/Ostrel.msi" -q "$sql"
  done
  rm -rf "$files"
  echo "$out/Ostrel.msi"
}

mkdir -p "$out"
for kind in "${kinds[@]}"; do
  case $kind in
    deb) make_debs ;;
    msi) make_msi ;;
    *) echo "package.sh: unknown package kind $kind (deb or msi)" >&2; exit 2 ;;
  esac
done
