#!/usr/bin/env bash
# The main job: set up, build, and render the demo patch (every module of
# the pack playing together) to build/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
build/default/wbhost render examples/demo.json -o build/demo.wav
