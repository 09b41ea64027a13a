#!/usr/bin/env bash
# The realtime sanitizer's run (CI's rtsan stage): builds the rtsan preset
# (clang 22, -fsanitize=realtime, the function-effect analysis as errors),
# then runs under it the test suite (the play tests against a dummy JACK
# server; the LV2 bridge's tests, which load its bundles in-process and run
# them as a host does), the validator on every plug-in and every fuzz
# corpus replayed once.  Any blocking call inside a WB_NONBLOCKING function ends the run
# with the sanitizer's report.  Last, the exempted calls (the file
# player's open and read, which the design does on the audio thread): how
# often each ran and its worst time, then the same on a cold page cache.
#   scripts/rtsan.sh [validator level, default 2]
set -euo pipefail
cd "$(dirname "$0")/.."
level="${1:-2}"
build=build/rtsan
scripts/setup.sh rtsan
export RTSAN_OPTIONS="halt_on_error=1"
log=$(mktemp)
export WB_RTSAN_EXEMPT_LOG="$log"

# summary FILE: one line per exempted site, its calls and worst time.
summary() {
  awk '{ calls = $(NF-1); ns = $NF; $NF = ""; $(NF-1) = ""; site = $0
         n[site] += calls; if (ns > w[site]) w[site] = ns }
       END { for (s in n) printf "  %-40s %8d calls, worst %8.3f ms\n", s, n[s], w[s] / 1e6 }' "$1" | sort
}

echo "rtsan: the test suite"
ctest --preset rtsan -j "$(nproc)" -LE jack --timeout 300 >"$build/rtsan-tests.log" 2>&1 ||
  { tail -n 60 "$build/rtsan-tests.log"; exit 1; }
tail -n 1 "$build/rtsan-tests.log"
if command -v jackd >/dev/null; then
  jackd --no-realtime -S -t 5000 -n wbrtsan -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  jack=$!
  for _ in $(seq 50); do JACK_DEFAULT_SERVER=wbrtsan jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
  WB_JACK_SERVER=wbrtsan ctest --preset rtsan -L jack --timeout 300 >"$build/rtsan-play.log" 2>&1 ||
    { kill "$jack"; wait "$jack" || true; tail -n 60 "$build/rtsan-play.log"; exit 1; }
  kill "$jack"
  wait "$jack" || true
  tail -n 1 "$build/rtsan-play.log"
fi

echo "rtsan: the validator, level $level"
scripts/validate.sh "$build" "$level" | grep -E "passed|failed" | sed 's/^/  /'

echo "rtsan: the fuzz corpora, replayed"
fuzzers="$build/fuzzers"
replay() { timeout 120 "$@" | sed 's/^/  /'; }
replay "$fuzzers/wave_file_fuzz" fuzz/corpus/wave_file
replay "$fuzzers/midi_fuzz" fuzz/corpus/midi
for so in "$build"/plugins/*.so; do
  name=$(basename "$so" .so)
  [ -d "fuzz/corpus/$name" ] || continue
  WB_FUZZ_PLUGIN="$so" replay "$fuzzers/plugin_fuzz" "fuzz/corpus/$name" 2>/dev/null
done
WB_FUZZ_PLUGIN_DIR="$build/plugins" WB_FUZZ_BASE_DIR=examples replay "$fuzzers/patch_fuzz" fuzz/corpus/patch

echo "rtsan: no report; the exempted calls over the whole run"
summary "$log"

# The file player's open and reads of a file not in memory: 60 s of stereo
# noise written now, the page cache dropped where allowed (else the file is
# only fresh); 4 s played from the start, with jumps to 80 % and 30 % of the
# file (reads where nothing was read ahead), in reverse for the last second.
cold=$(mktemp -d)
wav="$cold/cold.wav"
python3 - "$wav" <<'PY'
import random, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(random.Random(1).randbytes(60 * 48000 * 4))
PY
sync
if (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then how="page cache dropped"; else how="a fresh file"; fi
cat >"$cold/cold.json" <<EOF
{ "rate": 48000, "block": 256, "seconds": 4,
  "instances": { "deck": { "plugin": "file_player",
                           "pins": { "Wave File in": "$wav", "Gate": 10, "Repeat": "On" } } },
  "events": [ { "at": 1, "set": "deck.File Pos", "to": 8 },
              { "at": 2, "set": "deck.File Pos", "to": 3 },
              { "at": 3, "set": "deck.Direction", "to": "Rev" } ],
  "outputs": ["deck.Output L"] }
EOF
: >"$log"
"$build/wbhost" render "$cold/cold.json" -o "$cold/cold_out.wav" >"$cold/render.log" 2>&1 || { cat "$cold/render.log"; exit 1; }
echo "rtsan: the exempted calls on a cold cache ($how)"
summary "$log"
rm -rf "$cold" "$log"
