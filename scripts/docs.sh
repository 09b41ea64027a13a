#!/usr/bin/env bash
# Regenerates the module pages' pin tables (from `wbhost info --json`) and
# their pictures (rendered through wbhost, plotted with matplotlib).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(python3 python3-matplotlib python3-numpy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
scripts/setup.sh release
# Debian's python3, for which the plotting packages are installed.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tools/docs/make_docs.py --wbhost build/release/wbhost pins
"$python" tools/docs/make_docs.py --wbhost build/release/wbhost pictures
