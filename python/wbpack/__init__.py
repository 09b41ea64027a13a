"""The pack's patches rendered into NumPy arrays, and sweeps of their variations.

    import wbpack
    patch = wbpack.Patch("examples/patches/01_midi_melody.json")
    audio = patch.render()            # float32, shape (channels, frames)
    patch.set("env.Attack (s)", 0.05)  # the next render hears it

Patches are the files `wbhost render` plays (docs/patch-format.md): a dict,
a JSON text or a file path; every mistake raises PatchError with the message
the command line gives.  A plug-in library describes itself in a child
process before it is loaded here, as with the command line: one that
crashes, hangs or exits there raises LibraryError (a PatchError) naming it.
"""
import copy
import json
import math
import numbers
import os

import sys

# Built for Debian's own interpreter and its NumPy (python3-numpy): another
# python3 first on a PATH (a virtual environment, pyenv) lacks one or the
# other, and deserves to be told what to run instead.
_HOW = ("wbpack is built for Debian's /usr/bin/python3 with python3-numpy "
        "(apt-get install python3-numpy); this is %s (Python %d.%d). Run it with /usr/bin/python3, or build "
        "wbpack for this interpreter: cmake --preset default -DPython3_EXECUTABLE=%s")
try:
    import numpy as np
    from . import _native
except ImportError as e:  # pragma: no cover - depends on the interpreter
    raise ImportError("%s (%s)" % (_HOW % (sys.executable, sys.version_info[0], sys.version_info[1],
                                           sys.executable), e)) from e
from ._native import LibraryError, PatchError

__all__ = ["LibraryError", "Patch", "PatchError", "Stream", "SweepMismatch", "plugins", "info", "metadata", "sweep", "variations", "write_wav"]

_HERE = os.path.dirname(os.path.abspath(__file__))
# The plug-ins beside the package: a build tree's plugins/, or an installed
# prefix's lib/wbpack/plugins.
_PACKAGE_DIRS = [os.path.normpath(os.path.join(_HERE, d)) for d in ("../../plugins", "../../../wbpack/plugins")]

# The command line's ranges for --seconds, --rate and --block, with its words.
_OVERRIDES = {"seconds": (0.001, 3600.0, "0.001000 to 3600.000000"),
              "rate": (1000.0, 768000.0, "1000.000000 to 768000.000000"),
              "block": (1, 65536, "1 to 65536")}


def _search_path(plugin_dirs=None):
    """--plugins dirs, then WBHOST_PLUGIN_PATH, then the package's own."""
    return _native.search_path([str(d) for d in (plugin_dirs or [])], [d for d in _PACKAGE_DIRS if os.path.isdir(d)])


def plugins(plugin_dirs=None):
    """Every plug-in on the search path: name, kind, module and path (as wbhost list --json)."""
    return json.loads(_native.plugins(_search_path(plugin_dirs)))


def info(name, plugin_dirs=None):
    """One plug-in's description and pin table (as wbhost info --json)."""
    return json.loads(_native.info(str(name), _search_path(plugin_dirs)))


def metadata(name, plugin_dirs=None):
    """One plug-in's metadata: category, description and, per pin, description, read, unit and
    range, with the file it came from and a note when defaults stand in (info(name)["metadata"])."""
    return info(name, plugin_dirs)["metadata"]


def write_wav(path, samples, rate):
    """A (channels, frames) array as a 32-bit float WAV, the same bytes for the same samples."""
    _native.write_wav(str(path), samples, int(rate))


def _override(name, value):
    """None (the patch's own) or a value the command line's option would take, else its message."""
    if value is None:
        return 0
    lo, hi, words = _OVERRIDES[name]
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not (lo <= value <= hi) or (name == "block" and value != int(value)):
        raise ValueError(f"{name}: Value {value} not in range {words}")
    return int(value) if name == "block" else float(value)


def _samples(where, a):
    """A one-dimensional float32 or float64 array as float32 stream values."""
    a = np.asarray(a)
    if a.dtype not in (np.float32, np.float64):
        raise TypeError(f"{where}: samples are float32 or float64, not {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{where}: a one-dimensional array of samples, not shape {a.shape}")
    if not np.isfinite(a).all():
        k = int(np.flatnonzero(~np.isfinite(a))[0])
        raise ValueError(f"{where}: sample {k} is {a[k]}; samples are finite numbers")
    return np.ascontiguousarray(a, dtype=np.float32)


def _finite(where, value, path=""):
    """JSON has no NaN or infinity: say so, naming the field, instead of a parse error."""
    if isinstance(value, float) and not math.isfinite(value):
        raise PatchError(f"{where}{path}: {value} is not a finite number")
    if isinstance(value, dict):
        for k, v in value.items():
            _finite(where, v, f"{path}.{k}" if path else f": {k}")
    elif isinstance(value, (list, tuple)):
        for i, v in enumerate(value):
            _finite(where, v, f"{path}[{i}]")


def _plain(v):
    """A NumPy scalar as the Python number JSON writes."""
    if isinstance(v, np.generic):
        return v.item()
    return v


def _is_json_text(text):
    """A string that starts as JSON does ({ or [) is a patch's text, never a path."""
    return text.lstrip()[:1] in ("{", "[")


class Patch:
    """A patch, checked on creation and after every change; plug-ins stay loaded.

    source: a dict, a JSON text, a file path (str or os.PathLike) or a Patch
    (copied).  base_dir: the folder a dict's or text's files are relative to
    (default: the current folder).
    """

    def __init__(self, source, plugin_dirs=None, allow_plugin_paths=False, base_dir=None):
        self._dirs = _search_path(plugin_dirs)
        self._allow = bool(allow_plugin_paths)
        self._arrays = {}  # audio-rate automation: array source name -> float32 stream values
        self._types = {}
        if isinstance(source, Patch):
            self._name, self._base, self._data = source._name, source._base, copy.deepcopy(source._data)
            self._dirs, self._allow, self._arrays = source._dirs, source._allow, dict(source._arrays)
            if base_dir is not None:
                self._base = os.path.abspath(base_dir)
            self._check()
            return
        here = os.path.abspath(base_dir) if base_dir is not None else os.getcwd()
        if isinstance(source, dict):
            _finite("<dict>", source)
            self._name, self._base = "<dict>", here
            text = json.dumps(source)
        elif isinstance(source, os.PathLike):
            raw, self._name, self._base = _native.read_patch(os.fspath(source))
            text = raw.decode("utf-8", errors="replace")
        elif isinstance(source, (str, bytes)):
            as_text = source.decode("utf-8", errors="replace") if isinstance(source, bytes) else source
            if _is_json_text(as_text):
                self._name, self._base, text = "<text>", here, as_text
            else:
                raw, self._name, self._base = _native.read_patch(as_text)
                text = raw.decode("utf-8", errors="replace")
        else:
            raise TypeError("a patch is a dict, a JSON text or a file path")
        self._checked = _native.check(self._source(text))  # the CLI's checks and messages
        self._data = json.loads(text)

    @classmethod
    def _from_parts(cls, data, base_dir, dirs, allow, arrays):
        """A patch as a sweep ships it to a worker: its dict, folder, search path and arrays."""
        p = cls.__new__(cls)
        p._name, p._base, p._data, p._dirs, p._allow = "<dict>", base_dir, copy.deepcopy(data), list(dirs), allow
        p._arrays, p._types = dict(arrays), {}
        p._check()
        return p

    def _source(self, text):
        return _native.Source(text, self._name, self._base, self._dirs, self._allow)

    def _check(self, data=None, arrays=None):
        d = self._data if data is None else data
        a = self._arrays if arrays is None else arrays
        self._checked = _native.check(self._source(json.dumps(d)), a)
        if data is not None:
            self._data = data
        if arrays is not None:
            self._arrays = arrays

    @property
    def rate(self):
        return self._checked.rate

    @property
    def block(self):
        return self._checked.block

    @property
    def frames(self):
        return self._checked.frames

    @property
    def outputs(self):
        return list(self._checked.outputs)

    def to_dict(self):
        """The patch as a dict (what `wbhost render` would read, array sources aside)."""
        return copy.deepcopy(self._data)

    def _split(self, pin):
        inst, sep, name = str(pin).partition(".")
        if not sep or inst not in self._data.get("instances", {}):
            raise PatchError(f"{self._name}: {pin!r} names no instance's pin (\"instance.pin\")")
        return inst, name

    def _pin_type(self, pin):
        """"sample", "enum", "bool", "int" or "text" of an input, from its plug-in's pin table."""
        inst, name = self._split(pin)
        if name.startswith("in:"):
            name = name[3:]
        plugin = self._data["instances"][inst]["plugin"]
        if plugin not in self._types:
            self._types[plugin] = self._pins_of(plugin)
        for p in self._types[plugin]:
            if p["name"] == name and p["direction"] == "in":
                return p["type"]
        raise PatchError(f"{self._name}: {inst!r} has no input {name!r}")

    def _pins_of(self, plugin):
        path = plugin
        if os.sep in plugin or plugin.endswith(".so"):
            path = os.path.join(self._base, plugin)
        return json.loads(_native.info(path, self._dirs))["pins"]

    def set(self, pin, value):
        """Fixes an input ("instance.pin") to a value, as the patch's "pins" do."""
        inst, name = self._split(pin)
        value = _plain(value)
        _finite(f"{self._name}: instances.{inst}.pins.{name}", value)
        data = copy.deepcopy(self._data)
        data["instances"][inst].setdefault("pins", {})[name] = value
        self._check(data)
        return self

    def _render_variant(self, params):
        """render() of a copy with `params` set, checked once, by the render itself (for sweeps)."""
        data = copy.deepcopy(self._data)
        for pin, value in params.items():
            inst, name = self._split(pin)
            value = _plain(value)
            _finite(f"{self._name}: instances.{inst}.pins.{name}", value)
            data["instances"][inst].setdefault("pins", {})[name] = value
        audio, _ = _native.render(self._source(json.dumps(data)), 0, 0, 0, self._arrays)
        return audio

    def events(self, events):
        """Replaces the patch's timed events ({"at"|"beat"|"sample": ..., "set": ..., "to": ...})."""
        events = [{k: _plain(v) for k, v in e.items()} for e in (events or [])]
        _finite(f"{self._name}: events", events)
        data = copy.deepcopy(self._data)
        if events:
            data["events"] = events
        else:
            data.pop("events", None)
        self._check(data)
        return self

    def automate(self, pin, values):
        """An input's value over time, replacing what fixed or automated it before.

        values: a one-dimensional array, one value a sample from the start
        (audio rate), or (seconds, value) pairs (a list, or an array of
        shape (n, 2)).  Values are what
        "pins" takes: volts for a sample input, an item's value (or, in
        pairs, its text) for an enum, bool or int input.  A sample input
        plays an array as its stream (held at 0 V after its end) and pairs
        as held steps; an enum, bool or int input gets an event at each
        sample where its value changes (its first value from the start).
        Wires and sources into a sample input still sum with it.
        """
        inst, name = self._split(pin)
        kind = self._pin_type(pin)
        label = f"{inst}.{name}"
        data = copy.deepcopy(self._data)
        arrays = dict(self._arrays)
        key = "automation:" + label
        # What set this input before goes: its fixed value, events and automation.
        data["events"] = [e for e in data.get("events", []) if e.get("set") != label]
        data["sources"] = [s for s in data.get("sources", []) if not (s.get("type") == "array" and s.get("name") == key)]
        arrays.pop(key, None)
        pins = data["instances"][inst].get("pins", {})
        pairs = (isinstance(values, (list, tuple)) and len(values) > 0 and isinstance(values[0], (list, tuple, np.ndarray))) \
            or (isinstance(values, np.ndarray) and values.ndim == 2 and values.shape[1] == 2)
        where = f"{self._name}: automate({label!r})"
        if pairs:
            pairs = [(_plain(t), _plain(v)) for t, v in values]
            _finite(where, pairs)
            for t, v in pairs:
                data["events"].append({"at": t, "set": label, "to": v})
            if kind == "sample":
                pins.pop(name, None)
        elif kind == "sample":
            a = np.asarray(values)
            if a.dtype not in (np.float32, np.float64) and a.dtype.kind in "iu":
                a = a.astype(np.float64)
            a = _samples(where, a)
            volts = np.asarray(values, dtype=np.float64)
            arrays[key] = (volts / 10.0).astype(np.float32)
            pins.pop(name, None)
            data["sources"].append({"type": "array", "to": label, "name": key})
        else:
            a = np.asarray(values)
            if a.ndim != 1 or a.size == 0:
                raise ValueError(f"{where}: a one-dimensional array of values, one a sample")
            if a.dtype.kind == "f" and not np.isfinite(a).all():
                k = int(np.flatnonzero(~np.isfinite(a))[0])
                raise PatchError(f"{where}: value {k} is {a[k]}, not a finite number")
            pins[name] = _plain(a[0])
            for k in np.flatnonzero(a[1:] != a[:-1]) + 1:
                data["events"].append({"sample": int(k), "set": label, "to": _plain(a[k])})
        if pins:
            data["instances"][inst]["pins"] = pins
        else:
            data["instances"][inst].pop("pins", None)
        for k in ("events", "sources"):
            if not data[k]:
                data.pop(k)
        self._check(data, arrays)
        return self

    def notes(self, notes, gate=None, pitch=None, root=60, level=10):
        """Notes played as a MIDI file's are: (seconds, note, velocity, duration) each.

        gate and pitch: the sample inputs driven ("instance.pin"); the gate
        is `level` volts while a note is held and drops for one sample where
        a new note starts under a held one or right where one ended; the
        pitch is 1 V per octave, 5 V at `root`, held after the release.
        Monophonic, last note first.  Velocity (1 to 127) does not shape the
        gate, as with a MIDI file.  Replaces earlier notes on those inputs.
        """
        if gate is None and pitch is None:
            raise PatchError(f"{self._name}: notes drive gate=, pitch= or both")
        src = {"type": "notes", "notes": [[_plain(x) for x in n] for n in notes]}
        for key, pin in (("gate", gate), ("pitch", pitch)):
            if pin is not None:
                src[key] = str(pin)
        src["root"], src["level"] = _plain(root), _plain(level)
        _finite(f"{self._name}: notes", src["notes"])
        for key in ("root", "level"):
            _finite(f"{self._name}: notes: {key}", src[key])
        data = copy.deepcopy(self._data)
        driven = {gate, pitch} - {None}
        data["sources"] = [s for s in data.get("sources", [])
                           if not (s.get("type") == "notes" and {s.get("gate"), s.get("pitch")} & driven)]
        data["sources"].append(src)
        self._check(data)
        return self

    def _inputs(self, inputs):
        """{pin: samples} as array sources (stream values, float32 or float64) and their arrays."""
        data, arrays = self._data, dict(self._arrays)
        if inputs:
            data = copy.deepcopy(data)
            data.setdefault("sources", [])
            for pin, a in inputs.items():
                key = "input:" + str(pin)
                arrays[key] = _samples(f"inputs[{pin!r}]", a)
                data["sources"].append({"type": "array", "to": str(pin), "name": key})
        return data, arrays

    def render(self, seconds=None, rate=None, block=None, inputs=None):
        """The recorded outputs, float32 of shape (channels, frames): what wbhost render writes.

        seconds, rate, block: the command line's overrides, refused as it
        refuses them.  inputs: {"instance.pin": samples}, each a sample
        input fed a one-dimensional float32 or float64 array of stream
        values (1.0 is 10 V, as in a WAV file and in what render answers)
        from the start, 0 after its end: a "wav" source of those samples.
        """
        s, r, b = _override("seconds", seconds), _override("rate", rate), _override("block", block)
        data, arrays = self._inputs(inputs)
        audio, self.last_render_seconds = _native.render(self._source(json.dumps(data)), s, r, b, arrays)
        return audio

    def open(self, seconds=None, rate=None, block=None, inputs=None, feed=None):
        """A render in chunks (a Stream): `process(n)` gives the next n frames.

        inputs as for render (whole arrays); feed: sample inputs given a
        chunk at every process call instead.
        """
        s, r, b = _override("seconds", seconds), _override("rate", rate), _override("block", block)
        data, arrays = self._inputs(inputs)
        feed = [str(p) for p in (feed or [])]
        data = copy.deepcopy(data)
        for pin in feed:
            data.setdefault("sources", []).append({"type": "array", "to": pin, "name": "feed:" + pin})
        return Stream(_native.Stream(self._source(json.dumps(data)), s, r, b, arrays, ["feed:" + p for p in feed]), feed)


class Stream:
    """One render in chunks, continuing where the last call left off.

    The chunks joined are the samples of one `render` of the whole, bit for
    bit, whatever their sizes: the patch runs on its own block grid and a
    block's frames beyond a chunk wait for the next call.  Fed inputs are
    given with each call, and each call must then end on a block boundary
    (a multiple of `block` frames from the start) or at the end.
    """

    def __init__(self, native, feed):
        self._s, self._feed = native, list(feed)

    def process(self, frames=None, inputs=None):
        """The next frames, float32 of shape (channels, frames).

        frames: how many; with fed inputs, their chunks' length.
        inputs: {"instance.pin": chunk} for every fed input (stream values).
        """
        if self._s is None:
            raise PatchError("process: the stream is closed")
        chunks = {}
        inputs = inputs or {}
        missing = [p for p in self._feed if p not in inputs]
        unknown = [str(p) for p in inputs if str(p) not in self._feed]
        if unknown:
            raise PatchError(f"process: {unknown[0]!r} is not fed (open(feed=[...]) names the fed inputs)")
        if missing:
            raise PatchError(f"process: the stream is fed {missing[0]!r} at every call; its chunk is missing")
        for pin, a in inputs.items():
            chunks["feed:" + str(pin)] = _samples(f"inputs[{pin!r}]", a)
        if frames is not None:
            if isinstance(frames, bool) or not isinstance(frames, numbers.Integral) or frames < 0:
                raise ValueError(f"process: frames is a whole number from 0, not {frames!r}")
            frames = int(frames)
        return self._s.process(frames, chunks)

    @property
    def position(self):
        """Frames given so far."""
        return self._s.position

    @property
    def frames(self):
        return self._s.frames

    @property
    def left(self):
        return self._s.frames - self._s.position

    @property
    def rate(self):
        return self._s.rate

    @property
    def block(self):
        return self._s.block

    @property
    def outputs(self):
        return list(self._s.outputs)

    def close(self):
        """Closes the instances now (else when the stream is collected)."""
        self._s = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


from .sweep import SweepMismatch, sweep, variations  # noqa: E402
