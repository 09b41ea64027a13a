"""wbpack against wbhost render, and sweeps locally and on a Dask cluster."""
import glob
import json
import os
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import wbpack

SOURCE = os.environ.get("WB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WBHOST = os.environ["WB_WBHOST"]
EXAMPLES = sorted(glob.glob(os.path.join(SOURCE, "examples", "patches", "*.json")))
SMALL = {
    "rate": 44100, "block": 256, "seconds": 0.25,
    "instances": {
        "clk": {"plugin": "clock", "pins": {"Freq": 8}},
        "env": {"plugin": "envelope_hahdsr", "pins": {"Attack (s)": 0.01, "Decay (s)": 0.05, "Sustain (0/10+)": 5}},
        "pan": {"plugin": "panner", "pins": {"Pan_Mode": "Balanced"}},
    },
    "sources": [{"to": "pan.Audio_In", "type": "saw", "freq": 110, "amp": 3}],
    "wires": [["clk.Clock", "env.Gate/Trigger"], ["env.Out", "pan.Volume"]],
    "outputs": ["pan.Left", "pan.Right"],
}


def read_float_wav(path):
    """(channels, frames) float32 from a 32-bit float WAV, chunk by chunk."""
    with open(path, "rb") as f:
        data = f.read()
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt ":
            channels = struct.unpack("<H", body[2:4])[0]
        elif cid == b"data":
            samples = np.frombuffer(body, dtype="<f4")
        at += 8 + size + (size & 1)
    return samples.reshape(-1, channels).T


def cli(*args):
    return subprocess.run([WBHOST, *args], capture_output=True, text=True)


@pytest.mark.parametrize("patch", EXAMPLES, ids=os.path.basename)
def test_render_equals_the_cli_bit_for_bit(patch, tmp_path):
    out = tmp_path / "cli.wav"
    r = cli("render", "-q", "--bits", "32f", patch, "-o", str(out))
    assert r.returncode == 0, r.stderr
    audio = wbpack.Patch(patch).render()
    assert audio.dtype == np.float32
    want = read_float_wav(out)
    assert audio.shape == want.shape
    assert np.array_equal(audio.view(np.uint32), want.view(np.uint32))


FLOAT_FILES = ["out.wav", "out.aiff", "out.w64"]


def test_float_renders_of_one_patch_are_the_same_bytes(tmp_path):
    # A time-stamped chunk would differ between renders a second apart.
    path = tmp_path / "p.json"
    path.write_text(json.dumps(SMALL))
    def render_all(folder):
        folder.mkdir()
        for name in FLOAT_FILES:
            r = cli("render", "-q", "--bits", "32f", str(path), "-o", str(folder / name))
            assert r.returncode == 0, r.stderr
        return {name: (folder / name).read_bytes() for name in FLOAT_FILES}
    first = render_all(tmp_path / "one")
    time.sleep(1.1)
    second = render_all(tmp_path / "two")
    for name in FLOAT_FILES:
        assert first[name] == second[name], name
        assert b"PEAK" not in first[name], name
    wbpack.write_wav(tmp_path / "py.wav", wbpack.Patch(SMALL).render(), 44100)
    assert (tmp_path / "py.wav").read_bytes() == first["out.wav"]  # as a sweep's files are


def test_overrides_sets_and_events_change_the_render_as_the_patch_would():
    p = wbpack.Patch(SMALL)
    assert p.render(seconds=0.1, block=64).shape == (2, 4410)
    base = p.render()
    p.set("pan.Pan_Mode", "Peak2").events([{"at": 0.1, "set": "pan.Pan_Mode", "to": "Balanced"}])
    changed = p.render()
    assert not np.array_equal(base, changed)
    edited = dict(SMALL, events=[{"at": 0.1, "set": "pan.Pan_Mode", "to": "Balanced"}])
    edited["instances"] = json.loads(json.dumps(SMALL["instances"]))
    edited["instances"]["pan"]["pins"]["Pan_Mode"] = "Peak2"
    assert np.array_equal(changed, wbpack.Patch(edited).render())


BAD = [
    {"instances": {}, "outputs": ["a.Out"]},
    {"instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Nope"]},
    {"instances": {"a": {"plugin": "no_such_plugin"}}, "outputs": ["a.Out"]},
    {"instances": {"a": {"plugin": "../evil.so"}}, "outputs": ["a.Out"]},
    {"instances": {"a": {"plugin": "panner", "pins": {"Pan_Mode": "Sideways"}}}, "outputs": ["a.Left"]},
    {"rate": 5, "instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Out"]},
    {"instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Out"], "colour": "red"},
]


@pytest.mark.parametrize("bad", BAD, ids=range(len(BAD)))
def test_patch_errors_carry_the_cli_message(bad, tmp_path):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(bad))
    r = cli("render", "-q", str(path), "-o", str(tmp_path / "x.wav"))
    assert r.returncode == 3
    with pytest.raises(wbpack.PatchError) as e:
        wbpack.Patch(str(path))
    assert r.stderr.strip() == "wbhost render: " + str(e.value)


def test_plugins_and_info_are_what_wbhost_lists():
    names = [p["name"] for p in wbpack.plugins()]
    assert {"envelope_hahdsr", "panner", "file_player", "clock"} <= set(names)
    r = cli("info", "--json", "panner")
    assert r.returncode == 0
    assert wbpack.info("panner") == json.loads(r.stdout)[0]


def test_metadata_is_the_plugins_own():
    m = wbpack.metadata("clock")
    assert m["note"] is None and m["category"] == "Sequencing"
    assert [(p["name"], p.get("read")) for p in m["pins"]][:3] == [
        ("Freq", "call"), ("Reset", "event"), ("Cycles", "call")]
    assert m == wbpack.info("clock")["metadata"]


def test_threads_render_alike():
    p = wbpack.Patch(SMALL)
    want = p.render()
    got = [None] * 4
    def run(i):
        got[i] = wbpack.Patch(SMALL).render()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in got:
        assert np.array_equal(g, want)


GRID = {"env.Attack (s)": [0.001, 0.01, 0.05], "env.Decay (s)": [0.02, 0.1], "pan.Pan_Mode": ["Balanced", "Peak1", "Peak2", "Analogue"]}


def manifest(out):
    with open(os.path.join(out, "manifest.json")) as f:
        return json.load(f)["variations"]


def test_sweep_on_a_dask_cluster_equals_the_serial_one(tmp_path):
    distributed = pytest.importorskip("distributed")
    serial = wbpack.sweep(SMALL, GRID, tmp_path / "serial", workers=1)
    assert len(serial) == 24 and all(not r["error"] for r in serial)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        rows = wbpack.sweep(SMALL, GRID, tmp_path / "dask", executor=client)
    assert [r["params"] for r in rows] == [r["params"] for r in serial]
    for a, b in zip(serial, rows):
        assert a["peak"] == b["peak"] and a["rms"] == b["rms"] and not b["error"]
        assert np.array_equal(read_float_wav(tmp_path / "serial" / a["file"]), read_float_wav(tmp_path / "dask" / b["file"]))
    assert len(manifest(tmp_path / "dask")) == 24
    with open(tmp_path / "dask" / "manifest.csv") as f:
        assert len(f.readlines()) == 25


def test_an_interrupted_sweep_resumes_and_a_failing_variation_is_recorded(tmp_path):
    out = tmp_path / "s"
    grid = [{"pan.Pan_Mode": m} for m in ["Balanced", "Peak1", "Sideways", "Peak2", "Peak3"]]
    rows = wbpack.sweep(SMALL, grid, out, workers=2, format="npy")
    assert [bool(r["error"]) for r in rows] == [False, False, True, False, False]
    assert "Sideways" in rows[2]["error"]
    assert np.load(out / rows[4]["file"]).shape == (2, 11025)
    # Interrupted after the first two, in the middle of the third's row.
    with open(out / "manifest.csv", newline="") as f:
        lines = f.readlines()
    with open(out / "manifest.csv", "w", newline="") as f:
        f.writelines(lines[:3])
        f.write(lines[3][:10])
    # Rows come in the order variations finished: keep what the cut CSV lists.
    listed = {int(line.split(",")[0]) for line in lines[1:3]}
    kept = {r["file"]: os.stat(out / r["file"]).st_mtime_ns for r in rows if r["variation"] in listed and r["file"]}
    before = {r["file"]: np.load(out / r["file"]) for r in rows if r["variation"] not in listed and r["file"]}
    for f in before:
        os.remove(out / f)
    again = wbpack.sweep(SMALL, grid, out, workers=2, format="npy")
    assert [r["params"] for r in again] == [r["params"] for r in rows]
    assert {f: os.stat(out / f).st_mtime_ns for f in kept} == kept  # not redone
    for f, audio in before.items():
        assert np.array_equal(np.load(out / f), audio)
    assert len(manifest(out)) == 5


def test_an_interpreter_without_numpy_is_told_what_to_run():
    # As a python3 first on a PATH that is not Debian's, without NumPy.
    code = "import sys; sys.modules['numpy'] = None; import wbpack"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode != 0
    assert "Run it with /usr/bin/python3" in r.stderr and "python3-numpy" in r.stderr
