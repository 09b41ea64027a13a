"""The audio variants in Ardour, headless: one session made with
ardour7-lua holds every module on a track of its own, its controls set
(the tracks' inputs are silent: the controls' volts drive the modules);
each track's outputs go to master channels of their own, the panners
bypassed, and ardour7-export renders the master bus in one file, checked
against wbhost's render of the same pins:

- "exact": every frame equal;
- "settled": Ardour runs its plug-ins while it loads the session, before
  the export starts and for a time that varies, so a module with a state
  is further on: an export's second half equals a stretch of wbhost's
  render (unit delay, envelope, clock, the file player repeating a file
  its saved state names: constant or periodic by then);
- "transport": host position follows Ardour's transport, which rolls from
  0 at 120 BPM in 4/4 with beats in ticks of 1/1920: Play Status, Tempo,
  BAR and Time equal, Beat: Fraction within a tick where BEAT agrees, and
  BEAT steps at most 1024 frames after wbhost's (Ardour's own cycle).

The session is made without Ardour's automatic connections, which a
thread of its own makes (a session saved before it is done is silent),
and with a configuration folder of its own (another Ardour at the same
time reads its files half written).  Ardour's export itself now and then
writes a stray value into the first frame of a cycle on master channels
whatever feeds them, none at all included (a value from elsewhere, seen
in sessions without a plug-in under load): the master bus is the value
two exports agree on, frame by frame, and two channels nothing feeds
must be silent in it.

Run by ctest (label lv2) with WB_BUILD set; skipped without Ardour."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from test_lv2_hosts import noise_wav, read_wav

BUILD = Path(os.environ.get("WB_BUILD", "build/default")).resolve()
RATE = 48000
WITNESSES = 2

# module: pins (wbhost's names and values), the same by LV2 symbol, the
# outputs exported (every audio output of the audio variant) with their check.
CASES = {
    "unit_delay": ({"Active": "ON", "Signal In": 2.5}, {"active": 1, "signal_in_volts": 2.5},
                   {"Out": "settled"}),
    "panner": ({"Audio_In": 1, "Pan +/-5": 2.5}, {"audio_in_volts": 1.0, "pan_5_volts": 2.5},
               {"Left": "exact", "Right": "exact"}),
    "clock": ({"Freq": 80, "Mode": "Hz"}, {"freq": 80, "mode": 0}, {"Clock": "settled", "Impulse": "settled"}),
    "envelope_hahdsr": ({"Gate/Trigger": 10, "Attack (s)": 0.0078125, "Decay (s)": 0.015625, "Sustain (0/10+)": 5,
                         "Output Contour": "Exp"},
                        {"gate_trigger_volts": 10, "attack_s": 0.0078125, "decay_s": 0.015625,
                         "sustain_0_10_volts": 5, "output_contour": 1}, {"Out": "settled"}),
    "seeded_random": ({"Gate": 10, "Seed": 42, "Level": 5}, {"gate_volts": 10, "seed_volts": 42, "level": 5},
                      {"Output": "exact"}),
    "host_position": ({"Beat Output Mode": "Bar"}, {"beat_output_mode": 1},
                      {"Play Status": "exact", "Tempo/BPM": "exact", "BAR": "exact", "BEAT": "transport",
                       "Beat: Fraction": "transport", "Time(s)": "exact"}),
    # Its file (Repeat on) written into the state Ardour saved for it.
    "file_player": ({"Gate": 10}, {"gate_volts": 10},
                    {"Output L": "settled", "Output R": "settled", "File Pos": "settled",
                     "Play Length (ms)": "settled"}),
    # Its index is a control output: on its track and run, nothing exported.
    "pulse_counter": ({"Active": "ON"}, {"active": 1}, {}),
}

SESSION_HEAD = """
ARDOUR.config():set_input_auto_connect(0)
ARDOUR.config():set_output_auto_connect(0)
AudioEngine:set_backend("None (Dummy)", "", "")
local s = create_session("{dir}", "all", {rate})
assert(s, "no session")
local master = s:master_out()
-- (its outputs follow its inputs)
for i = 3, {channels} do assert(master:input():add_port("", nil, ARDOUR.DataType("audio")) == 0) end
assert(master:n_outputs():n_audio() == {channels}, "master outputs")
master:panner_shell():set_bypassed(true)
local function add(uri, outputs, first, params)
  local t = s:new_audio_track(1, math.max(outputs, 1), nil, 1, uri, ARDOUR.PresentationInfo.max_order,
                              ARDOUR.TrackMode.Normal, false, true):front()
  local p = ARDOUR.LuaAPI.new_plugin(s, uri, ARDOUR.PluginType.LV2, "")
  assert(not p:isnil(), uri .. " did not load")
  assert(t:add_processor_by_index(p, 0, nil, true) == 0, uri .. " was refused")
  assert(p:to_insert():output_streams():n_audio() == outputs, uri .. ": outputs")
  for n, v in pairs(params) do assert(ARDOUR.LuaAPI.set_processor_param(p, n, v), uri .. ": control " .. n) end
  t:panner_shell():set_bypassed(true)
  assert(t:input():audio(0):connect("system:capture_1") == 0) -- the Dummy backend's silence
  t:output():disconnect_all(nil)
  for c = 0, outputs - 1 do
    assert(t:output():audio(c):connect("Master/audio_in " .. (first + c)) == 0)
  end
end
"""
SESSION_TAIL = """
s:save_state("", false, false, false, false, false)
close_session()
"""


def control_symbols(uri, env):
    """Ardour numbers the control ports, inputs and outputs, from 0."""
    text = subprocess.run(["lv2info", uri], env=env, capture_output=True, text=True, check=True).stdout
    return [b.split("Symbol:")[1].split()[0] for b in text.split("\n\tPort ")[1:] if "#ControlPort" in b]


def export(tmp_path, env, channels, steady):
    """The master bus, frame by frame and channel by channel the value two
    exports agree on (Ardour's stray values differ from export to export
    and hit a channel or two of one, the modules' outputs are the same in
    every export) on the channels listed as steady, the rest taken from the
    last; the witnesses silent.  Five exports at most.  Returns that and
    every export."""
    renders = []
    for k in range(5):
        # Each from a copy of the session as it was saved (an export leaves
        # its own files in it).
        out, copy = tmp_path / f"ardour{k}.wav", tmp_path / f"export{k}"
        shutil.copytree(tmp_path / "all", copy)
        r = subprocess.run(["ardour7-export", "-b", "float", "-o", str(out), str(copy), "all"], env=env,
                           capture_output=True, text=True, timeout=300)
        assert out.exists(), r.stdout + r.stderr
        got = read_wav(out)
        # (under load an export has come out with the master bus's first
        # two channels only: not the session's, passed over)
        if len(got) == RATE and len(got[0]) == channels:
            renders.append(got)
        if len(renders) < 2:
            continue
        agreed = []
        for frames in zip(*renders):
            frame = []
            for c, values in enumerate(zip(*frames)):
                held = [v for v in set(values) if values.count(v) >= 2] if c in steady else [values[-1]]
                if len(held) != 1:
                    break
                frame.append(held[0])
            if len(frame) < channels:
                break
            agreed.append(frame)
        if len(agreed) == RATE:
            assert all(v == 0.0 for f in agreed for v in f[channels - WITNESSES:]), "a witness is not silent"
            return agreed, renders
    pytest.fail("five exports and no value two of them agree on for every frame")


def test_every_module_in_ardour(tmp_path):
    if shutil.which("ardour7-lua") is None or shutil.which("ardour7-export") is None:
        pytest.skip("Ardour 7 is not installed")
    env = dict(os.environ, LV2_PATH=str(BUILD / "lv2"), XDG_CONFIG_HOME=str(tmp_path / "config"),
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    names = [(f"{m}.{o}", check) for m, (_, _, outs) in CASES.items() for o, check in outs.items()]
    channels = len(names) + WITNESSES
    lua, first = [SESSION_HEAD.format(dir=tmp_path / "all", rate=RATE, channels=channels)], 1
    for module, (_, controls, outs) in CASES.items():
        uri = f"urn:wbpack:lv2:{module}:audio"
        symbols = control_symbols(uri, env)
        params = ", ".join(f"[{symbols.index(sym)}] = {float(v)}" for sym, v in controls.items())
        lua.append(f'add("{uri}", {len(outs)}, {first}, {{{params}}})')
        first += len(outs)
    script = tmp_path / "make.lua"
    script.write_text("\n".join(lua) + SESSION_TAIL)
    r = subprocess.run(["ardour7-lua", str(script)], env=env, capture_output=True, text=True, timeout=300)
    session = tmp_path / "all" / "all.ardour"
    assert r.returncode == 0 and session.exists() and "Error:" not in r.stdout + r.stderr, \
        f"ardour7-lua: exit {r.returncode}\n{r.stdout}{r.stderr}"
    xml = session.read_text()
    for module in CASES:
        assert f'unique-id="urn:wbpack:lv2:{module}:audio"' in xml, f"the session has no {module}"
    # A session without regions has no range to export: one second, in
    # Ardour's superclock (282240000 a second).
    assert "<Locations/>" in xml
    session.write_text(xml.replace(
        "<Locations/>", '<Locations><Location id="9000" name="session" start="a0" end="a282240000" '
                        'flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>'))
    steady = {c for c, (_, check) in enumerate(names) if check != "settled"} | set(range(len(names), channels))
    # The file player's file: named in the state Ardour saved for it (a
    # folder of the session's), beside it; Ardour restores it through State.
    (state,) = [t for t in session.parent.glob("plugins/*/state*/state.ttl")
                if "urn:wbpack:lv2:file_player:audio" in t.read_text()]
    wav = noise_wav(state.parent / "noise.wav", RATE)
    text = state.read_text()
    assert text.rstrip().endswith("lv2:appliesTo <urn:wbpack:lv2:file_player:audio> .")
    state.write_text(text.rstrip()[:-1] + ";\n\tstate:state [ <urn:wbpack:lv2:file_player:file> <noise.wav> ] .\n")
    files = {"file_player": {"Wave File in": str(wav)}}
    got, renders = export(tmp_path, env, channels, steady)
    # Two seconds: room for the shifts a settled module's stretch may need.
    patch = tmp_path / "all.json"
    patch.write_text(json.dumps({
        "rate": RATE, "seconds": 2, "block": 256, "transport": {"tempo": 120, "playing": True},
        "instances": {m: {"plugin": m, "pins": dict(pins, **files.get(m, {}))} for m, (pins, _, _) in CASES.items()},
        "outputs": [name for name, _ in names]}))
    subprocess.run([str(BUILD / "wbhost"), "render", "-q", str(patch), "-o", str(tmp_path / "ref.wav")],
                   check=True, capture_output=True)
    want = read_wav(tmp_path / "ref.wav")
    half = RATE // 2
    for c, (name, check) in enumerate(names):
        g, w = [f[c] for f in got], [f[c] for f in want]
        assert any(v != 0.0 for v in w), f"{name} stays silent"
        if check == "exact":
            bad = [i for i in range(RATE) if g[i] != w[i]]
            assert not bad, f"{name}: {len(bad)} frames differ, the first {bad[0]}: Ardour {g[bad[0]]}, wbhost {w[bad[0]]}"
        elif check == "settled":
            # How far on a module is varies from export to export (Ardour's
            # runs before it): an export's tail, stray values aside.
            tails = [[f[c] for f in render[half:]] for render in renders]
            assert any(w[half + d : RATE + d] == tail for tail in tails for d in range(RATE)), \
                f"{name}: not a stretch of wbhost's"
        elif name.endswith("BEAT"):
            beat = g
        else:
            # Beat: Fraction (after BEAT): within a tick where BEAT agrees;
            # BEAT at most 1024 frames late at each of the second's 2 beats.
            wbeat = [f[c - 1] for f in want]
            late = [i for i in range(RATE) if beat[i] != wbeat[i]]
            assert len(late) <= 2 * 1024, f"BEAT: {len(late)} frames differ"
            for i in range(RATE):
                if beat[i] == wbeat[i]:
                    assert abs(g[i] - w[i]) <= 0.1 / 1920 + 1e-7, f"{name}: frame {i}: Ardour {g[i]}, wbhost {w[i]}"
