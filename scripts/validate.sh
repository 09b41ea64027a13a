#!/usr/bin/env bash
# The validator on every plug-in of a build: scripts/validate.sh BUILD_DIR LEVEL
# A Windows build (wbhost.exe) runs under Wine through scripts/wine-run.sh
# (WB_WINE_ARGS=--i686 for a 32-bit one).
# Inputs a module reads once per process call (its page in docs/modules says
# so) are named with --control, so that the scripts hold them between events.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
level=${2:-3}
wbhost=("$build/wbhost")
so=so
if [ -x "$build/wbhost.exe" ]; then
  wbhost=(scripts/wine-run.sh ${WB_WINE_ARGS:-} "$build/wbhost.exe")
  so=dll
fi
plugins="$build/plugins"
common=(--level "$level" --repro-dir "$build")
"${wbhost[@]}" validate "${common[@]}" "$plugins"/unit_delay.$so "$plugins"/panner.$so "$plugins"/file_player.$so \
  "$plugins"/pulse_counter.$so "$plugins"/host_position.$so
"${wbhost[@]}" validate "${common[@]}" --control "Hold1 (s)" --control "Attack (s)" --control "Hold2 (s)" \
  --control "Decay (s)" --control "Release (s)" --control "Time Scaler (Ratio)" "$plugins"/envelope_hahdsr.$so
# Seeded random reads Level once per call; the clock reads Freq and Cycles
# once per call and sees Reset only at its status events.
"${wbhost[@]}" validate "${common[@]}" --control Level "$plugins"/seeded_random.$so
"${wbhost[@]}" validate "${common[@]}" --control Freq --control Reset --control Cycles "$plugins"/clock.$so
