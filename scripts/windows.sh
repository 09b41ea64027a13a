#!/usr/bin/env bash
# Cross-builds the eight plug-ins as 32-bit and 64-bit Windows DLLs, and
# wbhost.exe, with mingw-w64; checks that each DLL exports exactly its entry
# points and that nothing needs a DLL beyond the system's own; packs each
# target's zip (wbhost.exe beside the DLLs, README.txt, the examples).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
          cmake make nlohmann-json3-dev libcli11-dev)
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
  imports=$(x86_64-w64-mingw32-objdump -p "build/$preset/wbhost.exe" | awk '/DLL Name/ {print $3}' | sort | tr '\n' ' ')
  for i in $imports; do
    case "$i" in
      KERNEL32.dll|msvcrt.dll|SHELL32.dll) ;;
      *) echo "FAIL $preset/wbhost.exe needs $i"; status=1 ;;
    esac
  done
  echo "ok   $preset/wbhost.exe: imports $imports"
  # One zip per target, a single folder: wbhost.exe finds the DLLs beside it.
  rm -f build/"$preset"/wbpack-*-windows-*.zip
  (cd "build/$preset" && cpack -G ZIP >/dev/null)
  zip=$(ls build/"$preset"/wbpack-*-windows-*.zip)
  top=$(basename "$zip" .zip)
  files=$(cmake -E tar tf "$zip")
  dlls=$(grep -c "^$top/[a-z_]*\.dll$" <<<"$files" || true)
  [ "$dlls" -eq 8 ] || { echo "FAIL $zip holds $dlls DLLs beside wbhost.exe"; status=1; }
  for f in wbhost.exe README.txt LICENSE.txt examples/01_midi_melody.json; do
    grep -qx "$top/$f" <<<"$files" || { echo "FAIL $zip has no $top/$f"; status=1; }
  done
  echo "ok   $zip: wbhost.exe, README.txt and $dlls DLLs in $top/"
done
exit $status
