"""The bundles in jalv on a dummy JACK server: host position follows the
server's transport (time:Position objects, advanced by the bridge between
them) and takes a control change from jalv's standard input; the file
player plays a file restored from a state directory; every other module
runs with its controls set, its outputs recorded by a client of ours.

Uses the server WB_JACK_SERVER names, or starts one of its own.  Run by
ctest (labels lv2 and jack) with WB_BUILD and WB_JACK_PROBE set."""

import json
import os
import random
import shutil
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest
from test_lv2_ardour import CASES as ARDOUR_CASES
from test_lv2_hosts import ENV, read_wav

BUILD = Path(os.environ.get("WB_BUILD", "build/default")).resolve()
PROBE = os.environ.get("WB_JACK_PROBE", str(BUILD / "tests" / "jack_probe"))
RATE, PERIOD, TEMPO = 48000, 256, 240.0  # of a server started here


@pytest.fixture(scope="module")
def jack():
    global RATE, PERIOD
    if shutil.which("jalv") is None or shutil.which("jackd") is None:
        pytest.skip("jalv or jackd is not installed")
    env = dict(os.environ, LV2_PATH=str(BUILD / "lv2"))
    server = None
    if os.environ.get("WB_JACK_SERVER"):
        env["JACK_DEFAULT_SERVER"] = os.environ["WB_JACK_SERVER"]
    else:
        env["JACK_DEFAULT_SERVER"] = f"wblv2_{os.getpid()}"
        server = subprocess.Popen(["jackd", "--no-realtime", "-S", "-t", "5000", "-n", env["JACK_DEFAULT_SERVER"],
                                   "-d", "dummy", "-r", str(RATE), "-p", str(PERIOD)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(150):
        if subprocess.run(["jack_lsp"], env=env, capture_output=True).returncode == 0:
            break
        assert server is None or server.poll() is None, "jackd exited"
        time.sleep(0.1)
    else:
        pytest.fail("the JACK server did not start")
    RATE = int(subprocess.run(["jack_samplerate"], env=env, capture_output=True, text=True).stdout.split()[-1])
    PERIOD = int(subprocess.run(["jack_bufsize"], env=env, capture_output=True, text=True).stdout.split()[-1])
    yield env
    if server:
        server.terminate()
        server.wait()


def record(env, ports, frames, tempo, out):
    r = subprocess.run([PROBE, "--tempo", str(tempo), "--roll-at", str(PERIOD), "--frames", str(frames),
                        "--out", str(out)] + [a for p in ports for a in ("--record", p)],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    data = Path(out).read_bytes()
    n, c = struct.unpack("<qi", data[:12])
    values = struct.unpack(f"<{n * c}f", data[12:])
    return [values[k * n : (k + 1) * n] for k in range(c)]


def test_host_position_follows_the_transport(jack, tmp_path):
    name = f"wbpos{os.getpid()}"
    # The control change comes 4.5 s in, while the probe records (from 1 s).
    jalv = subprocess.Popen(["jalv", "-n", name, "urn:wbpack:lv2:host_position:audio"], env=jack,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        for _ in range(100):
            ports = subprocess.run(["jack_lsp"], env=jack, capture_output=True, text=True).stdout
            if f"{name}:beat" in ports:
                break
            time.sleep(0.05)
        started = time.monotonic()

        def change_later():
            time.sleep(max(0.0, 3.5 - (time.monotonic() - started)))
            jalv.stdin.write("beat_output_mode = 1\n")
            jalv.stdin.flush()

        changer = threading.Thread(target=change_later)
        changer.start()
        play, tempo, bar, beat = record(jack, [f"{name}:{p}" for p in ("play_status", "tempo_bpm", "bar", "beat")],
                                        6 * RATE, TEMPO, tmp_path / "rec.bin")
        changer.join()
    finally:
        jalv.stdin.close()
        jalv.terminate()
        jalv.wait(10)
    start = next(f for f, v in enumerate(play) if v > 0.5)  # the first rolling cycle
    assert all(v == 0.0 for v in play[:start]) and all(v == 1.0 for v in play[start:])
    assert all(v == TEMPO / 10 for v in tempo[start:])
    # The module reads the position once per call, one period here: the
    # transport's beat at that period's first frame, in Track mode until
    # the change, then in Bar mode.
    changed = None
    for f in range(start, len(beat)):
        beats = (f - start) // PERIOD * PERIOD / RATE * TEMPO / 60.0
        want_bar, track = int(beats // 4) + 1, int(beats) + 1
        assert bar[f] == pytest.approx(want_bar / 10, abs=1e-6), f"frame {f}"
        if changed is None and abs(beat[f] - track / 10) > 1e-6:
            changed = f
        if changed is not None:
            assert beat[f] == pytest.approx(((track - 1) % 4 + 1) / 10, abs=1e-6), f"frame {f}"
    assert changed is not None and (changed - start) / RATE > 1.5, "no change in Beat Output Mode seen"


def write_wav16(path, samples, rate):
    body = struct.pack(f"<{len(samples)}h", *samples)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " +
                     struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" +
                     struct.pack("<I", len(body)) + body)


def test_file_player_plays_a_restored_state(jack, tmp_path):
    # A state directory as a host saves one: the file beside it, its
    # name a relative reference, the gate's control at 10 V.
    state = tmp_path / "state"
    state.mkdir()
    rng = random.Random(5)
    samples = [rng.randrange(-20000, 20000) for _ in range(RATE)]  # no two stretches alike
    write_wav16(state / "noise.wav", samples, RATE)
    uri = "urn:wbpack:lv2:file_player:audio"
    (state / "manifest.ttl").write_text(
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        f"<state.ttl> a pset:Preset ; lv2:appliesTo <{uri}> ; rdfs:seeAlso <state.ttl> .\n")
    (state / "state.ttl").write_text(
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
        f"<> a pset:Preset ; lv2:appliesTo <{uri}> ;\n"
        '  lv2:port [ lv2:symbol "gate_volts" ; pset:value 10.0 ] ;\n'
        "  state:state [ <urn:wbpack:lv2:file_player:file> <noise.wav> ] .\n")
    name = f"tape{os.getpid()}"
    jalv = subprocess.Popen(["jalv", "-n", name, "-l", str(state)], env=jack, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if f"{name}:output_l" in subprocess.run(["jack_lsp"], env=jack, capture_output=True, text=True).stdout:
                break
            time.sleep(0.05)
        (got,) = record(jack, [f"{name}:output_l"], RATE // 2, TEMPO, tmp_path / "rec.bin")
    finally:
        jalv.stdin.close()
        jalv.terminate()
        jalv.wait(10)
    # The file repeats (Repeat is on): the recording, from wherever it
    # starts, holds wbhost's render of the same file sample for sample.
    patch = tmp_path / "tape.json"
    patch.write_text(json.dumps({"rate": RATE, "block": PERIOD, "seconds": 4, "outputs": ["t.Output L"],
                                 "instances": {"t": {"plugin": "file_player",
                                                     "pins": {"Wave File in": "state/noise.wav", "Gate": 10}}}}))
    subprocess.run([str(BUILD / "wbhost"), "render", "-q", str(patch), "-o", str(tmp_path / "tape.wav")],
                   check=True, capture_output=True)
    want = [frame[0] for frame in read_wav(tmp_path / "tape.wav")]
    first = next(i for i, v in enumerate(got) if v != 0.0)
    head = list(got[first : first + 16])
    start = next(k for k in range(len(want) - 16) if want[k : k + 16] == head)
    for i in range(first, len(got)):
        assert got[i] == want[start + i - first], f"frame {i}, render frame {start + i - first}"


def audio_ports(uri):
    """The plug-in's audio ports in port order: symbol, whether an output."""
    text = subprocess.run(["lv2info", uri], env=ENV, capture_output=True, text=True, check=True).stdout
    return [(b.split("Symbol:")[1].split()[0], "#OutputPort" in b) for b in text.split("\n\tPort ")[1:]
            if "#AudioPort" in b]


# The modules Ardour runs, with the same pins (host position and the file
# player have tests of their own above).
RUN = {m: c for m, c in ARDOUR_CASES.items() if m not in ("host_position", "file_player")}


@pytest.mark.parametrize("module", sorted(RUN))
def test_module_runs_in_jalv(jack, module, tmp_path):
    """jalv runs the module with its controls set and its inputs silent;
    each output, recorded for a while from some cycle on, is a stretch of
    wbhost's render of the same pins at the server's period (a module with
    a state is further on by then: constant or periodic)."""
    pins, controls, outs = RUN[module]
    uri = f"urn:wbpack:lv2:{module}:audio"
    name = f"run{module[:6]}{os.getpid()}"
    ports = audio_ports(uri)
    symbols = [sym for sym, output in ports if output]
    assert len(symbols) == len(outs)
    cmd = ["jalv", "-n", name] + [a for sym, v in controls.items() for a in ("-c", f"{sym}={v}")] + [uri]
    jalv = subprocess.Popen(cmd, env=jack, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        # Its last audio port: every port is registered by then.
        for _ in range(100):
            if f"{name}:{ports[-1][0]}" in subprocess.run(["jack_lsp"], env=jack, capture_output=True, text=True).stdout:
                break
            time.sleep(0.05)
        else:
            pytest.fail(f"{uri}: no JACK ports")
        recs = record(jack, [f"{name}:{sym}" for sym in symbols], RATE // 4, TEMPO, tmp_path / "rec.bin") \
            if symbols else []
        assert jalv.poll() is None, f"jalv exited ({jalv.returncode})"
    finally:
        jalv.stdin.close()
        jalv.terminate()
        jalv.wait(10)
    if not symbols:
        return  # a control output only: loaded and ran
    patch = tmp_path / "ref.json"
    patch.write_text(json.dumps({"rate": RATE, "block": PERIOD, "seconds": 2, "outputs": [f"m.{o}" for o in outs],
                                 "instances": {"m": {"plugin": module, "pins": pins}}}))
    subprocess.run([str(BUILD / "wbhost"), "render", "-q", str(patch), "-o", str(tmp_path / "ref.wav")],
                   check=True, capture_output=True)
    want = read_wav(tmp_path / "ref.wav")
    for c, (out, got) in enumerate(zip(outs, recs)):
        w = [f[c] for f in want]
        got = list(got)
        assert any(v != 0.0 for v in w), f"{out}: wbhost's render is silent"
        assert any(w[d : d + len(got)] == got for d in range(len(w) - len(got))), f"{out}: not a stretch of wbhost's"
