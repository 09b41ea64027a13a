#!/usr/bin/env bash
# Cross-builds the test suite for 64-bit Windows with mingw-w64 (GoogleTest
# from its sources) and runs it under Wine against the 64-bit DLLs.
# (32-bit: Debian's wine32 needs the i386 architecture, which this script
# does not add to the machine.)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 cmake make
export WINEDEBUG=-all
# A Wine prefix of its own, made once, so a first run's set-up stays out of the tests.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine-prefix}
[ -d "$WINEPREFIX" ] || wine wineboot --init >/dev/null 2>&1 || true
cmake --preset windows-x64-tests >/dev/null
cmake --build --preset windows-x64-tests -j "$(nproc)"
ctest --preset windows-x64-tests -j "$(nproc)" --timeout 120
