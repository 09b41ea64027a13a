#!/usr/bin/env bash
# Makes the examples' sound files anew: the spoken phrase (espeak-ng, sox),
# the melody and the looped voice (the project's own writer).  They are
# committed, so a render needs none of these tools.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install_packages.sh
install_packages espeak-ng sox
scripts/setup.sh default make_examples
out=examples/patches
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -w "$tmp/phrase.wav" -s 140 "Every module plays its part."
sox "$tmp/phrase.wav" -r 44100 -b 16 -c 1 "$out/phrase.wav" gain -n -3
build/default/tools/make_examples "$out"
echo "examples: wrote $out/phrase.wav, $out/voice.wav, $out/melody.mid"
