"""Libraries that crash, hang or exit while describing themselves do so in a child process:
Python is told which library and what happened, and carries on."""
import json
import os
import shutil

import pytest

import wbpack

UNRULY = os.path.join(os.environ["WB_TEST_PLUGIN_DIR"], "unruly")
GOOD = ["unit_delay", "panner", "pulse_counter", "host_position", "envelope_hahdsr", "file_player", "seeded_random", "clock"]


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    """An empty plug-in folder, and a description cache of this test's own."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    (tmp_path / "plugins").mkdir()
    return tmp_path / "plugins"


def place(folder, fixture, name=None):
    return shutil.copyfile(os.path.join(UNRULY, fixture + ".so"), folder / ((name or fixture) + ".so"))


def patch_using(plugin):
    return {"instances": {"a": {"plugin": "unit_delay"}, "b": {"plugin": plugin}}, "outputs": ["a.Out"]}


@pytest.mark.parametrize("fixture, what", [
    ("bad_library_1", "crashed (SIGSEGV)"),           # in makeModule
    ("bad_library_2", "exited (status 0)"),           # in its module's constructor
    ("broken_interface_9", "exited (status 0)"),      # as the library is loaded
])
def test_a_library_that_fails_to_describe_itself_is_named_by_every_call(plugins, fixture, what):
    path = str(place(plugins, fixture))
    message = f"{fixture}.so: {what} while describing itself"
    with pytest.raises(wbpack.LibraryError) as e:
        wbpack.info(path)
    assert str(e.value) == message
    assert e.value.path == path

    listed = {p["name"]: p for p in wbpack.plugins([plugins])}
    assert listed[fixture]["kind"] == "broken" and listed[fixture]["module"] == message
    assert all(listed[g]["kind"] != "broken" for g in GOOD), listed

    with pytest.raises(wbpack.LibraryError) as e:
        wbpack.Patch(patch_using(fixture), plugin_dirs=[plugins])
    assert str(e.value).endswith("instances.b.plugin: " + message), str(e.value)
    assert e.value.path == path
    assert isinstance(e.value, wbpack.PatchError)  # what callers caught before still catches it

    # The verdict was kept: wbhost, reading the same cache, says the same without asking.
    with open(plugins.parent / "cache" / "wbhost" / "descriptions.json") as f:
        kept = json.load(f)["libraries"]
    assert [entry["error"] for entry in kept.values() if entry["error"]] == [message]


def test_a_library_that_hangs_is_ended_at_its_time_limit(plugins):
    place(plugins, "bad_library_3")
    with pytest.raises(wbpack.LibraryError) as e:
        wbpack.Patch(patch_using("bad_library_3"), plugin_dirs=[plugins])
    assert str(e.value).endswith("instances.b.plugin: bad_library_3.so: hung (no answer within 10 s) while describing itself")


def test_a_library_replaced_while_python_runs_is_asked_again(plugins):
    unit_delay = next(p["path"] for p in wbpack.plugins() if p["name"] == "unit_delay")
    good = shutil.copyfile(unit_delay, plugins / "x.so")
    assert wbpack.info(str(good))["pins"]
    place(plugins, "bad_library_1", "x")
    with pytest.raises(wbpack.LibraryError, match=r"^x\.so: crashed \(SIGSEGV\) while describing itself$"):
        wbpack.info(str(good))
