#!/usr/bin/env bash
# Runs every benchmark (repetitions: $1, default 5) and rewrites the table
# of ratios in docs/benchmarks.md between <!-- bench --> and <!-- /bench -->.
# Extra arguments go to every benchmark program (Google Benchmark's flags).
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-5}"
shift || true
scripts/setup.sh default >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for b in unit_delay_bench envelope_bench file_player_bench two_entry_bench main_entry_bench host_bench; do
  echo "running $b" >&2
  # Repetitions interleaved at random: a subject and its baseline are timed
  # in the same spells of the machine's state, not minutes apart.
  build/default/bench/$b --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=false \
    --benchmark_enable_random_interleaving=true "$@" \
    2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | awk -v prog="$b" '
      /^ratios/ { on = 1; next }
      /^per item/ { on = 2; next }
      on == 1 && NF >= 7 { print prog "\t" $1 "\t" $3 "\t" $5 "\t" $7 }
      on == 2 && NF >= 7 { print prog "\t@" $1 "\t" $3 "\t" $5 "\t" $7 }
      /^SleepingInstances\/[a-z_]+_median / { sub(/_median$/, "", $1); print prog "\t" $1 "\t1333 us\t-\t" $(NF) }' >> "$out"
done
echo "running wbhost render" >&2
# The render of the demo: each part's share of the wall time, from the
# render's own summary.
python3 - "$reps" >> "$out" <<'PY'
import json, os, statistics, subprocess, sys, tempfile
shares = {"host_own": [], "modules": [], "sources": [], "output_file": []}
with tempfile.TemporaryDirectory() as d:
    for _ in range(max(5, int(sys.argv[1]))):
        r = subprocess.run(["build/default/wbhost", "render", "--json", "--timing", "examples/demo.json",
                            "-o", os.path.join(d, "demo.wav")], capture_output=True, text=True, check=True)
        j = json.loads(r.stdout)
        wall = j["wall_seconds"] * 1000.0
        parts = {"modules": sum(i["cpu_ms"] for i in j["instances"]),
                 "sources": j["sources_ms"], "output_file": j["output_ms"]}
        parts["host_own"] = wall - sum(parts.values())
        for k, v in parts.items():
            shares[k].append(100.0 * v / wall)
for k, v in shares.items():
    print("render\tRenderDemo/%s\twall time\t%.1f %%\t%.1f %%" % (k, min(v), statistics.median(v)))
# Chains of 10, 100 and 1000 streaming unit delays fed by a sine: the
# host's share (everything but the modules' process calls) of the wall time;
# its floor, the share a bare loop of the same timed process calls leaves
# (bench/chain_floor), run in turn with the renders; and the host's time
# above that floor as a share of the render's wall time, with the sine's
# and the output file's parts of it.
with tempfile.TemporaryDirectory() as d:
    chains = {}
    for n, seconds in ((10, 20.0), (100, 4.0), (1000, 1.0)):
        patch = {"rate": 48000, "block": 64, "seconds": seconds, "format": "float",
                 "instances": {"d%d" % i: {"plugin": "unit_delay", "pins": {"Active": "ON"}} for i in range(n)},
                 "sources": [{"to": "d0.Signal In", "type": "sine", "freq": 440, "amp": 5}],
                 "wires": [["d%d.Out" % i, "d%d.Signal In" % (i + 1)] for i in range(n - 1)],
                 "outputs": ["d%d.Out" % (n - 1)]}
        chains[n] = os.path.join(d, "chain%d.json" % n)
        json.dump(patch, open(chains[n], "w"))
    seconds = {10: 20.0, 100: 4.0, 1000: 1.0}
    rows = {n: {k: [] for k in ("host", "floor", "above_floor", "sources", "output_file")} for n in chains}
    for _ in range(max(5, int(sys.argv[1]))):
        for n, path in chains.items():
            r = subprocess.run(["build/default/wbhost", "render", "--json", "--timing", path,
                                "-o", os.path.join(d, "chain.wav")], capture_output=True, text=True, check=True)
            j = json.loads(r.stdout)
            f = json.loads(subprocess.run(["build/default/bench/chain_floor", str(n), str(seconds[n])],
                                          capture_output=True, text=True, check=True).stdout)
            wall = j["wall_seconds"] * 1000.0
            floor_host = f["wall_ms"] - f["modules_ms"]
            rows[n]["host"].append(100.0 * j["host_ms"] / wall)
            rows[n]["floor"].append(100.0 * floor_host / f["wall_ms"])
            rows[n]["above_floor"].append(100.0 * (j["host_ms"] - floor_host) / wall)
            rows[n]["sources"].append(100.0 * j["sources_ms"] / wall)
            rows[n]["output_file"].append(100.0 * j["output_ms"] / wall)
    for n, parts in rows.items():
        for k, v in parts.items():
            print("render\tRenderChain/%d/%s\twall time\t%.1f %%\t%.1f %%" % (n, k, min(v), statistics.median(v)))
PY
python3 - "$out" <<'PY'
import re, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
what = {
    "UnitDelay": "unit delay process call / memcpy between aligned, non-aliasing buffers (lower is better)",
    "UnitDelayLayout": "unit delay, output (arg 2) bytes above the input mod 4 KiB / the same memcpy, the shifted copy, or the shifted copy at the same layout",
    "UnitDelaySettled": "a settled unit delay's call (it returns at once: the fixed cost of a process call) / memcpy",
    "ShiftedMemcpy": "a plain shifted copy called as a process function (n - 1 floats one float up, the last sample kept for the next call: the unit delay's floor in one piece) / memcpy",
    "ShiftedMemcpyLayout": "",
    "Ramp": "envelope ramp (block/contour/stage) / a serial level += inc loop storing each value (SerialRamp), or a plain loop with all of the ramp's own per-sample work: gate test, add, end test, the contour's shape, volume (ShapedRamp)",
    "Sustain": "envelope Sustain / a loop reading gate, sustain and volume, writing c x vol",
    "WholeNoteLinear": "a whole Linear note in blocks of 64 / stk::ADSR tick (lower is better; 0.33 is 3x faster)",
    "FilePlayer": "file player (pitch in mV: 500 step 1.0, 550 step 1.41; file bits; file rate, 22050: half steps on a 44.1 kHz host) / libsndfile's decode or stk::FileWvIn at the same rate",
    "Panner": "panner (block/variant 0 block, 1 per sample) / a two-gain double-precision loop",
    "PulseCounter": "pulse counter edge scan / a plain read loop",
    "HostPosition": "host position with Beat: Fraction and Time(s) / a two-ramp loop",
    "SeededRandom": "seeded random (block/gate period) / a loop with its traffic (two edge inputs, a held output)",
    "Clock": "clock / a phase-and-fill loop writing both outputs",
    "HostEventDelivery": "",
    "MainEventDelivery": "",
    "ClockEventDelivery": "",
    "@HostEventDelivery": "two-entry status event: ns per event (a block of 64 with N events, less the block without, over N; events after the first split the block)",
    "@MainEventDelivery": "main-entry status event: ns per event, into a module that ignores it (as above)",
    "@ClockEventDelivery": "main-entry status event into the clock, with its answer (it reads its inputs and reports on both outputs): ns per event",
    "ChainRun": "a chain of N streaming unit delays through Patch::Run, blocks of 64 / the bare loop of the same instances' process calls (ChainFloor)",
    "@ChainRun": "the host's cost per instance and block above that bare loop: ns per instance (Patch::Run of N delays less the bare loop, over N)",
    "FilePlayersMany": "1000 playing file players a block / 10 of them 100 blocks (the same instance-blocks): an instance's block among 1000 over its cost among 10",
    "SleepingInstances": "1000 sleeping instances through Patch::Run: share of a 64-sample block at 48 kHz, in % (host position never sleeps: it reads the transport every block)",
    "RenderChain": "wbhost render --timing of a chain of N streaming unit delays fed by a sine: the host's share of the wall time (everything but the modules' process calls: the sine, the wires, the meters, the output file); floor: the share a bare loop of the same timed calls leaves (its own wall time); above_floor: the host's time beyond the floor's, over the render's wall time; sources, output_file: the sine's and the file's parts of the render's wall time",
    "RenderDemo": "wbhost render of examples/demo.json: each part's share of the wall time (host_own: the wall time less the modules' process calls, the patch's sources and the output file's conversion, writing, sync and replacement)",
}
lines = ["| what | subject | baseline | min | median |", "|---|---|---|---|---|"]
for prog, subject, baseline, lo, med in rows:
    key = subject.split("/")[0]
    subject = subject.lstrip("@")
    if not what.get(key, "x"):
        continue
    lines.append("| %s | `%s` | `%s` | %s | %s |" % (what.get(key, key), subject, baseline, lo, med))
readme = open("docs/benchmarks.md").read()
table = "<!-- bench -->\n" + "\n".join(lines) + "\n<!-- /bench -->"
readme = re.sub(r"<!-- bench -->\n.*?<!-- /bench -->", lambda m: table, readme, flags=re.S)
open("docs/benchmarks.md", "w").write(readme)
print("docs/benchmarks.md: %d benchmark rows" % (len(lines) - 2))
PY
