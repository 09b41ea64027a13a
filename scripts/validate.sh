#!/usr/bin/env bash
# The validator on every plug-in of a build: scripts/validate.sh BUILD_DIR LEVEL
# A Windows build (wbhost.exe) runs under Wine through scripts/wine-run.sh
# (WB_WINE_ARGS=--i686 for a 32-bit one).  Each plug-in's metadata (its
# .json beside it) tells the validator which inputs to hold between events;
# failing scripts are written into BUILD_DIR.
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
plugins=("$build"/plugins/*."$so")
"${wbhost[@]}" validate --level "$level" --repro-dir "$build" "${plugins[@]}"
