#!/usr/bin/env bash
# Regenerates the module pages' pin tables (from `wbhost info --json`) and
# their pictures (rendered through wbhost, plotted with matplotlib) and
# their sounds (each page's short patch in docs/modules/listen/, as FLAC).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
install_packages python3 python3-matplotlib python3-numpy
scripts/setup.sh release
# Debian's python3, for which the plotting packages are installed.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tools/docs/make_docs.py --wbhost build/release/wbhost pins
"$python" tools/docs/make_docs.py --wbhost build/release/wbhost pictures
"$python" tools/docs/make_docs.py --wbhost build/release/wbhost sounds
