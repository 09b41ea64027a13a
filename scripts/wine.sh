#!/usr/bin/env bash
# The Windows builds, run under Wine: for 64- and 32-bit Windows each, the
# test suite and wbhost are cross-built with mingw-w64 (GoogleTest from its
# sources), then
#   - the suite runs against that build's DLLs;
#   - wbhost.exe renders every example patch (and a patch with every kind of
#     source), and the samples must equal, bit for bit, what the Linux build
#     renders (wbhost and the plug-ins of build/default, or of build/release
#     when there is no default build);
#   - wbhost.exe, installed as in the Windows zips (the DLLs beside it),
#     finds the eight plug-ins and renders an example from its own folder;
#   - wbhost.exe validates the pack, and the test plug-ins that each break
#     one promise fail exactly their own check.
# 32-bit Windows programs need Debian's wine32, an i386 package: the script
# adds that architecture to dpkg when it is missing (installing wine32 then
# upgrades the amd64 halves of the libraries it shares to the same version).
#   scripts/wine.sh [x64|x86]...     (default: both; WB_JOBS=N: N build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/install_packages.sh
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(x64 x86)
jobs=${WB_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  [ "$t" = x64 ] || [ "$t" = x86 ] || { echo "wine.sh: no target \"$t\" (x64 or x86)" >&2; exit 2; }
done
# Runs a step with its output kept aside, shown if it fails.
quietly() {
  local log code=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || code=$?
  [ "$code" -eq 0 ] || { cat "$log" >&2; echo "wine.sh: failed ($code): $*" >&2; }
  rm -f "$log"
  return "$code"
}

install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 cmake make \
  nlohmann-json3-dev libcli11-dev python3
if [[ " ${targets[*]} " == *" x86 "* ]]; then
  install_packages g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  if ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "adding the i386 architecture to dpkg (for wine32)"
      [ "$(id -u)" -eq 0 ] && dpkg --add-architecture i386 || sudo dpkg --add-architecture i386
    fi
    install_packages wine32:i386
  fi
fi
unset WINEPATH
export WINEDEBUG=-all
# A Wine prefix of its own, so a first run's set-up stays out of the tests.
# It is made anew when it predates wine32 (it then has no 32-bit system
# folder) or cannot start a program at all.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine-prefix}
wine_works() { wine cmd /c exit </dev/null 2>&1 | { ! grep -q "could not load kernel32.dll"; }; }
if [ -d "$WINEPREFIX" ]; then
  if { dpkg -s wine32:i386 >/dev/null 2>&1 && [ ! -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; } ||
     ! wine_works; then
    echo "making the Wine prefix $WINEPREFIX anew"
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
fi
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # (Wine prints its progress on stderr; whether it worked is checked next.)
  wine wineboot --init </dev/null >/dev/null 2>&1 || true
  wineserver -w
  wine_works || { echo "wine.sh: Wine cannot start a program in the new prefix $WINEPREFIX" >&2; exit 1; }
fi
# One Wine server for the whole run: programs that start while a server
# that has just lost its last client shuts down can fail to start.  Its
# services start here, with no standard handles of a test's to hold open.
wineserver -w                  # the one wineboot left running ends first
wineserver -p || true          # (one already running serves as well)
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# The Linux renders to compare with.
linux_build=default
[ -f build/default/CMakeCache.txt ] || linux_build=release
echo "--- Linux: wbhost and the plug-ins (build/$linux_build)"
quietly scripts/setup.sh "$linux_build" wbhost wb_plugins
patches=(examples/patches/*.json examples/demo.json tests/platforms/every_source.json)
linux=build/wine-renders/linux
mkdir -p "$linux"
for p in "${patches[@]}"; do
  for bits in 32f 16; do
    quietly build/$linux_build/wbhost render "$p" -o "$linux/$(basename "$p" .json).$bits.wav" --bits "$bits" -q
  done
done

for t in "${targets[@]}"; do
  echo "--- Windows $t: the test suite"
  build=build/windows-$t-tests
  run=(scripts/wine-run.sh)
  [ "$t" = x86 ] && run+=(--i686)
  quietly cmake --preset "windows-$t-tests"
  cmake --build --preset "windows-$t-tests" -j "$jobs"
  ctest --preset "windows-$t-tests" -j "$jobs" --timeout 600 --output-on-failure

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

  echo "--- Windows $t: wbhost.exe with the DLLs beside it, as in the zip"
  zipped=$build/as-zipped
  rm -rf "$zipped"
  quietly cmake --install "$build" --prefix "$zipped"
  listed=$(cd "$zipped" && "$root/scripts/wine-run.sh" wbhost.exe list | awk '{print $1}' | sort | tr '\n' ' ')
  want="clock envelope_hahdsr file_player host_position panner pulse_counter seeded_random unit_delay "
  [ "$listed" = "$want" ] || { echo "wine.sh: wbhost.exe beside the DLLs lists \"$listed\", not \"$want\"" >&2; exit 1; }
  (cd "$zipped" && quietly "$root/scripts/wine-run.sh" wbhost.exe render 'examples\01_midi_melody.json' -o melody.wav --bits 32f -q)
  /usr/bin/python3 tools/compare/wav_data.py "$zipped/melody.wav" "$linux/01_midi_melody.32f.wav"
  echo "lists the eight plug-ins; same samples: 01_midi_melody.32f.wav"

  # (WB_WINE_VALIDATE names the targets validated; CI keeps it to x64.)
  [[ " ${WB_WINE_VALIDATE:-x64 x86} " == *" $t "* ]] || continue
  echo "--- Windows $t: the validator"
  WB_WINE_ARGS=$([ "$t" = x86 ] && echo --i686 || true) scripts/validate.sh "$build" 2
  # Each broken test plug-in fails its own check and passes the others; the
  # one that allocates while processing passes on Windows, where the
  # real-time check cannot count calls and is skipped, while the one whose
  # memory grows with the run fails it there too (the heap is measured);
  # the one that carries state from a destroyed instance to the next also
  # fails load-unload there, whose rounds share one real load of the DLL.
  own=(status-truthfulness sleep-lossless block-size determinism real-time threads clock-wrap
       real-time-heap)
  for kind in 1 2 3 4 5 6 7 8; do
    "${run[@]}" "$build/wbhost.exe" validate --json --level 2 --repro-dir "$build" \
      "$build/test_plugins/broken_promise_$kind.dll" > "$build/broken_$kind.json" || true
    /usr/bin/python3 - "$build/broken_$kind.json" "${own[kind - 1]}" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
own = sys.argv[2]
heap = own == "real-time-heap"
if heap:
    own = "real-time"
for c in report["plugins"][0]["checks"]:
    mine = c["check"] == own or (own == "determinism" and c["check"] == "load-unload")
    want = ("Failed" if heap and mine else "Skipped" if c["check"] == "real-time"
            else "Failed" if mine else "Passed")
    if c["outcome"] != want:
        sys.exit(f"{sys.argv[1]}: {c['check']} is {c['outcome']}, not {want}: {c['message']}")
print(f"broken promise {own}: " + ("skipped (not counted on Windows), every other check passes"
                                   if own == "real-time" and not heap else "fails its own check only"))
EOF
  done
done
