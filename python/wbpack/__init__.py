"""The pack's patches rendered into NumPy arrays, and sweeps of their variations.

    import wbpack
    patch = wbpack.Patch("examples/patches/01_midi_melody.json")
    audio = patch.render()            # float32, shape (channels, frames)
    patch.set("env.Attack (s)", 0.05)  # the next render hears it

Patches are the files `wbhost render` plays (docs/patch-format.md): a dict,
a JSON text or a file path; every mistake raises PatchError with the message
the command line gives.
"""
import copy
import json
import os

from . import _native
from ._native import PatchError

__all__ = ["Patch", "PatchError", "plugins", "info", "sweep", "write_wav"]

_HERE = os.path.dirname(os.path.abspath(__file__))
# The plug-ins beside the package: a build tree's plugins/, or an installed
# prefix's lib/wbpack/plugins.
_PACKAGE_DIRS = [os.path.normpath(os.path.join(_HERE, d)) for d in ("../../plugins", "../../../wbpack/plugins")]


def _search_path(plugin_dirs=None):
    """--plugins dirs, then WBHOST_PLUGIN_PATH, then the package's own."""
    return _native.search_path([str(d) for d in (plugin_dirs or [])], [d for d in _PACKAGE_DIRS if os.path.isdir(d)])


def plugins(plugin_dirs=None):
    """Every plug-in on the search path: name, kind, module and path (as wbhost list --json)."""
    return json.loads(_native.plugins(_search_path(plugin_dirs)))


def info(name, plugin_dirs=None):
    """One plug-in's description and pin table (as wbhost info --json)."""
    return json.loads(_native.info(str(name), _search_path(plugin_dirs)))


def write_wav(path, samples, rate):
    """A (channels, frames) array as a 32-bit float WAV."""
    _native.write_wav(str(path), samples, int(rate))


class Patch:
    """A patch, checked on creation and after every change; plug-ins stay loaded."""

    def __init__(self, source, plugin_dirs=None, allow_plugin_paths=False):
        self._dirs = _search_path(plugin_dirs)
        self._allow = bool(allow_plugin_paths)
        if isinstance(source, Patch):
            self._name, self._base, self._data = source._name, source._base, copy.deepcopy(source._data)
            self._dirs, self._allow = source._dirs, source._allow
            self._check()
            return
        if isinstance(source, dict):
            self._name, self._base = "<dict>", os.getcwd()
            text = json.dumps(source)
        elif isinstance(source, (str, bytes, os.PathLike)):
            as_text = source.decode() if isinstance(source, bytes) else str(source)
            if as_text.lstrip().startswith("{"):
                self._name, self._base, text = "<text>", os.getcwd(), as_text
            else:
                raw, self._name, self._base = _native.read_patch(as_text)
                text = raw.decode("utf-8", errors="replace")
        else:
            raise TypeError("a patch is a dict, a JSON text or a file path")
        self._checked = _native.check(self._source(text))  # the CLI's checks and messages
        self._data = json.loads(text)

    def _source(self, text):
        return _native.Source(text, self._name, self._base, self._dirs, self._allow)

    def _check(self, data=None):
        checked = _native.check(self._source(json.dumps(self._data if data is None else data)))
        self._checked = checked
        if data is not None:
            self._data = data

    @property
    def rate(self):
        return self._checked.rate

    @property
    def frames(self):
        return self._checked.frames

    @property
    def outputs(self):
        return list(self._checked.outputs)

    def to_dict(self):
        return copy.deepcopy(self._data)

    def set(self, pin, value):
        """Fixes an input ("instance.pin") to a value, as the patch's "pins" do."""
        inst, sep, name = str(pin).partition(".")
        if not sep or inst not in self._data.get("instances", {}):
            raise PatchError(f"{self._name}: {pin!r} names no instance's pin (\"instance.pin\")")
        data = copy.deepcopy(self._data)
        data["instances"][inst].setdefault("pins", {})[name] = value
        self._check(data)
        return self

    def events(self, events):
        """Replaces the patch's timed events ({"at"|"beat"|"sample": ..., "set": ..., "to": ...})."""
        data = copy.deepcopy(self._data)
        if events:
            data["events"] = list(events)
        else:
            data.pop("events", None)
        self._check(data)
        return self

    def render(self, seconds=None, rate=None, block=None):
        """The recorded outputs, float32 of shape (channels, frames): what wbhost render writes."""
        audio, self.last_render_seconds = _native.render(
            self._source(json.dumps(self._data)), float(seconds or 0), float(rate or 0), int(block or 0))
        return audio


from .sweep import sweep  # noqa: E402
