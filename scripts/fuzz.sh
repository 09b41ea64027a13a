#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the WAV
# reader, the MIDI file reader, every plug-in's whole interface, then the
# patch loader over every plug-in.  Each target starts from its committed corpus (fuzz/corpus/NAME)
# (the reader also from the WAV files the tests write) and what it finds
# that covers more is merged back into it (-merge=1), so
# the next run starts where this one ended; commit the grown corpus.
#   scripts/fuzz.sh [seconds for the reader] [seconds per plug-in] [seconds for patches] [seconds for MIDI files]
set -euo pipefail
cd "$(dirname "$0")/.."
reader_seconds="${1:-60}"
plugin_seconds="${2:-15}"
patch_seconds="${3:-30}"
midi_seconds="${4:-20}"
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -Iinclude)

# run NAME SECONDS MAX_LEN COMMAND...: fuzz, print the coverage at the start
# and the end, merge new finds into the committed corpus.
run() {
  local name=$1 seconds=$2 max_len=$3
  shift 3
  mkdir -p "fuzz/corpus/$name" "$out/corpus/$name"
  echo "fuzzing $name for ${seconds}s"
  "$@" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    "$out/corpus/$name" "fuzz/corpus/$name" ${extra_seeds:-} > "$out/$name.log" 2>&1 || { tail -n 40 "$out/$name.log"; return 1; }
  grep -m1 "INITED" "$out/$name.log" | sed 's/^/  /'
  grep "DONE" "$out/$name.log" | tail -n 1 | sed "s/^/  /"
  "$@" -merge=1 -max_len="$max_len" "fuzz/corpus/$name" "$out/corpus/$name" > "$out/$name.merge.log" 2>&1
}

# The reader, seeded also with every WAV file the test suite writes.
extra_seeds=""
if [ -x build/default/tests/wb_tests ]; then
  rm -rf "$out/test_wavs" && mkdir -p "$out/test_wavs"
  WB_KEEP_WAV_FIXTURES="$out/test_wavs" build/default/tests/wb_tests --gtest_filter='WaveFile*:FilePlayer*' >/dev/null
  extra_seeds="$out/test_wavs"
fi
clang++ "${flags[@]}" -fsanitize=fuzzer -Imodules/file_player fuzz/wave_file_fuzz.cpp \
  modules/file_player/WaveFile.cpp -o "$out/wave_file_fuzz"
run wave_file "$reader_seconds" 8192 "$out/wave_file_fuzz"
extra_seeds=""

# The MIDI file reader, seeded with the examples' melody.
mkdir -p fuzz/corpus/midi
cp -n examples/patches/melody.mid fuzz/corpus/midi/ 2>/dev/null || true
clang++ "${flags[@]}" -fsanitize=fuzzer -Ihost -Itools/wbhost fuzz/midi_fuzz.cpp tools/wbhost/midi_file.cpp \
  tools/wbhost/signals.cpp tools/wbhost/os.cpp -o "$out/midi_fuzz"
run midi "$midi_seconds" 16384 "$out/midi_fuzz"

# The plug-ins, instrumented, and the host that drives them.
cmake -S . -B "$out/plugins" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWB_SANITIZE=ON -DWB_BUILD_TESTS=OFF -DWB_BUILD_BENCH=OFF -DWB_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$out/plugins" -j "$(nproc)" >/dev/null
clang++ "${flags[@]}" -fsanitize=fuzzer -Ihost fuzz/plugin_fuzz.cpp host/wbhost.cpp -ldl -o "$out/plugin_fuzz"
for so in "$out"/plugins/plugins/*.so; do
  name=$(basename "$so" .so)
  run "$name" "$plugin_seconds" 4096 env WB_FUZZ_PLUGIN="$so" "$out/plugin_fuzz"
done

# The patch loader, driving the instrumented plug-ins.
clang++ "${flags[@]}" -fsanitize=fuzzer -Ihost -Itools/wbhost -Imodules/file_player fuzz/patch_fuzz.cpp \
  tools/wbhost/patch_file.cpp tools/wbhost/signals.cpp tools/wbhost/midi_file.cpp tools/wbhost/os.cpp host/wbhost.cpp \
  modules/file_player/WaveFile.cpp -ldl -o "$out/patch_fuzz"
run patch "$patch_seconds" 4096 env WB_FUZZ_PLUGIN_DIR="$out/plugins/plugins" WB_FUZZ_BASE_DIR=examples "$out/patch_fuzz"
