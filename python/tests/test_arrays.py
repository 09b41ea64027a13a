"""Arrays in, automation, notes and chunked renders, each against its command-line equivalent."""
import copy
import json
import math
import os
import struct

import numpy as np
import pytest

import wbpack
from test_wbpack import EXAMPLES, SMALL, cli, read_float_wav


def cli_render(patch_dict, tmp_path, name="p"):
    """wbhost render of a dict (files relative to tmp_path), as (channels, frames) float32."""
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(patch_dict))
    out = tmp_path / f"{name}.wav"
    r = cli("render", "-q", "--bits", "32f", str(path), "-o", str(out))
    assert r.returncode == 0, r.stderr
    return read_float_wav(out)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# ------------------------------------------------------------------ refusals

OVERRIDES = [("seconds", -1), ("seconds", 0), ("seconds", float("nan")), ("seconds", 4000),
             ("rate", 0), ("rate", -5), ("rate", float("nan")), ("block", 0), ("block", -1), ("block", 64.5),
             ("block", 70000)]


@pytest.mark.parametrize("key,value", OVERRIDES, ids=[f"{k}={v}" for k, v in OVERRIDES])
def test_invalid_overrides_are_refused_with_the_cli_message(key, value, tmp_path):
    r = cli("render", "-q", EXAMPLES[0], "-o", str(tmp_path / "x.wav"), f"--{key}", str(value))
    assert r.returncode == 2
    p = wbpack.Patch(SMALL)
    for call in (lambda: p.render(**{key: value}), lambda: p.open(**{key: value})):
        with pytest.raises(ValueError) as e:
            call()
        assert "--" + str(e.value) == r.stderr.splitlines()[0]


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), np.float64("nan")])
def test_a_non_finite_value_is_named_not_a_json_parse_error(value):
    p = wbpack.Patch(SMALL)
    with pytest.raises(wbpack.PatchError, match=r"^<dict>: instances\.env\.pins\.Attack \(s\): -?(nan|inf) is not a finite number$"):
        p.set("env.Attack (s)", value)
    with pytest.raises(wbpack.PatchError, match=r"events\[0\]\.to: -?(nan|inf) is not a finite number"):
        p.events([{"at": 0.1, "set": "pan.Volume", "to": value}])
    with pytest.raises(wbpack.PatchError, match=r"^<dict>: instances\.pan\.pins\.Volume: -?(nan|inf) is not"):
        wbpack.Patch(dict(SMALL, instances=dict(SMALL["instances"], pan={"plugin": "panner", "pins": {"Volume": value}})))
    with pytest.raises(wbpack.PatchError, match=r"^<dict>: notes\[0\]\[0\]: -?(nan|inf) is not"):
        p.notes([(value, 60, 100, 0.1)], gate="env.Gate/Trigger")
    with pytest.raises(wbpack.PatchError, match=r"automate\('pan.Pan_Mode'\)\[0\]\[0\]: -?(nan|inf) is not"):
        p.automate("pan.Pan_Mode", [(value, 1)])
    with pytest.raises(ValueError, match="sample 3 is"):
        p.render(inputs={"pan.Audio_In": np.array([0, 0, 0, value, 0], dtype=np.float64)})
    assert np.array_equal(p.render(), wbpack.Patch(SMALL).render())  # nothing changed


def test_json_text_is_never_taken_for_a_path(tmp_path):
    with pytest.raises(wbpack.PatchError, match=r"^<text>: a patch is a JSON object$"):
        wbpack.Patch('  [{"instances": {}}]')
    assert np.array_equal(wbpack.Patch("\n " + json.dumps(SMALL)).render(), wbpack.Patch(SMALL).render())
    odd = tmp_path / "[draft].json"  # a path is a path when given as one
    odd.write_text(json.dumps(SMALL))
    assert np.array_equal(wbpack.Patch(odd).render(), wbpack.Patch(SMALL).render())


# ---------------------------------------------------------- chunked renders

CHUNKS = [[1] * 50 + [40000], [255, 257], [256], [1000, 7, 4096], [100000]]


@pytest.mark.parametrize("patch", EXAMPLES, ids=os.path.basename)
def test_chunks_joined_equal_one_whole_render(patch):
    p = wbpack.Patch(patch)
    whole = p.render()
    for sizes in CHUNKS:
        with p.open() as s:
            parts, k = [], 0
            while s.left:
                parts.append(s.process(min(sizes[k % len(sizes)], s.left)))
                k += 1
            assert s.position == whole.shape[1]
        assert same_bits(np.concatenate(parts, axis=1), whole), sizes


def test_a_stream_refuses_frames_past_its_end_and_misaligned_fed_chunks():
    p = wbpack.Patch(SMALL)
    s = p.open(seconds=0.01)
    assert s.process(400).shape == (2, 400)
    with pytest.raises(wbpack.PatchError, match="42 frames asked; the stream has 41 left of 441"):
        s.process(42)
    assert s.process(41).shape == (2, 41) and s.left == 0
    f = p.open(feed=["pan.Volume"])
    with pytest.raises(wbpack.PatchError, match=r"end on a block boundary \(a multiple of 256 frames"):
        f.process(inputs={"pan.Volume": np.zeros(100, np.float32)})
    with pytest.raises(wbpack.PatchError, match="its chunk is missing"):
        f.process(256)
    with pytest.raises(wbpack.PatchError, match="is not fed"):
        f.process(inputs={"pan.Volume": np.zeros(256, np.float32), "pan.Audio_In": np.zeros(256, np.float32)})


# -------------------------------------------------------------- arrays in

def wav_source_patch(pin, file, base=SMALL):
    d = copy.deepcopy(base)
    inst, name = pin.split(".", 1)
    d["instances"][inst].get("pins", {}).pop(name, None)
    d.setdefault("sources", []).append({"type": "wav", "to": pin, "file": file})
    return d


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_array_inputs_equal_the_cli_with_the_same_samples_as_a_wav_source(dtype, tmp_path):
    rng = np.random.default_rng(7)
    frames = wbpack.Patch(SMALL).frames
    # Into a summed input (beside the saw) and into the volume; shorter than the render: 0 after.
    audio = rng.uniform(-0.4, 0.4, frames).astype(dtype)
    volume = np.linspace(1.0, -0.5, frames - 1000).astype(dtype)
    got = wbpack.Patch(SMALL).render(inputs={"pan.Audio_In": audio, "pan.Volume": volume})
    wbpack.write_wav(tmp_path / "a.wav", audio.astype(np.float32)[None, :], 44100)
    wbpack.write_wav(tmp_path / "v.wav", volume.astype(np.float32)[None, :], 44100)
    d = wav_source_patch("pan.Volume", "v.wav", wav_source_patch("pan.Audio_In", "a.wav"))
    want = cli_render(d, tmp_path)
    assert same_bits(got, want)
    assert not same_bits(got, wbpack.Patch(SMALL).render())
    # Fed chunk by chunk to a stream: the same samples again.
    whole = np.concatenate([volume, np.zeros(1000, dtype)])
    with wbpack.Patch(SMALL).open(inputs={"pan.Audio_In": audio}, feed=["pan.Volume"]) as s:
        parts = [s.process(inputs={"pan.Volume": whole[k:k + 512]}) for k in range(0, frames, 512)]
    assert same_bits(np.concatenate(parts, axis=1), want)


def test_a_wav_source_reads_pcm_and_refuses_what_it_cannot_play(tmp_path):
    pcm = (np.arange(-1000, 1000, dtype=np.int16) * 16).astype("<i2")
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + pcm.nbytes, b"WAVE", b"fmt ", 16, 1, 1, 44100,
                         88200, 2, 16, b"data", pcm.nbytes)
    (tmp_path / "pcm.wav").write_bytes(header + pcm.tobytes())
    got = cli_render(wav_source_patch("pan.Audio_In", "pcm.wav"), tmp_path)
    want = wbpack.Patch(SMALL).render(inputs={"pan.Audio_In": pcm.astype(np.float64) / 32768})
    assert same_bits(got, want)
    (tmp_path / "rate.wav").write_bytes(header.replace(struct.pack("<II", 44100, 88200), struct.pack("<II", 48000, 96000)) + pcm.tobytes())
    for file, words in [("rate.wav", "is at 48000 Hz; the patch renders at 44100 Hz"), ("nope.wav", "does not exist")]:
        path = tmp_path / "bad.json"
        path.write_text(json.dumps(wav_source_patch("pan.Audio_In", file)))
        r = cli("render", "-q", str(path), "-o", str(tmp_path / "x.wav"))
        assert r.returncode == 3 and words in r.stderr, r.stderr
        with pytest.raises(wbpack.PatchError, match=words):
            wbpack.Patch(str(path))
    d = copy.deepcopy(SMALL)
    d["sources"].append({"type": "array", "to": "pan.Volume"})
    path = tmp_path / "array.json"
    path.write_text(json.dumps(d))
    r = cli("render", "-q", str(path), "-o", str(tmp_path / "x.wav"))
    assert r.returncode == 3 and "an array source plays only from Python" in r.stderr


# ------------------------------------------------------------- automation

def first_difference(a, b):
    d = np.flatnonzero((a != b).any(axis=0))
    return int(d[0]) if d.size else None


def test_automation_reaches_enum_pins_at_exact_samples_and_sample_pins_as_their_stream(tmp_path):
    base = wbpack.Patch(SMALL)
    plain = base.render()
    # An enum pin at audio rate: one event per change, at its sample.
    modes = np.zeros(base.frames, dtype=np.int32)
    modes[1500:7000] = 3
    modes[7000:] = 1
    auto = wbpack.Patch(SMALL).automate("pan.Pan_Mode", modes).render()
    d = copy.deepcopy(SMALL)
    d["instances"]["pan"]["pins"]["Pan_Mode"] = 0
    d["events"] = [{"sample": 1500, "set": "pan.Pan_Mode", "to": 3}, {"sample": 7000, "set": "pan.Pan_Mode", "to": 1}]
    assert same_bits(auto, cli_render(d, tmp_path, "enum"))
    assert first_difference(auto, plain) == 1500
    # The same as (seconds, value) pairs: the events at round(seconds x rate).
    pairs = wbpack.Patch(SMALL).automate("pan.Pan_Mode", [(0, "Balanced"), (1500 / 44100, "Peak2"), (7000 / 44100, 1)])
    assert same_bits(pairs.render(), auto)
    as_array = np.array([[0, 0], [1500 / 44100, 3], [7000 / 44100, 1]])
    assert same_bits(wbpack.Patch(SMALL).automate("pan.Pan_Mode", as_array).render(), auto)
    # A sample pin at audio rate, in volts: its stream, float32(volts / 10), as a wav source plays it.
    volts = np.sin(np.arange(base.frames) / 300.0) * 7.5
    got = wbpack.Patch(SMALL).automate("pan.Audio_In", volts).render()
    wbpack.write_wav(tmp_path / "auto.wav", (volts / 10).astype(np.float32)[None, :], 44100)
    d = copy.deepcopy(SMALL)
    d["sources"].append({"type": "wav", "to": "pan.Audio_In", "file": "auto.wav"})  # summed with the saw
    assert same_bits(got, cli_render(d, tmp_path, "sample"))
    # A fixed sample pin automated by pairs: held steps, as events give them.
    steps = wbpack.Patch(SMALL).automate("env.Sustain (0/10+)", [(0.05, 2.0), (0.2, 8.0)])
    d = copy.deepcopy(SMALL)
    del d["instances"]["env"]["pins"]["Sustain (0/10+)"]
    d["events"] = [{"at": 0.05, "set": "env.Sustain (0/10+)", "to": 2.0}, {"at": 0.2, "set": "env.Sustain (0/10+)", "to": 8.0}]
    assert same_bits(steps.render(), cli_render(d, tmp_path, "steps"))
    # Automating again replaces the earlier automation.
    again = wbpack.Patch(SMALL).automate("pan.Pan_Mode", modes).automate("pan.Pan_Mode", [(0, "Balanced")])
    assert same_bits(again.render(), plain)


# ------------------------------------------------------------------ notes

def midi_file(notes, ppq=480):
    """A format-0 file at 120 BPM: (seconds, note, velocity, duration) each, releases first at one tick."""
    def vlq(n):
        out = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            out.insert(0, 0x80 | (n & 0x7F))
        return bytes(out)
    ev = []
    for t, note, vel, dur in notes:
        ev.append((round(t * 2 * ppq), 1, bytes([0x90, note, vel])))
        ev.append((round((t + dur) * 2 * ppq), 0, bytes([0x80, note, 0])))
    ev.sort(key=lambda e: (e[0], e[1]))
    track, now = vlq(0) + b"\xff\x51\x03\x07\xa1\x20", 0
    for tick, _, data in ev:
        track += vlq(tick - now) + data
        now = tick
    track += vlq(0) + b"\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ppq) + b"MTrk" + struct.pack(">I", len(track)) + track


NOTE_PATCH = {
    "rate": 44100, "block": 128, "seconds": 1.5,
    "instances": {"env": {"plugin": "envelope_hahdsr", "pins": {"Attack (s)": 0.002, "Decay (s)": 0.05, "Sustain (0/10+)": 6, "Release (s)": 0.05}},
                  "pan": {"plugin": "panner"}},
    "wires": [["env.Out", "pan.Volume"]],
    "outputs": ["pan.Left", "env.Out"],
}
# Legato (a new note under a held one), a note right where one ends, a rest, overlapping releases.
NOTES = [(0.0, 60, 100, 0.25), (0.125, 67, 90, 0.25), (0.375, 64, 80, 0.125), (0.5, 72, 127, 0.125),
         (0.75, 48, 64, 0.5), (0.875, 55, 64, 0.125)]


def test_notes_from_python_play_as_the_same_notes_from_a_midi_file(tmp_path):
    (tmp_path / "n.mid").write_bytes(midi_file(NOTES))
    d = copy.deepcopy(NOTE_PATCH)
    d["sources"] = [{"type": "midi", "file": "n.mid", "gate": "env.Gate/Trigger", "pitch": "pan.Audio_In", "root": 57, "level": 8}]
    from_file = cli_render(d, tmp_path, "midi")
    p = wbpack.Patch(NOTE_PATCH).notes(NOTES, gate="env.Gate/Trigger", pitch="pan.Audio_In", root=57, level=8)
    got = p.render()
    assert same_bits(got, from_file)
    assert same_bits(cli_render(p.to_dict(), tmp_path, "notes"), got)  # the patch language's notes source
    assert np.abs(got).max() > 0
    with pytest.raises(wbpack.PatchError, match=r"notes\[0\]\[3\]: a note's duration must be above 0 seconds"):
        wbpack.Patch(NOTE_PATCH).notes([(0, 60, 100, 0)], gate="env.Gate/Trigger")
    with pytest.raises(wbpack.PatchError, match=r"notes\[0\]\[2\]: must be a whole number from 1 to 127"):
        wbpack.Patch(NOTE_PATCH).notes([(0, 60, 0, 1)], gate="env.Gate/Trigger")
