"""The LV2 bundles in the hosts Debian carries: each render equals, sample
for sample, `wbhost render` of the same patch at the same call sizes.

Every signal reaches the module through a unit delay in both renders: the
host's input file is that delay's output, recorded by wbhost, so the two
modules see the same samples.  Run by ctest (label lv2) with WB_BUILD set
to the build folder."""

import json
import os
import random
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("WB_BUILD", "build/default")).resolve()
WBHOST = BUILD / "wbhost"
ENV = dict(os.environ, LV2_PATH=str(BUILD / "lv2"))
RATE = 44100
FRAMES = 4410


def read_wav(path):
    """Float or 16/24-bit PCM WAV as a list of frames (tuples)."""
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    i, fmt, body = 12, None, None
    while i + 8 <= len(data):
        cid, size = data[i : i + 4], struct.unpack("<I", data[i + 4 : i + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[i + 8 : i + 24])
            if fmt[0] == 0xFFFE:
                fmt = (struct.unpack("<H", data[i + 32 : i + 34])[0],) + fmt[1:]
        elif cid == b"data":
            # Size 0: a writer that never finished its header (ardour7-export
            # at times, as it exits): the samples run to the file's end.
            body = data[i + 8 : i + 8 + size] if size else data[i + 8 :]
            break
        i += 8 + size + (size & 1)
    tag, channels, _, _, _, bits = fmt
    assert tag == 3 and bits == 32, f"{path}: not 32-bit float ({tag}, {bits})"
    n = len(body) // (4 * channels)
    values = struct.unpack(f"<{n * channels}f", body[: n * channels * 4])
    return [values[k * channels : (k + 1) * channels] for k in range(n)]


def wbhost_render(patch, out, block):
    path = out.with_suffix(".json")
    path.write_text(json.dumps(patch))
    subprocess.run([str(WBHOST), "render", "-q", str(path), "-o", str(out), "--block", str(block)],
                   check=True, capture_output=True)


def patches(case):
    """The host's input file's patch and the reference patch (whose wires
    add what the plug-in's controls add to its audio inputs)."""
    instances, sources, inputs = {}, [], []
    for k, (pin, source) in enumerate(case["inputs"]):
        instances[f"d{k}"] = {"plugin": "unit_delay", "pins": {"Active": "ON"}}
        sources.append(dict(source, to=f"d{k}.Signal In"))
        inputs.append(f"d{k}.Out")
    base = {"rate": RATE, "seconds": FRAMES / RATE, "sources": sources}
    # A module without audio inputs still gets a (silent) file to run along.
    feed = dict(base, instances=dict(instances) or {"d": {"plugin": "unit_delay"}},
                outputs=inputs or ["d.Out"])
    instances["m"] = {"plugin": case["module"], "pins": case.get("pins", {})}
    wires = [{"from": f"d{k}.Out", "to": f"m.{pin}", "offset": off}
             for k, ((pin, _), off) in enumerate(zip(case["inputs"], offsets(case)))]
    ref = dict(base, instances=instances, wires=wires, outputs=[f"m.{o}" for o in case["outputs"]])
    if "transport" in case:
        ref["transport"] = case["transport"]
    return feed, ref


NOISE = {"type": "pieces", "pieces": [{"from": 0, "noise": 3, "amp": 5}, {"from": 1000, "hold": 2.5},
                                      {"from": 1600, "noise": 4, "amp": 5}, {"from": 3000, "hold": 0}]}
# A gate in steps: every edge is a change to a held value, as a host sees a
# gate it cannot tell from a control stepping.
GATE = {"type": "pieces", "pieces": [{"from": 0, "hold": 0}] + [
    {"from": t, "hold": 10 if k % 2 == 0 else 0} for k, t in enumerate(range(7, FRAMES, 97))]}


# Seed 0 (the first sample, through the unit delay) draws a seed of its
# own: a Plant once Seed holds starts the sequence from it instead.
PLANT = {"type": "pieces", "pieces": [{"from": 0, "hold": 0}, {"from": 3, "hold": 10}, {"from": 5, "hold": 0}]}


def hold(volts):
    return {"type": "constant", "value": volts}


# "inputs": the audio variant's audio inputs, in port order, each fed by a
# source; "pins": the reference's fixed values; "controls": the same values
# as the LV2 host sets them, by port symbol.
CASES = {
    "unit_delay": {"module": "unit_delay", "inputs": [("Signal In", NOISE)],
                   "pins": {"Active": "ON"}, "controls": {"active": 1}, "outputs": ["Out"]},
    "panner": {"module": "panner", "inputs": [("Audio_In", NOISE), ("Volume", hold(7.5)), ("Pan +/-5", GATE)],
               "pins": {"Pan_Mode": "Peak1"}, "controls": {"pan_mode": 2}, "outputs": ["Left", "Right"]},
    "clock": {"module": "clock", "inputs": [],
              "pins": {"Freq": 80, "Cycles": 3, "Mode": "Hz"},
              "controls": {"freq": 80, "cycles": 3, "mode": 0}, "outputs": ["Clock", "Impulse"]},
    "envelope_hahdsr": {"module": "envelope_hahdsr",
                        "inputs": [("Gate/Trigger", GATE), ("Sustain (0/10+)", hold(-5)), ("Volume +/-10", hold(0))],
                        "pins": {"Attack (s)": 0.0078125, "Decay (s)": 0.015625, "Release (s)": 0.03125,
                                 "Output Contour": "Exp"},
                        "controls": {"attack_s": 0.0078125, "decay_s": 0.015625, "release_s": 0.03125,
                                     "output_contour": 1},
                        "outputs": ["Out"]},
    # Without a position from the host: a stopped transport at 120 BPM.
    "host_position": {"module": "host_position", "inputs": [], "pins": {"Beat Output Mode": "Bar"},
                      "controls": {"beat_output_mode": 1},
                      "transport": {"tempo": 120, "playing": False}, "atom": True,
                      "outputs": ["Play Status", "Tempo/BPM", "BAR", "BEAT", "Beat: Fraction", "Time(s)"]},
    "seeded_random": {"module": "seeded_random", "inputs": [("Gate", GATE), ("Seed", hold(42)), ("Plant", PLANT)],
                      "pins": {"Level": 5}, "controls": {"level": 5}, "outputs": ["Output"]},
    # Its index is a control output: the host reads it after the render
    # ("value_output"), an index that depends on every edge.
    "pulse_counter": {"module": "pulse_counter", "inputs": [("Pulse/Osc In", GATE)],
                      "pins": {"Start": 3, "End": 7, "Mode": "Fwd+Back", "Active": "ON"},
                      "controls": {"start": 3, "end": 7, "mode": 2, "active": 1},
                      "outputs": ["Index:Count"], "value_output": True},
    # Its file comes from a preset's state ("file"): the host restores it
    # through State, the file a reference the preset's bundle resolves.
    "file_player": {"module": "file_player",
                    "inputs": [("Gate", GATE), ("Rewind", hold(0)), ("File Pos", hold(0)), ("Start Adj", hold(0)),
                               ("End Adj", hold(0)), ("Pitch", hold(0))],
                    "file": True, "atom": True, "controls": {"repeat": 1}, "pins": {"Repeat": "On"},
                    "outputs": ["Output L", "Output R", "File Pos", "Play Length (ms)"]},
}

NEEDS = {
    "atom": "loads no plug-in with an atom port",
    "value_output": "writes only audio outputs, and the module has none",
    "file": "has no way to give the module its file (no presets, no patch:Set)",
}


def audio_inputs(module):
    bridge = json.loads((BUILD / "lv2" / f"wbpack-{module}.lv2" / "bridge.json").read_text())
    audio = next(p for p in bridge["plugins"] if p["variant"] == "audio")
    return [bridge["pins"][p["pin"]]["name"] for p in audio["ports"] if p["kind"] == "audio_in"]


def lv2apply(case, inp, out, block):
    cmd = ["lv2apply", "-i", str(inp), "-o", str(out)]
    for sym, v in case["controls"].items():
        cmd += ["-c", sym, str(v)]
    return cmd + [f"urn:wbpack:lv2:{case['module']}:audio"], None


def lv2file(case, inp, out, block):
    cmd = ["lv2file", "-i", str(inp), "-o", str(out), "-b", str(block), "--ignore-clipping"]
    if case.get("file"):
        cmd += ["-P", PRESET]
    for sym, v in case["controls"].items():
        cmd += ["-p", f"{sym}:{v}"]
    return cmd + [f"urn:wbpack:lv2:{case['module']}:audio"], None


def input_ports(uri):
    """The plug-in's inputs in port order, as lv2info lists them: symbol,
    name, whether a control, default."""
    text = subprocess.run(["lv2info", uri], env=ENV, capture_output=True, text=True, check=True).stdout
    ports = []
    for block in text.split("\n\tPort ")[1:]:
        if "#InputPort" not in block:
            continue
        sym = block.split("Symbol:")[1].split()[0]
        name = block.split("Name:")[1].split("\n")[0].strip()
        default = float(block.split("Default:")[1].split()[0]) if "Default:" in block else 0.0
        ports.append((sym, name, "#ControlPort" in block, default))
    return ports


def control_ports(uri):
    """Every control port in port order, outputs too: symbol, whether an
    input, default."""
    text = subprocess.run(["lv2info", uri], env=ENV, capture_output=True, text=True, check=True).stdout
    return [(b.split("Symbol:")[1].split()[0], "#InputPort" in b,
             float(b.split("Default:")[1].split()[0]) if "Default:" in b else 0.0)
            for b in text.split("\n\tPort ")[1:] if "#ControlPort" in b]


def offsets(case):
    """Volts the plug-in adds to each audio input: its "(volts)" control."""
    controls = {name: case["controls"].get(sym, default)
                for sym, name, control, default in input_ports(f"urn:wbpack:lv2:{case['module']}:audio") if control}
    return [controls.get(f"{pin} (volts)", 0.0) for pin, _ in case["inputs"]]


def ecasound(case, inp, out, block):
    # Controls by position, every one given (outputs hold a place too);
    # channels as the plug-in has.
    uri = f"urn:wbpack:lv2:{case['module']}:audio"
    ports = control_ports(uri)
    values = [str(case["controls"].get(sym, default)) for sym, _, default in ports]
    effect = "-elv2:" + ",".join([uri] + values)
    if not case.get("value_output"):
        # (a module without audio inputs runs along a silent channel)
        return ["ecasound", "-q", f"-b:{block}", f"-f:f32_le,{max(1, len(case['inputs']))},{RATE}", "-i", str(inp),
                f"-f:f32_le,{len(case['outputs'])},{RATE}", "-o", str(out), effect], None
    # A control output is read through ecasound's command interface once
    # the render is done (parameters count from 1).
    index = next(k for k, (_, is_input, _) in enumerate(ports) if not is_input) + 1
    script = (f"cs-add c\nc-add c1\ncs-set-audio-format f32_le,{len(case['inputs'])},{RATE}\n"
              f"cs-set-param -b:{block}\nai-add {inp}\nao-add null\ncop-add {effect}\ncs-connect\nstart\nrun\n"
              f"cop-select 1\ncopp-select {index}\ncopp-get\nq\n")
    return ["ecasound", "-c"], script


# Each host with the call sizes it is run at and what it can give a module.
HOSTS = {"lv2apply": (lv2apply, [1], {"atom"}), "lv2file": (lv2file, [256, 100], {"atom", "file"}),
         "ecasound": (ecasound, [256, 64], {"value_output"})}
PRESET = "wbtest-tape"


def noise_wav(path, rate):
    """A 16-bit WAV of a twentieth of a second of noise, no two stretches of
    which are alike."""
    rng = random.Random(5)
    samples = [rng.randrange(-20000, 20000) for _ in range(rate // 20)]
    body = struct.pack(f"<{len(samples)}h", *samples)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " +
                     struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" +
                     struct.pack("<I", len(body)) + body)
    return path


def preset_bundle(folder, module):
    """A bundle holding a preset of the module's audio variant whose state
    names a file beside it (noise_wav's); returns the file."""
    folder.mkdir(parents=True)
    wav = noise_wav(folder / "noise.wav", RATE)
    head = ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix state: <http://lv2plug.in/ns/ext/state#> .\n")
    about = f"<urn:wbtest:tape> a pset:Preset ; lv2:appliesTo <urn:wbpack:lv2:{module}:audio>"
    (folder / "manifest.ttl").write_text(head + about + " ; rdfs:seeAlso <tape.ttl> .\n")
    (folder / "tape.ttl").write_text(head + about + f' ; rdfs:label "{PRESET}" ;\n'
                                     "  state:state [ <urn:wbpack:lv2:file_player:file> <noise.wav> ] .\n")
    return wav


@pytest.mark.parametrize("host", sorted(HOSTS))
@pytest.mark.parametrize("name", sorted(CASES))
def test_render_equals_wbhost(host, name, tmp_path):
    make_cmd, blocks, gives = HOSTS[host]
    if shutil.which(host) is None:
        pytest.skip(f"{host} is not installed")
    case = CASES[name]
    assert [pin for pin, _ in case["inputs"]] == audio_inputs(case["module"])
    if not case["inputs"] and host == "lv2apply":
        pytest.skip("lv2apply maps its file's channels to audio inputs, and the module has none")
    for need, why in NEEDS.items():
        if case.get(need) and need not in gives:
            pytest.skip(f"{host} {why}")
    feed, ref = patches(case)
    env = ENV
    if case.get("file"):
        wav = preset_bundle(tmp_path / "presets" / "tape.lv2", case["module"])
        env = dict(ENV, LV2_PATH=f"{ENV['LV2_PATH']}:{tmp_path / 'presets'}")
        ref["instances"]["m"]["pins"]["Wave File in"] = str(wav)
    for block in blocks:
        inp, want, got = tmp_path / f"in{block}.wav", tmp_path / f"ref{block}.wav", tmp_path / f"out{block}.wav"
        wbhost_render(feed, inp, 64)
        wbhost_render(ref, want, block)
        cmd, script = make_cmd(case, inp, got, block)
        r = subprocess.run(cmd, env=env, input=script, capture_output=True, text=True, timeout=60)
        if case.get("value_output"):
            # The index after the render, wbhost's last (in volts there).
            assert r.returncode == 0 and "copp-get" in r.stdout, r.stdout + r.stderr
            value = float(r.stdout.split("copp-get")[-1].split()[0])
            frames = read_wav(want)
            assert len({f[0] for f in frames}) > 3, "the index hardly moves"
            assert value == round(frames[-1][0] * 10), f"{host} -b {block}: index {value}, wbhost {frames[-1][0] * 10}"
            continue
        assert r.returncode == 0 and got.exists(), r.stdout + r.stderr
        a, b = read_wav(got), read_wav(want)
        assert len(a) == len(b), f"{len(a)} frames, wbhost {len(b)}"
        assert any(v != 0.0 for frame in b for v in frame), "the module stays silent"
        for i, (x, y) in enumerate(zip(a, b)):
            assert x == y, f"{host} -b {block}: frame {i}: {x}, wbhost {y}"


BUNDLES = sorted((BUILD / "lv2").glob("*.lv2"))
LV2_DIR = Path("/usr/lib/lv2")


def test_every_module_has_a_bundle():
    assert [b.name for b in BUNDLES] == sorted(
        f"wbpack-{p.stem}.lv2" for p in (BUILD / "plugins").glob("*.so"))


def test_bundles_validate():
    if shutil.which("sord_validate") is None or not (LV2_DIR / "core.lv2").is_dir():
        pytest.skip("sordi or lv2-dev is not installed")
    # LV2's own vocabulary bundles: those that declare no plug-in, not every
    # plug-in installed beside them.
    vocab = [str(f) for d in LV2_DIR.glob("*.lv2")
            if (d / "manifest.ttl").is_file() and "lv2:Plugin" not in (d / "manifest.ttl").read_text()
            for f in d.glob("*.ttl")]
    ours = [str(f) for b in BUNDLES for f in b.glob("*.ttl")]
    r = subprocess.run(["sord_validate"] + vocab + ours, capture_output=True, text=True)
    assert r.returncode == 0 and "Found 0 errors" in r.stdout + r.stderr, r.stdout + r.stderr
    assert "warning" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr


@pytest.mark.parametrize("bundle", [b.name for b in BUNDLES])
def test_lv2info_lists_every_port(bundle):
    if shutil.which("lv2info") is None:
        pytest.skip("lilv-utils is not installed")
    bridge = json.loads((BUILD / "lv2" / bundle / "bridge.json").read_text())
    for plugin in bridge["plugins"]:
        text = subprocess.run(["lv2info", plugin["uri"]], env=ENV, capture_output=True, text=True,
                              check=True).stdout
        blocks = text.split("\n\tPort ")[1:]
        assert len(blocks) == len(plugin["ports"]), plugin["uri"]
        for block, port in zip(blocks, plugin["ports"]):
            if port["kind"] in ("volts_in", "value_in"):
                for field in ("Minimum:", "Maximum:", "Default:"):
                    assert field in block, f"{plugin['uri']} port {block.split(':')[0]}: no {field}"
