#!/usr/bin/env bash
# Runs a Windows program of a mingw-w64 build under Wine (the CMake
# cross-compiling emulator of the Windows test presets).  The programs link
# the compiler's runtime in, so nothing goes on WINEPATH: a prefix that Wine
# creates while a folder of mingw-w64 DLLs is on it can never load
# kernel32.dll again.
set -euo pipefail
# --i686 names a 32-bit build; Wine picks its loader from the program.
if [[ ${1:-} == --i686 ]]; then
  shift
fi
unset WINEPATH
export WINEDEBUG=-all
# The project's own prefix (scripts/wine.sh makes it), not the user's.
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix}
# A new prefix is made once, by one process, before any program runs in it
# (ctest starts many at once).
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c \
    '[ -e "$WINEPREFIX/system.reg" ] || { wine wineboot --init </dev/null >/dev/null 2>&1; wineserver -w; }'
fi
# Wine's launcher now and then fails to start a program when many start at
# once ("Application could not be started"); the program itself never ran,
# so it is started again, a few times at most.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for attempt in 1 2 3 4; do
  set +e
  wine "$@" > >(tee "$errors") 2> >(tee -a "$errors" >&2)
  code=$?
  set -e
  wait
  if [ "$code" -ne 0 ] && grep -q "could not load kernel32.dll" "$errors"; then
    echo "wine-run.sh: the Wine prefix $WINEPREFIX is broken (made by a Wine without its 32-bit" \
      "half, or with mingw-w64's DLLs on WINEPATH): delete it and run again" >&2
    exit "$code"
  fi
  if [ "$code" -ne 0 ] && grep -q "Application could not be started\|ShellExecuteEx failed" "$errors"; then
    sleep "$attempt"
    continue
  fi
  exit "$code"
done
exit "$code"
