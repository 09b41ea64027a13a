#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the WAV
# reader, then every plug-in's whole interface.
# Last, the patch loader over every plug-in.
#   scripts/fuzz.sh [seconds for the reader] [seconds per plug-in] [seconds for patches]
set -euo pipefail
cd "$(dirname "$0")/.."
reader_seconds="${1:-60}"
plugin_seconds="${2:-15}"
patch_seconds="${3:-30}"
out=build/fuzz
mkdir -p "$out/corpus/wave_file"
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -Iinclude)

# The reader.
clang++ "${flags[@]}" -fsanitize=fuzzer -Imodules/file_player fuzz/wave_file_fuzz.cpp \
  modules/file_player/WaveFile.cpp -o "$out/wave_file_fuzz"
"$out/wave_file_fuzz" -max_total_time="$reader_seconds" -max_len=8192 -timeout=10 \
  "$out/corpus/wave_file" fuzz/corpus/wave_file

# The plug-ins, instrumented, and the host that drives them.
cmake -S . -B "$out/plugins" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWB_SANITIZE=ON -DWB_BUILD_TESTS=OFF -DWB_BUILD_BENCH=OFF -DWB_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out/plugins" -j "$(nproc)" >/dev/null
clang++ "${flags[@]}" -fsanitize=fuzzer -Ihost fuzz/plugin_fuzz.cpp host/wbhost.cpp -ldl -o "$out/plugin_fuzz"
for so in "$out"/plugins/plugins/*.so; do
  name=$(basename "$so" .so)
  mkdir -p "$out/corpus/$name"
  echo "fuzzing $name for ${plugin_seconds}s"
  WB_FUZZ_PLUGIN="$so" "$out/plugin_fuzz" -max_total_time="$plugin_seconds" -max_len=4096 -timeout=10 \
    "$out/corpus/$name" 2>&1 | tail -n 2
  test "${PIPESTATUS[0]}" -eq 0
done

# The patch loader, driving the instrumented plug-ins.
mkdir -p "$out/corpus/patch"
clang++ "${flags[@]}" -fsanitize=fuzzer -Ihost -Itools/wbhost -Imodules/file_player fuzz/patch_fuzz.cpp \
  tools/wbhost/patch_file.cpp tools/wbhost/signals.cpp tools/wbhost/midi_file.cpp host/wbhost.cpp \
  modules/file_player/WaveFile.cpp $(pkg-config --cflags --libs smf) -ldl -o "$out/patch_fuzz"
echo "fuzzing the patch loader for ${patch_seconds}s"
WB_FUZZ_PLUGIN_DIR="$out/plugins/plugins" WB_FUZZ_BASE_DIR=examples "$out/patch_fuzz" \
  -max_total_time="$patch_seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  "$out/corpus/patch" fuzz/corpus/patch 2>&1 | tail -n 2
test "${PIPESTATUS[0]}" -eq 0
