#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Iinclude -Imodules/file_player)
clang++ "${flags[@]}" fuzz/wave_file_fuzz.cpp modules/file_player/WaveFile.cpp -o "$out/wave_file_fuzz"
mkdir -p "$out/corpus/wave_file"
cp -n fuzz/corpus/wave_file/* "$out/corpus/wave_file/" 2>/dev/null || true
"$out/wave_file_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  "$out/corpus/wave_file" fuzz/corpus/wave_file
