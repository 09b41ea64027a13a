#!/usr/bin/env python3
"""Variations per second of wbpack.sweep for a small patch (an envelope gated
twice a second on a panned saw, 1 s at 44.1 kHz, WAV files): a local process
pool and a Dask cluster of 1, 2, 4 and 8 workers, each figure against the
same run's serial loop: one process doing what a worker does for each
variation (render, write its file, peak and RMS), without pool or cluster.
The loop a user would write (Patch, set, render; no files) is shown too.

The Dask cluster is separate processes started with Debian's commands, as
on a real cluster: one `dask-scheduler`, then `dask-worker` processes (one
worker process of one thread each), and a Client that connects over TCP.

    PYTHONPATH=build/default/python python3 bench/sweep_scale.py [variations] [out_dir]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import wbpack

PATCH = {
    "rate": 44100, "block": 256, "seconds": 1,
    "instances": {
        "env": {"plugin": "envelope_hahdsr", "pins": {"Attack (s)": 0.01, "Decay (s)": 0.2, "Sustain (0/10+)": 5}},
        "pan": {"plugin": "panner"},
    },
    "sources": [{"to": "env.Gate/Trigger", "type": "gate", "period": 0.5},
                {"to": "pan.Audio_In", "type": "saw", "freq": 110, "amp": 3}],
    "wires": [["env.Out", "pan.Volume"]],
    "outputs": ["pan.Left", "pan.Right"],
}
WORKERS = (1, 2, 4, 8)


def grid(n):
    modes = ["Balanced", "Analogue", "Peak1", "Peak2", "Peak3"]
    return [{"env.Attack (s)": 0.001 * (1 + i % 50), "pan.Pan_Mode": modes[i % 5]} for i in range(n)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """dask-scheduler and `workers` dask-worker processes on this machine."""

    def __init__(self, workers):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:] if sys.path[0] == "" else sys.path))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.procs = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", self.address.rsplit(":", 1)[1],
                                        "--no-dashboard"], **quiet)]
        for _ in range(workers):
            self.procs.append(subprocess.Popen(["dask-worker", self.address, "--nworkers", "1", "--nthreads", "1",
                                                "--no-dashboard", "--no-nanny"], **quiet))

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()


def timed_sweep(base, variations, parent, **kw):
    out = tempfile.mkdtemp(dir=parent)
    try:
        t0 = time.perf_counter()
        rows = wbpack.sweep(base, variations, out, progress=False, **kw)
        took = time.perf_counter() - t0
        assert len(rows) == len(variations) and not any(r["error"] for r in rows)
        return len(variations) / took
    finally:
        shutil.rmtree(out)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    parent = sys.argv[2] if len(sys.argv) > 2 else None
    variations = grid(n)
    base = wbpack.Patch(PATCH)
    t0 = time.perf_counter()
    for v in variations:
        p = wbpack.Patch(base)
        for pin, value in v.items():
            p.set(pin, value)
        p.render()
    user = n / (time.perf_counter() - t0)
    worker = sys.modules["wbpack.sweep"]._render_batch
    out = tempfile.mkdtemp(dir=parent)
    t0 = time.perf_counter()
    worker(base.to_dict(), base._base, base._dirs, base._allow, {}, list(enumerate(variations)), out, "wav")
    serial = n / (time.perf_counter() - t0)
    shutil.rmtree(out)
    print(f"{n} variations of {PATCH['seconds']} s; serial loop {serial:.0f} variations/s (baseline), "
          f"Patch/set/render loop {user:.0f}/s; {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f} at the start", flush=True)
    print("| workers | local pool /s | ratio | per worker | Dask (dask-scheduler + dask-worker) /s | ratio | per worker |")
    print("|---|---|---|---|---|---|---|")
    from distributed import Client
    for w in WORKERS:
        local = timed_sweep(base, variations, parent, workers=w)
        cluster = Cluster(w)
        try:
            with Client(cluster.address, timeout=60) as client:
                client.wait_for_workers(w, timeout=120)
                client.run(lambda: __import__("wbpack"))  # workers up and importing before the clock starts
                dask = timed_sweep(base, variations, parent, executor=client)
        finally:
            cluster.close()
        print(f"| {w} | {local:.0f} | {local / serial:.2f} | {local / serial / w:.2f} "
              f"| {dask:.0f} | {dask / serial:.2f} | {dask / serial / w:.2f} |", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
