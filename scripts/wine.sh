#!/usr/bin/env bash
# The Windows builds, run under Wine: for 64- and 32-bit Windows each, the
# test suite and wbhost are cross-built with mingw-w64 (GoogleTest from its
# sources), then
#   - the suite runs against that build's DLLs;
#   - wbhost.exe renders every example patch (and a patch with every kind of
#     source), and the samples must equal, bit for bit, what the Linux build
#     renders (build/default, made if missing);
#   - wbhost.exe validates the pack, and the test plug-ins that each break
#     one promise fail exactly their own check.
# 32-bit Windows programs need Debian's wine32, an i386 package: the script
# adds that architecture to dpkg when it is missing.
#   scripts/wine.sh [x64|x86]...     (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(x64 x86)
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 cmake make \
  nlohmann-json3-dev libcli11-dev python3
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
# One Wine server for the whole run: programs that start while a server
# that has just lost its last client shuts down can fail to start.  Its
# services start here, with no standard handles of a test's to hold open.
wineserver -w                  # the one wineboot left running ends first
wineserver -p || true          # (one already running serves as well)
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# The Linux renders to compare with.
[ -x build/default/wbhost ] || scripts/setup.sh default wbhost
patches=(examples/patches/*.json examples/demo.json tests/platforms/every_source.json)
linux=build/wine-renders/linux
mkdir -p "$linux"
for p in "${patches[@]}"; do
  for bits in 32f 16; do
    build/default/wbhost render "$p" -o "$linux/$(basename "$p" .json).$bits.wav" --bits "$bits" -q >/dev/null 2>&1
  done
done

for t in "${targets[@]}"; do
  echo "--- Windows $t: the test suite"
  build=build/windows-$t-tests
  run=(scripts/wine-run.sh)
  [ "$t" = x86 ] && run+=(--i686)
  cmake --preset "windows-$t-tests" >/dev/null
  cmake --build --preset "windows-$t-tests" -j "$(nproc)"
  ctest --preset "windows-$t-tests" -j "$(nproc)" --timeout 600 --output-on-failure

  echo "--- Windows $t: renders against Linux"
  out=build/wine-renders/$t
  mkdir -p "$out"
  for p in "${patches[@]}"; do
    for bits in 32f 16; do
      name=$(basename "$p" .json).$bits.wav
      "${run[@]}" "$build/wbhost.exe" render "$p" -o "$out/$name" --bits "$bits" -q > "$out/$name.log" 2>&1 ||
        { cat "$out/$name.log"; exit 1; }
      /usr/bin/python3 tools/compare/wav_data.py "$out/$name" "$linux/$name"
      echo "same samples: $name"
    done
  done

  # (WB_WINE_VALIDATE names the targets validated; CI keeps it to x64.)
  [[ " ${WB_WINE_VALIDATE:-x64 x86} " == *" $t "* ]] || continue
  echo "--- Windows $t: the validator"
  WB_WINE_ARGS=$([ "$t" = x86 ] && echo --i686 || true) scripts/validate.sh "$build" 2
  # Each broken test plug-in fails its own check and passes the others; the
  # one that allocates while processing passes on Windows, where the
  # real-time check cannot count calls and is skipped, and the one that
  # carries state from a destroyed instance to the next also fails
  # load-unload there, whose rounds share one real load of the DLL.
  own=(status-truthfulness sleep-lossless block-size determinism real-time threads clock-wrap)
  for kind in 1 2 3 4 5 6 7; do
    "${run[@]}" "$build/wbhost.exe" validate --json --level 2 --repro-dir "$build" \
      "$build/test_plugins/broken_promise_$kind.dll" > "$build/broken_$kind.json" || true
    /usr/bin/python3 - "$build/broken_$kind.json" "${own[kind - 1]}" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
own = sys.argv[2]
for c in report["plugins"][0]["checks"]:
    mine = c["check"] == own or (own == "determinism" and c["check"] == "load-unload")
    want = "Skipped" if c["check"] == "real-time" else "Failed" if mine else "Passed"
    if c["outcome"] != want:
        sys.exit(f"{sys.argv[1]}: {c['check']} is {c['outcome']}, not {want}: {c['message']}")
print(f"broken promise {own}: " + ("skipped (not counted on Windows), every other check passes" if own == "real-time"
                                   else "fails its own check only"))
EOF
  done
done
