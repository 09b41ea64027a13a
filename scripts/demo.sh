#!/usr/bin/env bash
# The main job: installs and builds only what a render needs (the plug-ins
# and wbhost), then renders the first example, a stereo piece, to
# build/demo.wav.  Any other example: scripts/demo.sh examples/patches/NAME.json
set -euo pipefail
cd "$(dirname "$0")/.."
patch="${1:-examples/patches/01_midi_melody.json}"
scripts/setup.sh release
build/release/wbhost render "$patch" -o build/demo.wav
echo "listen: aplay build/demo.wav   (or: play build/demo.wav)"
