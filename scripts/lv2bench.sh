#!/usr/bin/env bash
# Each module's LV2 plug-in (audio variant) in lv2bench against the same
# module through the host library (every input at its default, one
# instance), both at the same block size, frames and rate, and against
# lv2bench's own floor: the same bundle with a bridge whose run() returns
# at once (what lv2bench spends on a plug-in with those ports).  The three
# repetitions interleaved; prints the minimums in microseconds per block,
# the bridge's own cost (bridge - floor) and its ratio to the module's
# cost through the host library.
#   scripts/lv2bench.sh [block (256)] [frames (2560000)] [repetitions (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
block="${1:-256}"
frames="${2:-2560000}"
reps="${3:-5}"
. scripts/install_packages.sh
install_packages lilv-utils
scripts/setup.sh default lv2_bundles lv2_floor_bundles wb_lv2_host_run >/dev/null
bundles=$PWD/build/default/lv2
floor=$PWD/build/default/lv2_build/floor
printf '%-16s %10s %10s %10s %10s %8s\n' module "bridge us" "floor us" "own us" "host us" "own/host"
for m in build/default/plugins/*.so; do
  name=$(basename "$m" .so)
  uri="urn:wbpack:lv2:$name:audio"
  bridge=() null=() host=()
  for _ in $(seq "$reps"); do
    bridge+=("$(LV2_PATH=$bundles lv2bench -b "$block" -n "$frames" "$uri" 2>/dev/null | awk '{print $1}')")
    null+=("$(LV2_PATH=$floor lv2bench -b "$block" -n "$frames" "$uri" 2>/dev/null | awk '{print $1}')")
    host+=("$(build/default/lv2_build/wb_lv2_host_run "$m" "$block" "$frames" 48000)")
  done
  python3 - "$name" "$block" "$frames" "${bridge[*]}" "${null[*]}" "${host[*]}" <<'PY'
import sys
name, block, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
b, f, h = (min(map(float, a.split())) for a in sys.argv[4:7])
per = 1e6 * block / frames
own = max(b - f, 0.0)
print(f"{name:16s} {b * per:10.3f} {f * per:10.3f} {own * per:10.3f} {h * per:10.3f} "
      f"{own / h if h else float('inf'):8.2f}")
PY
done
