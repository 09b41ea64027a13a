#!/usr/bin/env bash
# Cross-builds the eight plug-ins as 32-bit and 64-bit Windows DLLs with
# mingw-w64 and checks that each exports exactly its entry points and
# needs no DLL beyond the system's own.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686)
. scripts/install_packages.sh
install_packages "${packages[@]}"
status=0
for preset in windows-x86 windows-x64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
  for dll in build/"$preset"/plugins/*.dll; do
    exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 \
              | grep -oE '\] [A-Za-z_0-9]+' | tr -d '] ' | sort | tr '\n' ' ')
    imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name/ {print $3}' | sort | tr '\n' ' ')
    case "$exports" in
      "getModuleProperties makeModule "|"main ") ;;
      *) echo "FAIL $dll exports: $exports"; status=1; continue ;;
    esac
    for i in $imports; do
      case "$i" in
        KERNEL32.dll|msvcrt.dll|USER32.dll|ADVAPI32.dll) ;;
        *) echo "FAIL $dll needs $i"; status=1 ;;
      esac
    done
    echo "ok   $preset/$(basename "$dll"): exports $exports| imports $imports"
  done
  # The DLLs as one zip per target.
  (cd "build/$preset" && cpack -G ZIP >/dev/null)
  zip=$(ls build/"$preset"/wbpack-*-windows-*.zip)
  dlls=$(cmake -E tar tf "$zip" | grep -c '\.dll$')
  [ "$dlls" -eq 8 ] || { echo "FAIL $zip holds $dlls DLLs"; status=1; }
  echo "ok   $zip: $dlls DLLs"
done
exit $status
