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
exec wine "$@"
