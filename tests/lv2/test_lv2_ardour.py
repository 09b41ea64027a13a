"""The audio variant in Ardour, headless: a session made with ardour7-lua
holds the panner on a track, its Audio_In control at 1 V and Pan at 2.5 V;
ardour7-export renders it, and every frame of the master bus is what
wbhost renders for the same pins (the Balanced law's gains on 0.1).

Run by ctest (label lv2) with WB_BUILD set; skipped without Ardour."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from test_lv2_hosts import read_wav

BUILD = Path(os.environ.get("WB_BUILD", "build/default")).resolve()
RATE = 48000

SESSION = """
AudioEngine:set_backend("None (Dummy)", "", "")
local s = create_session("{dir}", "pan", {rate})
assert(s, "no session")
local t = s:new_audio_track(1, 2, nil, 1, "pan", ARDOUR.PresentationInfo.max_order,
                            ARDOUR.TrackMode.Normal, true):front()
local p = ARDOUR.LuaAPI.new_plugin(s, "urn:wbpack:lv2:panner:audio", ARDOUR.PluginType.LV2, "")
assert(not p:isnil(), "the plug-in did not load")
assert(t:add_processor_by_index(p, 0, nil, true) == 0, "the plug-in was refused")
-- Control inputs in port order: Audio_In (volts), Volume (volts), Pan +/-5 (volts), ...
assert(ARDOUR.LuaAPI.set_processor_param(p, 0, 1.0))
assert(ARDOUR.LuaAPI.set_processor_param(p, 2, 2.5))
s:save_state("", false, false, false, false, false)
close_session()
"""


def test_panner_in_ardour(tmp_path):
    if shutil.which("ardour7-lua") is None or shutil.which("ardour7-export") is None:
        pytest.skip("Ardour 7 is not installed")
    env = dict(os.environ, LV2_PATH=str(BUILD / "lv2"))
    session = tmp_path / "pan"
    script = tmp_path / "make.lua"
    script.write_text(SESSION.format(dir=session, rate=RATE))
    r = subprocess.run(["ardour7-lua", str(script)], env=env, capture_output=True, text=True, timeout=300)
    assert (session / "pan.ardour").exists(), r.stdout + r.stderr
    # A session without regions has no range to export: one second, in
    # Ardour's superclock (282240000 a second).
    xml = (session / "pan.ardour").read_text()
    assert "<Locations/>" in xml
    (session / "pan.ardour").write_text(xml.replace(
        "<Locations/>", '<Locations><Location id="9000" name="session" start="a0" end="a282240000" '
                        'flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>'))
    out = tmp_path / "ardour.wav"
    r = subprocess.run(["ardour7-export", "-b", "float", "-o", str(out), str(session), "pan"], env=env,
                       capture_output=True, text=True, timeout=300)
    assert out.exists(), r.stdout + r.stderr
    patch = tmp_path / "pan.json"
    patch.write_text(json.dumps({"rate": RATE, "seconds": 1, "outputs": ["p.Left", "p.Right"],
                                 "instances": {"p": {"plugin": "panner", "pins": {"Audio_In": 1, "Pan +/-5": 2.5}}}}))
    subprocess.run([str(BUILD / "wbhost"), "render", "-q", str(patch), "-o", str(tmp_path / "ref.wav")],
                   check=True, capture_output=True)
    got, want = read_wav(out), read_wav(tmp_path / "ref.wav")
    assert len(got) == len(want) == RATE
    assert want[0][0] != want[0][1]  # the pan position shows
    for i, (g, w) in enumerate(zip(got, want)):
        assert g == w, f"frame {i}: Ardour {g}, wbhost {w}"
