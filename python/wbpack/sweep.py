"""Sweeps: every variation of a patch rendered to its own file, with a manifest.

A variation is a dict of pin values ({"env.Attack (s)": 0.01, ...}) applied
to the patch as its "pins" are.  Variations are independent: each renders
from fresh instances, so its samples do not depend on where, when or in
which order it ran.  They go to the workers in batches, so that a short
render is not outweighed by the cost of handing it over; what every batch
shares (the patch, its arrays, the folder) travels to each worker once.
Workers write the files themselves and send back only the rows.

The folder's manifest.json names the sweep that made it (SHA-256 of the
base patch and of the grid) and is written before anything else; a sweep
resumes only into a folder of its own making.  manifest.csv is the
checkpoint: the rows of each finished batch appended and flushed as the
batch arrives; manifest.json holds the same rows, rewritten every few
seconds and at the end.
"""
import csv
import hashlib
import itertools
import json
import os
import re
import sys
import time

import numpy as np

_FIELDS = ["variation", "params", "file", "peak", "rms", "seconds", "error"]

# One checked patch per worker process and patch: its plug-ins load once.
_WORKER_PATCHES = {}
# What every batch of a local pool's sweep shares, set once per process.
_SHARED = {}


def variations(grid):
    """A grid as a list of dicts: {pin: [values]} is the full product, a list is taken as given."""
    if isinstance(grid, dict):
        keys = list(grid)
        return [dict(zip(keys, combo)) for combo in itertools.product(*(list(grid[k]) for k in keys))]
    return [dict(v) for v in grid]


def _worker_patch(shared):
    """The worker's checked patch for a sweep's shared part, made on first use."""
    from . import Patch

    patch_dict, base_dir, dirs, allow, arrays = shared[:5]
    key = _patch_hash(patch_dict, arrays) + json.dumps([base_dir, dirs, allow])
    base = _WORKER_PATCHES.get(key)
    if base is None:
        base = Patch._from_parts(patch_dict, base_dir, dirs, allow, arrays or {})
        _WORKER_PATCHES[key] = base
    return base


def _render_one(base, index, params, out_dir, fmt):
    """Renders one variation; answers its manifest row (errors included, never raised)."""
    from . import PatchError, write_wav

    name = f"v{index:06d}.{fmt}"
    row = {"variation": index, "params": json.dumps(params, sort_keys=True), "file": name, "peak": None,
           "rms": None, "seconds": None, "error": ""}
    try:
        if isinstance(base, Exception):
            raise base
        t0 = time.perf_counter()
        audio = base._render_variant(params)  # the render's own load checks the values
        row["seconds"] = round(time.perf_counter() - t0, 6)
        path = os.path.join(out_dir, name)
        tmp = path + ".part"
        if fmt == "npy":
            with open(tmp, "wb") as f:
                np.save(f, audio)
        else:
            write_wav(tmp, audio, base.rate)
        os.replace(tmp, path)
        row["peak"] = float(np.max(np.abs(audio))) if audio.size else 0.0
        row["rms"] = float(np.sqrt(np.mean(np.square(audio, dtype=np.float64)))) if audio.size else 0.0
    except (PatchError, Exception) as e:  # a failing variation is recorded, the sweep goes on
        row["error"] = f"{type(e).__name__}: {e}"
        row["file"] = ""
    return row


def _render_batch(items, shared):
    """The rows of `items` ((index, params) pairs); shared: (patch dict, base dir, search path,
    allow, arrays, out dir, format)."""
    try:
        base = _worker_patch(shared)
    except Exception as e:  # every variation of the batch records it
        base = e
    out_dir, fmt = shared[5:]
    return [_render_one(base, i, v, out_dir, fmt) for i, v in items]


class _Batch(list):
    """A batch's (index, params) pairs: Dask hands a list of this type over as it is,
    instead of searching every pair for futures."""


def _set_shared(shared):
    _SHARED["sweep"] = shared


def _render_pooled(items):
    """_render_batch with the part set once per process by the pool's initializer."""
    return _render_batch(items, _SHARED["sweep"])


def _patch_hash(patch_dict, arrays=None, files=()):
    """SHA-256 of the patch as JSON (keys sorted), of its arrays' samples and of
    the contents of `files` (what it reads and the plug-ins it loads)."""
    h = hashlib.sha256(json.dumps(patch_dict, sort_keys=True).encode())
    for name in sorted(arrays or {}):
        h.update(name.encode() + b"\0" + np.ascontiguousarray(arrays[name], dtype="<f4").tobytes())
    for path in sorted(set(files)):
        h.update(b"\0file\0")
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest()


def _grid_hash(todo, fmt):
    """SHA-256 of the variations in order, and the files' format."""
    return hashlib.sha256(json.dumps({"format": fmt, "variations": todo}, sort_keys=True).encode()).hexdigest()


def _from_csv(row):
    out = dict(row)
    out["variation"] = int(row["variation"])
    for key in ("peak", "rms", "seconds"):
        out[key] = float(row[key]) if row[key] not in ("", None) else None
    return out


def _read_manifest(out_dir):
    path = os.path.join(out_dir, "manifest.csv")
    if not os.path.exists(path):
        return {}
    with open(path, newline="") as f:
        # A row cut short by an interruption has no error field: redo it.
        return {int(r["variation"]): _from_csv(r) for r in csv.DictReader(f) if r.get("error") is not None}


def _write_json(out_dir, rows, head, encoded=None):
    """The head's fields, then one row a line (json's C encoder: no indent).
    encoded: rows already encoded, by variation."""
    encoded = encoded or {}
    tmp = os.path.join(out_dir, "manifest.json.part")
    with open(tmp, "w") as f:
        f.write(json.dumps(head)[:-1] + ', "variations": [')
        f.write(",".join("\n" + (encoded.get(k) or json.dumps(rows[k])) for k in sorted(rows)))
        f.write("\n]}\n")
    os.replace(tmp, os.path.join(out_dir, "manifest.json"))


class _Journal:
    """manifest.csv, appended; manifest.json now and then: every 5 s, or rarer
    when it grows, so that rewriting it takes at most 1/20 of the time.  Rows
    are encoded for the JSON as they arrive, while the workers are busy, so
    that the last rewrite (the sweep's end) only joins them."""

    def __init__(self, out_dir, rows, head):
        self.out_dir, self.rows, self.head, self.last_json = out_dir, rows, head, time.monotonic()
        self.json_cost, self.encoded = 0.0, {}
        path = os.path.join(out_dir, "manifest.csv")
        header, cut = True, False
        if os.path.exists(path) and os.path.getsize(path):
            header = False
            with open(path, "rb") as f:  # an interrupted row ends without a newline
                f.seek(-1, os.SEEK_END)
                cut = f.read(1) != b"\n"
        self.file = open(path, "a", newline="")
        if cut:
            self.file.write("\r\n")
        self.csv = csv.writer(self.file)
        if header:
            self.csv.writerow(_FIELDS)

    def add(self, rows):
        self.csv.writerows([row[k] for k in _FIELDS] for row in rows)
        self.file.flush()
        for row in rows:
            self.rows[row["variation"]] = row
            self.encoded[row["variation"]] = json.dumps(row)
        now = time.monotonic()
        if now - self.last_json > max(5.0, 20 * self.json_cost):
            _write_json(self.out_dir, self.rows, self.head, self.encoded)
            self.last_json = time.monotonic()
            self.json_cost = self.last_json - now

    def close(self):
        self.file.close()
        _write_json(self.out_dir, self.rows, self.head, self.encoded)


def _is_dask(executor):
    return type(executor).__module__.startswith("distributed")


class SweepMismatch(ValueError):
    """The folder holds another sweep's files."""


_OURS = re.compile(r"^(v\d{6}\.(wav|npy)(\.part)?|manifest\.(csv|json)(\.part)?)$")


def _claim(out_dir, head, fresh):
    """Checks that out_dir is this sweep's (or empty); fresh: clears another sweep's files first."""
    path = os.path.join(out_dir, "manifest.json")
    had = {}
    if os.path.exists(path):
        try:
            with open(path) as f:
                had = json.load(f)
        except (OSError, ValueError):
            had = {}
    elif not os.path.exists(os.path.join(out_dir, "manifest.csv")):
        had = None  # nothing of a sweep's here
    if had is not None and any(had.get(k) != head[k] for k in ("patch_sha256", "grid_sha256")):
        if not fresh:
            mine = had.get("patch_sha256"), had.get("grid_sha256")
            raise SweepMismatch(
                f"{out_dir}: made by another sweep (patch sha256 {str(mine[0])[:12]}, grid sha256 "
                f"{str(mine[1])[:12]}; this one's are {head['patch_sha256'][:12]}, {head['grid_sha256'][:12]}): "
                "its rows are not this sweep's. Pass fresh=True to start afresh there, or choose another folder")
        for name in os.listdir(out_dir):  # only what a sweep writes
            if _OURS.match(name):
                os.remove(os.path.join(out_dir, name))
    if had is None or any(had.get(k) != head[k] for k in ("patch_sha256", "grid_sha256")):
        _write_json(out_dir, {}, head)  # the folder is this sweep's before any row is written


def _progress(progress, total, done):
    """A callable(done, total, per_second) called as rows arrive, or None.

    None: a tqdm bar when standard error is a terminal; True: a bar in any case.
    """
    if progress is False:
        return None
    if callable(progress):
        return progress
    if progress is None and not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    bar = tqdm(total=total, initial=done, unit="variation", file=sys.stderr, smoothing=0.1)

    def update(now, total, per_second):
        bar.update(now - bar.n)
        if now >= total:
            bar.close()
    return update


def sweep(patch, grid, out_dir, executor=None, format="wav", workers=None, fresh=False, progress=None):
    """Renders every variation of `patch` over `grid` into `out_dir`.

    executor: None for a local pool of `workers` processes (default: one per
    core), a concurrent.futures executor, or a dask.distributed Client.
    fresh: start afresh in a folder another sweep made (its files are
    removed) instead of refusing.  progress: None for a tqdm bar on a
    terminal, True for one anywhere, False for none, or a
    callable(done, total, per_second) called as rows arrive.
    Answers the manifest rows, in variation order.
    """
    from . import Patch

    if format not in ("wav", "npy"):
        raise ValueError("format is \"wav\" or \"npy\"")
    if not isinstance(patch, Patch):
        patch = Patch(patch)
    os.makedirs(out_dir, exist_ok=True)
    out_dir = os.path.abspath(out_dir)
    todo = variations(grid)
    arrays = dict(patch._arrays)
    head = {"patch_sha256": _patch_hash(patch.to_dict(), arrays, patch._checked.files),
            "grid_sha256": _grid_hash(todo, format),
            "format": format, "count": len(todo)}
    _claim(out_dir, head, fresh)
    rows = _read_manifest(out_dir)
    rows = {i: r for i, r in rows.items() if i < len(todo) and r["params"] == json.dumps(todo[i], sort_keys=True)}
    pending = [(i, v) for i, v in enumerate(todo) if i not in rows]
    # Workers may run in other folders (dask-worker started elsewhere): the patch's folder as an absolute path.
    shared = (patch.to_dict(), os.path.abspath(patch._base), patch._dirs, patch._allow, arrays, out_dir, format)
    journal = _Journal(out_dir, rows, head)
    report = _progress(progress, len(todo), len(rows))
    t0, at_start = time.perf_counter(), len(rows)

    def arrived(batch):
        journal.add(batch)
        if report:
            took = time.perf_counter() - t0
            report(len(rows), len(todo), (len(rows) - at_start) / took if took > 0 else 0.0)

    try:
        if not pending:
            pass
        elif _is_dask(executor):
            from distributed import as_completed

            n = max(1, sum(w.get("nthreads", 1) for w in executor.scheduler_info().get("workers", {}).values()))
            # Large arrays go to every worker once (a scatter); a small shared part rides with each
            # batch, which costs less than the scatter's round trips.  All batches in one graph (map).
            ref = shared
            if sum(np.asarray(a).nbytes for a in arrays.values()) > (1 << 20):
                [ref] = executor.scatter([shared], broadcast=True, hash=False)
            futures = executor.map(_render_batch, [_Batch(b) for b in _batches(pending, n)], shared=ref, pure=False)
            try:
                for _, batch in as_completed(futures, with_results=True):
                    arrived(batch)
            except BaseException:
                executor.cancel(futures + ([ref] if ref is not shared else []))
                raise
        else:
            import concurrent.futures as cf

            own = executor is None
            n = workers or os.cpu_count() or 1
            pool = cf.ProcessPoolExecutor(max_workers=n, initializer=_set_shared, initargs=(shared,)) if own else executor
            try:
                if own:
                    futures = [pool.submit(_render_pooled, b) for b in _batches(pending, n)]
                else:
                    futures = [pool.submit(_render_batch, b, shared) for b in _batches(pending, n)]
                for fut in cf.as_completed(futures):
                    arrived(fut.result())
            finally:
                if own:
                    pool.shutdown()
    finally:
        journal.close()
    if report and not pending:
        report(len(rows), len(todo), 0.0)
    return [rows[k] for k in sorted(rows)]


def _batches(pending, workers):
    """Batches that shrink as the sweep goes: each 1/(4 x workers) of what is left, at most
    256 variations and at least 16 (fewer only at the very end), so that handing over costs
    little while the sweep runs and the workers finish together."""
    out, at = [], 0
    while at < len(pending):
        size = max(min(16, len(pending) - at), min(256, (len(pending) - at) // (workers * 4)))
        out.append(pending[at:at + size])
        at += size
    return out
