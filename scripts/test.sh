#!/usr/bin/env bash
# Sets up, builds and runs the test suite of one preset (default: "default";
# "asan" runs it under AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
