#!/usr/bin/env bash
# Cross-builds the test suite for 64- and 32-bit Windows with mingw-w64
# (GoogleTest from its sources) and runs each under Wine against its DLLs.
# 32-bit Windows programs need Debian's wine32, an i386 package: the script
# adds that architecture to dpkg when it is missing.
#   scripts/wine.sh [x64|x86]...     (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(x64 x86)
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 cmake make
for t in "${targets[@]}"; do
  if [ "$t" = x86 ]; then
    install_packages g++-mingw-w64-i686-posix binutils-mingw-w64-i686
    if ! dpkg -s wine32:i386 >/dev/null 2>&1; then
      dpkg --print-foreign-architectures | grep -qx i386 || { dpkg --add-architecture i386; apt-get update -q >/dev/null; }
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q wine32:i386 >/dev/null
    fi
  fi
done
export WINEDEBUG=-all
# A Wine prefix of its own, so a first run's set-up stays out of the tests;
# made anew when it predates wine32 (it then has no 32-bit system folder).
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine-prefix}
if [ -d "$WINEPREFIX" ] && dpkg -s wine32:i386 >/dev/null 2>&1 &&
   [ ! -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
  rm -rf "$WINEPREFIX"
fi
[ -d "$WINEPREFIX" ] || wine wineboot --init >/dev/null 2>&1 || true
for t in "${targets[@]}"; do
  echo "--- Windows $t"
  cmake --preset "windows-$t-tests" >/dev/null
  cmake --build --preset "windows-$t-tests" -j "$(nproc)"
  ctest --preset "windows-$t-tests" -j "$(nproc)" --timeout 120
done
