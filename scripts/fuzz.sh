#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time: the WAV
# reader, the wav source's reader, the MIDI file reader, every plug-in's
# whole interface, then the patch loader over every plug-in.  Each target
# starts from its seeds in the tree (fuzz/corpus/NAME, small: only inputs
# that add coverage) and from the corpus earlier runs grew, kept outside
# the tree in a cache folder ($WB_FUZZ_CACHE, default ~/.cache/wbpack/fuzz;
# the reader also from the WAV files the tests write); what a run finds
# goes into that cache, so the next run starts where this one ended.
#   scripts/fuzz.sh [seconds for the reader] [seconds per plug-in] [seconds for patches] [seconds for MIDI files]
#   scripts/fuzz.sh --minimise   the seeds in the tree made anew (-set_cover_merge=1 into
#                                fresh folders) from themselves and the cache
set -euo pipefail
cd "$(dirname "$0")/.."
minimise=0
if [ "${1:-}" = --minimise ]; then
  minimise=1
  shift
fi
cache="${WB_FUZZ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wbpack/fuzz}"
reader_seconds="${1:-60}"
plugin_seconds="${2:-15}"
patch_seconds="${3:-30}"
midi_seconds="${4:-20}"
out=build/fuzz
# Every target through CMake (the fuzz preset: clang, the sanitizers, the
# plug-ins and the host instrumented for coverage).
. scripts/install_packages.sh
install_packages clang cmake make pkg-config libsndfile1-dev nlohmann-json3-dev libcli11-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
bin="$out/fuzzers"

# run NAME SECONDS MAX_LEN COMMAND...: fuzz from the seeds and the cache,
# print the coverage at the start and the end; new finds land in the cache.
# With --minimise: instead, the seeds become the smallest set of the seeds
# and the cache that covers as much.
run() {
  local name=$1 seconds=$2 max_len=$3
  shift 3
  mkdir -p "fuzz/corpus/$name" "$cache/$name"
  if [ "$minimise" = 1 ]; then
    local fresh="$out/minimised/$name"
    rm -rf "$fresh" && mkdir -p "$fresh"
    "$@" -set_cover_merge=1 -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 "$fresh" "fuzz/corpus/$name" "$cache/$name" \
      > "$out/$name.merge.log" 2>&1 || { tail -n 40 "$out/$name.merge.log"; return 1; }
    rm -rf "fuzz/corpus/$name" && mv "$fresh" "fuzz/corpus/$name"
    echo "  $name: $(ls "fuzz/corpus/$name" | wc -l) seeds"
    return 0
  fi
  echo "fuzzing $name for ${seconds}s"
  "$@" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    "$cache/$name" "fuzz/corpus/$name" ${extra_seeds:-} > "$out/$name.log" 2>&1 || { tail -n 40 "$out/$name.log"; return 1; }
  grep -m1 "INITED" "$out/$name.log" | sed 's/^/  /'
  grep "DONE" "$out/$name.log" | tail -n 1 | sed "s/^/  /"
}

# The reader, seeded also with every WAV file the test suite writes.
extra_seeds=""
if [ -x build/default/tests/wb_tests ]; then
  rm -rf "$out/test_wavs" && mkdir -p "$out/test_wavs"
  WB_KEEP_WAV_FIXTURES="$out/test_wavs" build/default/tests/wb_tests --gtest_filter='WaveFile*:FilePlayer*' >/dev/null
  extra_seeds="$out/test_wavs"
fi
run wave_file "$reader_seconds" 8192 "$bin/wave_file_fuzz"
# The wav source's reader (PCM and float), from the same seeds.
run wav_input "$midi_seconds" 8192 "$bin/wav_input_fuzz"
extra_seeds=""

# The MIDI file reader, seeded with the examples' melody.
run midi "$midi_seconds" 16384 "$bin/midi_fuzz"

# Every plug-in's interface, through the host.
for so in "$out"/plugins/*.so; do
  name=$(basename "$so" .so)
  run "$name" "$plugin_seconds" 4096 env WB_FUZZ_PLUGIN="$so" "$bin/plugin_fuzz"
done

# The patch loader, driving the instrumented plug-ins.
run patch "$patch_seconds" 4096 env WB_FUZZ_PLUGIN_DIR="$out/plugins" WB_FUZZ_BASE_DIR=examples "$bin/patch_fuzz"
