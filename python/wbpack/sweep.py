"""Sweeps: every variation of a patch rendered to its own file, with a manifest.

A variation is a dict of pin values ({"env.Attack (s)": 0.01, ...}) applied
to the patch as its "pins" are.  Variations are independent: each renders
from fresh instances, so its samples do not depend on where, when or in
which order it ran.  They go to the workers in batches, so that a short
render is not outweighed by the cost of handing it over.

The manifest is manifest.csv, one row appended (and flushed) per finished
variation: the sweep's checkpoint, so a sweep started again skips what it
lists; manifest.json holds the same, rewritten every few seconds and at
the end.
"""
import csv
import hashlib
import itertools
import json
import os
import time

import numpy as np

_FIELDS = ["variation", "params", "file", "peak", "rms", "seconds", "error"]

# One checked patch per worker process and patch: its plug-ins load once.
_WORKER_PATCHES = {}


def variations(grid):
    """A grid as a list of dicts: {pin: [values]} is the full product, a list is taken as given."""
    if isinstance(grid, dict):
        keys = list(grid)
        return [dict(zip(keys, combo)) for combo in itertools.product(*(list(grid[k]) for k in keys))]
    return [dict(v) for v in grid]


def _render_one(patch_dict, base_dir, dirs, allow, index, params, out_dir, fmt):
    """Renders one variation; answers its manifest row (errors included, never raised)."""
    from . import Patch, PatchError, write_wav

    name = f"v{index:06d}.{fmt}"
    row = {"variation": index, "params": json.dumps(params, sort_keys=True), "file": name, "peak": None,
           "rms": None, "seconds": None, "error": ""}
    try:
        key = hashlib.sha1(json.dumps([patch_dict, base_dir, dirs, allow], sort_keys=True).encode()).hexdigest()
        base = _WORKER_PATCHES.get(key)
        if base is None:
            base = Patch(patch_dict, plugin_dirs=dirs, allow_plugin_paths=allow)
            _WORKER_PATCHES[key] = base
        p = Patch(base)
        for pin, value in params.items():
            p.set(pin, value)
        t0 = time.perf_counter()
        audio = p.render()
        row["seconds"] = round(time.perf_counter() - t0, 6)
        path = os.path.join(out_dir, name)
        tmp = path + ".part"
        if fmt == "npy":
            with open(tmp, "wb") as f:
                np.save(f, audio)
        else:
            write_wav(tmp, audio, p.rate)
        os.replace(tmp, path)
        row["peak"] = float(np.max(np.abs(audio))) if audio.size else 0.0
        row["rms"] = float(np.sqrt(np.mean(np.square(audio, dtype=np.float64)))) if audio.size else 0.0
    except (PatchError, Exception) as e:  # a failing variation is recorded, the sweep goes on
        row["error"] = f"{type(e).__name__}: {e}"
        row["file"] = ""
    return row


def _render_batch(patch_dict, base_dir, dirs, allow, items, out_dir, fmt):
    return [_render_one(patch_dict, base_dir, dirs, allow, i, v, out_dir, fmt) for i, v in items]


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


def _write_json(out_dir, rows):
    tmp = os.path.join(out_dir, "manifest.json.part")
    with open(tmp, "w") as f:
        json.dump({"variations": [rows[k] for k in sorted(rows)]}, f, indent=1)
    os.replace(tmp, os.path.join(out_dir, "manifest.json"))


class _Journal:
    """manifest.csv, appended; manifest.json now and then."""

    def __init__(self, out_dir, rows):
        self.out_dir, self.rows, self.last_json = out_dir, rows, time.monotonic()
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
        self.csv = csv.DictWriter(self.file, fieldnames=_FIELDS)
        if header:
            self.csv.writeheader()

    def add(self, rows):
        for row in rows:
            self.rows[row["variation"]] = row
            self.csv.writerow(row)
        self.file.flush()
        if time.monotonic() - self.last_json > 5.0:
            _write_json(self.out_dir, self.rows)
            self.last_json = time.monotonic()

    def close(self):
        self.file.close()
        _write_json(self.out_dir, self.rows)


def _is_dask(executor):
    return type(executor).__module__.startswith("distributed")


def sweep(patch, grid, out_dir, executor=None, format="wav", workers=None):
    """Renders every variation of `patch` over `grid` into `out_dir`.

    executor: None for a local pool of `workers` processes (default: one per
    core), a concurrent.futures executor, or a dask.distributed Client.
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
    rows = _read_manifest(out_dir)
    pending = [(i, v) for i, v in enumerate(todo) if i not in rows]
    args = (patch.to_dict(), patch._base, patch._dirs, patch._allow)
    journal = _Journal(out_dir, rows)
    try:
        if not pending:
            pass
        elif _is_dask(executor):
            from distributed import as_completed

            n = max(1, len(executor.scheduler_info().get("workers", {})))
            futures = [executor.submit(_render_batch, *args, b, out_dir, format, pure=False)
                       for b in _batches(pending, n)]
            for fut in as_completed(futures):
                journal.add(fut.result())
        else:
            import concurrent.futures as cf

            own = executor is None
            n = workers or os.cpu_count() or 1
            pool = cf.ProcessPoolExecutor(max_workers=n) if own else executor
            try:
                futures = [pool.submit(_render_batch, *args, b, out_dir, format) for b in _batches(pending, n)]
                for fut in cf.as_completed(futures):
                    journal.add(fut.result())
            finally:
                if own:
                    pool.shutdown()
    finally:
        journal.close()
    return [rows[k] for k in sorted(rows)]


def _batches(pending, workers):
    """About eight batches a worker, at most 64 variations each."""
    size = max(1, min(64, len(pending) // (workers * 8)))
    return [pending[i:i + size] for i in range(0, len(pending), size)]
