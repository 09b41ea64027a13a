"""Sweeps that cannot mix up two runs, report progress and write the same bytes every time."""
import copy
import json
import os

import numpy as np
import pytest

import wbpack
from test_wbpack import SMALL

GRID_A = {"env.Attack (s)": [0.001, 0.02], "pan.Pan_Mode": ["Balanced", "Peak2"]}
GRID_B = {"env.Attack (s)": [0.005, 0.03], "pan.Pan_Mode": ["Peak1", "Peak3"]}


def head(out):
    with open(os.path.join(out, "manifest.json")) as f:
        return json.load(f)


def test_a_sweep_resumes_only_into_a_folder_of_its_own(tmp_path):
    out = tmp_path / "s"
    a = wbpack.sweep(SMALL, GRID_A, out, workers=2, format="npy")
    h = head(out)
    assert len(h["patch_sha256"]) == 64 and len(h["grid_sha256"]) == 64 and h["count"] == 4
    (out / "notes.txt").write_text("mine")
    other = copy.deepcopy(SMALL)
    other["instances"]["clk"]["pins"]["Freq"] = 4
    for patch, grid in [(SMALL, GRID_B), (other, GRID_A), (SMALL, [{"pan.Pan_Mode": "Peak1"}])]:
        with pytest.raises(wbpack.SweepMismatch, match="made by another sweep .* Pass fresh=True"):
            wbpack.sweep(patch, grid, out, workers=2, format="npy")
    with pytest.raises(wbpack.SweepMismatch):  # the format is part of the grid's hash
        wbpack.sweep(SMALL, GRID_A, out, workers=2, format="wav")
    assert head(out) == h  # a refused sweep leaves the folder as it was
    os.rename(out / "manifest.json", tmp_path / "kept.json")  # rows of unknown origin: refused too
    with pytest.raises(wbpack.SweepMismatch):
        wbpack.sweep(SMALL, GRID_A, out, workers=2, format="npy")
    os.rename(tmp_path / "kept.json", out / "manifest.json")
    assert [r["params"] for r in wbpack.sweep(SMALL, GRID_A, out, workers=2, format="npy")] == [r["params"] for r in a]
    b = wbpack.sweep(other, GRID_B, out, workers=2, format="npy", fresh=True)
    assert [json.loads(r["params"]) for r in b] == wbpack.variations(GRID_B)
    assert head(out)["patch_sha256"] != h["patch_sha256"] and len(head(out)["variations"]) == 4
    with open(out / "manifest.csv") as f:
        assert len(f.readlines()) == 5  # the old rows went with the old sweep
    assert (out / "notes.txt").read_text() == "mine"  # files a sweep does not write stay
    want = wbpack.Patch(other).set("env.Attack (s)", 0.03).set("pan.Pan_Mode", "Peak3").render()
    assert np.array_equal(np.load(out / b[3]["file"]), want)


def test_sweep_files_are_byte_reproducible_and_progress_is_reported(tmp_path):
    seen = []
    rows = wbpack.sweep(SMALL, GRID_A, tmp_path / "one", workers=2, progress=lambda *a: seen.append(a))
    wbpack.sweep(SMALL, GRID_A, tmp_path / "two", workers=1, progress=False)
    for r in rows:
        one = (tmp_path / "one" / r["file"]).read_bytes()
        two = (tmp_path / "two" / r["file"]).read_bytes()
        assert one == two and b"PEAK" not in one
    assert [s[0] for s in seen] == sorted(s[0] for s in seen) and seen[-1][:2] == (4, 4)
    assert all(s[2] > 0 for s in seen)  # variations per second


def test_a_progress_bar_counts_variations_per_second(tmp_path, capsys):
    pytest.importorskip("tqdm")
    wbpack.sweep(SMALL, GRID_A, tmp_path, workers=1, progress=True)  # True: a bar even off a terminal
    err = capsys.readouterr().err
    assert "4/4" in err and "variation/s" in err


def test_workers_in_another_folder_find_the_patch_files(tmp_path, monkeypatch):
    import concurrent.futures as cf
    from test_wbpack import SOURCE

    monkeypatch.chdir(SOURCE)
    p = wbpack.Patch("examples/patches/01_midi_melody.json")  # its MIDI and wave files relative to it
    with cf.ProcessPoolExecutor(max_workers=1, initializer=os.chdir, initargs=("/",)) as pool:
        rows = wbpack.sweep(p, [{"env.Attack (s)": 0.01}], tmp_path, executor=pool, format="npy")
    assert not rows[0]["error"], rows[0]["error"]
    assert np.array_equal(np.load(tmp_path / rows[0]["file"]), wbpack.Patch(p).set("env.Attack (s)", 0.01).render())


def test_a_closed_stream_refuses_to_process():
    s = wbpack.Patch(SMALL).open()
    s.close()
    with pytest.raises(wbpack.PatchError, match="the stream is closed"):
        s.process(10)


def test_a_changed_input_file_or_plug_in_is_another_sweep(tmp_path):
    def source(samples):
        wbpack.write_wav(tmp_path / "in.wav", np.asarray(samples, np.float32)[None, :], 44100)
    source([0.1] * 100)
    d = copy.deepcopy(SMALL)
    d["sources"].append({"type": "wav", "to": "pan.Audio_In", "file": "in.wav"})
    p = wbpack.Patch(d, base_dir=tmp_path)
    assert str(tmp_path / "in.wav") in p._checked.files and any(f.endswith("panner.so") for f in p._checked.files)
    wbpack.sweep(p, GRID_A, tmp_path / "s", workers=1, format="npy")
    wbpack.sweep(p, GRID_A, tmp_path / "s", workers=1, format="npy")  # the same files: resumed
    source([0.2] * 100)
    with pytest.raises(wbpack.SweepMismatch):
        wbpack.sweep(p, GRID_A, tmp_path / "s", workers=1, format="npy")


def test_a_cluster_of_dask_processes_writes_what_a_local_pool_writes(tmp_path):
    # As on a real cluster: dask-scheduler and dask-worker started as commands
    # (elsewhere: another folder), a patch with an automation array large
    # enough to be sent to each worker once.
    import shutil
    import socket
    import subprocess
    import sys

    distributed = pytest.importorskip("distributed")
    if not (shutil.which("dask-scheduler") and shutil.which("dask-worker")):
        pytest.skip("Debian's dask-scheduler and dask-worker commands are not installed")
    p = wbpack.Patch(SMALL).automate("pan.Audio_In", np.linspace(-2, 2, 300000))  # 1.2 MB, longer than played
    grid = {"env.Attack (s)": [0.001, 0.01, 0.05], "pan.Pan_Mode": ["Balanced", "Peak1", "Peak2"]}
    local = wbpack.sweep(p, grid, tmp_path / "local", workers=2)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    run = dict(cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               env=dict(os.environ, PYTHONPATH=os.pathsep.join(x for x in sys.path if x)))
    procs = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"], **run)]
    try:
        procs.append(subprocess.Popen(["dask-worker", address, "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
                                      **run))
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=120)
            rows = wbpack.sweep(p, grid, tmp_path / "dask", executor=client)
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait(timeout=30)
    assert len(rows) == 9 and rows == [dict(r, seconds=d["seconds"]) for r, d in zip(local, rows)]
    for r in rows:
        assert not r["error"]
        assert (tmp_path / "dask" / r["file"]).read_bytes() == (tmp_path / "local" / r["file"]).read_bytes()
    assert head(tmp_path / "dask")["patch_sha256"] == head(tmp_path / "local")["patch_sha256"]
