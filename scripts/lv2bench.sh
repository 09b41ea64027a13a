#!/usr/bin/env bash
# Each module's LV2 plug-in (audio variant) in lv2bench against the same
# module through the host library (every input at its default, one
# instance), both at the same block size, frames and rate, their
# repetitions interleaved; prints microseconds per block and the ratio.
#   scripts/lv2bench.sh [block (256)] [frames (2560000)] [repetitions (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
block="${1:-256}"
frames="${2:-2560000}"
reps="${3:-5}"
. scripts/install_packages.sh
install_packages lilv-utils
scripts/setup.sh default lv2_bundles wb_lv2_host_run >/dev/null
export LV2_PATH=$PWD/build/default/lv2
printf '%-16s %12s %12s %8s\n' module "bridge us" "host us" ratio
for m in build/default/plugins/*.so; do
  name=$(basename "$m" .so)
  bridge=() host=()
  for _ in $(seq "$reps"); do
    bridge+=("$(lv2bench -b "$block" -n "$frames" "urn:wbpack:lv2:$name:audio" | awk '{print $1}')")
    host+=("$(build/default/lv2_build/wb_lv2_host_run "$m" "$block" "$frames" 48000)")
  done
  python3 - "$name" "$block" "$frames" "${bridge[*]}" "${host[*]}" <<'PY'
import statistics, sys
name, block, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
b = statistics.median(map(float, sys.argv[4].split()))
h = statistics.median(map(float, sys.argv[5].split()))
per = 1e6 * block / frames
print(f"{name:16s} {b * per:12.3f} {h * per:12.3f} {b / h if h else float('inf'):8.2f}")
PY
done
