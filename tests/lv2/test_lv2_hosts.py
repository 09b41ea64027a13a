"""The LV2 bundles in the hosts Debian carries: each render equals, sample
for sample, `wbhost render` of the same patch at the same call sizes.

Every signal reaches the module through a unit delay in both renders: the
host's input file is that delay's output, recorded by wbhost, so the two
modules see the same samples.  Run by ctest (label lv2) with WB_BUILD set
to the build folder."""

import json
import os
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
            body = data[i + 8 : i + 8 + size]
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
                      "transport": {"tempo": 120, "playing": False},
                      "outputs": ["Play Status", "Tempo/BPM", "BAR", "BEAT", "Beat: Fraction", "Time(s)"]},
    "seeded_random": {"module": "seeded_random", "inputs": [("Gate", GATE), ("Seed", hold(42)), ("Plant", PLANT)],
                      "pins": {"Level": 5}, "controls": {"level": 5}, "outputs": ["Output"]},
}


def audio_inputs(module):
    bridge = json.loads((BUILD / "lv2" / f"wbpack-{module}.lv2" / "bridge.json").read_text())
    audio = next(p for p in bridge["plugins"] if p["variant"] == "audio")
    return [bridge["pins"][p["pin"]]["name"] for p in audio["ports"] if p["kind"] == "audio_in"]


def lv2apply(case, inp, out, block):
    cmd = ["lv2apply", "-i", str(inp), "-o", str(out)]
    for sym, v in case["controls"].items():
        cmd += ["-c", sym, str(v)]
    return cmd + [f"urn:wbpack:lv2:{case['module']}:audio"]


def lv2file(case, inp, out, block):
    cmd = ["lv2file", "-i", str(inp), "-o", str(out), "-b", str(block), "--ignore-clipping"]
    for sym, v in case["controls"].items():
        cmd += ["-p", f"{sym}:{v}"]
    return cmd + [f"urn:wbpack:lv2:{case['module']}:audio"]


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


def control_inputs(uri):
    return [(sym, default) for sym, _, control, default in input_ports(uri) if control]


def offsets(case):
    """Volts the plug-in adds to each audio input: its "(volts)" control."""
    controls = {name: case["controls"].get(sym, default)
                for sym, name, control, default in input_ports(f"urn:wbpack:lv2:{case['module']}:audio") if control}
    return [controls.get(f"{pin} (volts)", 0.0) for pin, _ in case["inputs"]]


def ecasound(case, inp, out, block):
    # Controls by position, every one given; channels as the plug-in has.
    uri = f"urn:wbpack:lv2:{case['module']}:audio"
    values = [str(case["controls"].get(sym, default)) for sym, default in control_inputs(uri)]
    return ["ecasound", "-q", f"-b:{block}", f"-f:f32_le,{len(case['inputs'])},{RATE}", "-i", str(inp),
            f"-f:f32_le,{len(case['outputs'])},{RATE}", "-o", str(out), "-elv2:" + ",".join([uri] + values)]


# Each host with the call sizes it is run at.
HOSTS = {"lv2apply": (lv2apply, [1]), "lv2file": (lv2file, [256, 100]), "ecasound": (ecasound, [256, 64])}


@pytest.mark.parametrize("host", sorted(HOSTS))
@pytest.mark.parametrize("name", sorted(CASES))
def test_render_equals_wbhost(host, name, tmp_path):
    make_cmd, blocks = HOSTS[host]
    if shutil.which(host) is None:
        pytest.skip(f"{host} is not installed")
    case = CASES[name]
    assert [pin for pin, _ in case["inputs"]] == audio_inputs(case["module"])
    if not case["inputs"] and host != "lv2file":
        pytest.skip(f"{host} needs an audio input")
    feed, ref = patches(case)
    for block in blocks:
        inp, want, got = tmp_path / f"in{block}.wav", tmp_path / f"ref{block}.wav", tmp_path / f"out{block}.wav"
        wbhost_render(feed, inp, 64)
        wbhost_render(ref, want, block)
        r = subprocess.run(make_cmd(case, inp, got, block), env=ENV, capture_output=True, text=True)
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
