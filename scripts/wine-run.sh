#!/usr/bin/env bash
# Runs a Windows program of a mingw-w64 build under Wine, with the
# compiler's runtime DLLs on its path (the CMake cross-compiling emulator
# of the Windows test presets).
set -euo pipefail
# --i686: a 32-bit build (its own compiler runtime; Wine's 32-bit loader).
arch=x86_64
if [[ ${1:-} == --i686 ]]; then
  arch=i686
  shift
fi
runtime=$(dirname "$("$arch"-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
export WINEPATH="$runtime;/usr/$arch-w64-mingw32/lib"
export WINEDEBUG=-all
# The project's own prefix (scripts/wine.sh makes it), not the user's.
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix}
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
  if [ "$code" -ne 0 ] && grep -q "Application could not be started\|ShellExecuteEx failed" "$errors"; then
    sleep "$attempt"
    continue
  fi
  exit "$code"
done
exit "$code"
