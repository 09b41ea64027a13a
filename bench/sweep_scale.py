#!/usr/bin/env python3
"""Variations per second of wbpack.sweep for a small patch (an envelope gated
twice a second on a panned saw, 1 s at 44.1 kHz, WAV files) on a Dask
cluster of 1, 2, 4 and 8 workers (and a local process pool), each figure
against the same run's serial loop: one process doing what a worker does for
each variation (render, write its file, peak and RMS), without pool or
cluster.

The Dask cluster is separate processes started with Debian's commands, as
on a real cluster: one `dask-scheduler`, then `dask-worker` processes (one
worker process of one thread each), and a Client that connects over TCP.

Every process is pinned with taskset to a core of its own, chosen for each
worker count among the machine's least busy ones then (its /proc/stat over
a second): the workers to one core each, the scheduler and the client (this
script) to two more. Each worker count is measured three times in turn: the serial
loop (pinned to the first worker's core), the Dask sweep, the local pool's.
Every figure is the best of its three (the machine's other jobs only ever
slow a run down), so a row's ratio is best over best, taken within the
same minute; the serial loop's worst is printed too: when it is far below
the best, the machine was busy and the row is noisy.  CPU: the CPU time a
variation cost, every process of the sweep counted (workers, scheduler,
client; the pool's processes), over the serial loop's: what the sweep adds
to the work, which the machine's other jobs disturb less than the time.

    PYTHONPATH=build/default/python python3 bench/sweep_scale.py [variations] [out_dir] [workers,...]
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
REPEATS = 3


def grid(n):
    modes = ["Balanced", "Analogue", "Peak1", "Peak2", "Peak3"]
    return [{"env.Attack (s)": 0.001 * (1 + i % 50), "pan.Pan_Mode": modes[i % 5]} for i in range(n)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def busy_shares(seconds=1.0):
    """Each core's busy share over `seconds`, from /proc/stat."""
    def read():
        with open("/proc/stat") as f:
            rows = [line.split() for line in f if line.startswith("cpu") and line[3].isdigit()]
        return {int(r[0][3:]): (sum(map(int, r[1:])), int(r[4]) + int(r[5])) for r in rows}
    a = read()
    time.sleep(seconds)
    b = read()
    return {c: 1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in b if c in a}


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


class Cluster:
    """dask-scheduler and one dask-worker process a core in `cores`, each pinned with taskset."""

    def __init__(self, scheduler_core, cores):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
        self.procs = [subprocess.Popen(["taskset", "-c", str(scheduler_core), "dask-scheduler", "--host", "127.0.0.1",
                                        "--port", self.address.rsplit(":", 1)[1], "--no-dashboard"], **quiet)]
        for c in cores:
            self.procs.append(subprocess.Popen(["taskset", "-c", str(c), "dask-worker", self.address, "--nworkers", "1",
                                                "--nthreads", "1", "--no-dashboard", "--no-nanny"], **quiet))

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()


def cpu_seconds(pids=()):
    """CPU time of this process, its waited-for children and the processes `pids`."""
    t = os.times()
    total = t.user + t.system + t.children_user + t.children_system
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def timed_sweep(base, variations, parent, pids=(), **kw):
    """Variations per second, and CPU seconds a variation (this process, the pool's, `pids`)."""
    out = tempfile.mkdtemp(dir=parent)
    try:
        c0, t0 = cpu_seconds(pids), time.perf_counter()
        rows = wbpack.sweep(base, variations, out, progress=False, **kw)
        took, cpu = time.perf_counter() - t0, cpu_seconds(pids) - c0
        assert len(rows) == len(variations) and not any(r["error"] for r in rows)
        return len(variations) / took, cpu / len(variations)
    finally:
        shutil.rmtree(out)


def serial_loop(n, parent):
    """What a worker does for each variation, in this one process: variations per second."""
    base = wbpack.Patch(PATCH)
    variations = grid(n)
    out = tempfile.mkdtemp(dir=parent)
    batch = sys.modules["wbpack.sweep"]._render_batch
    shared = (base.to_dict(), base._base, base._dirs, base._allow, {}, out, "wav")
    batch(list(enumerate(variations[:20])), shared)  # plug-ins loaded, as a worker's are after its first batch
    c0, t0 = time.process_time(), time.perf_counter()
    batch(list(enumerate(variations)), shared)
    took, cpu = time.perf_counter() - t0, time.process_time() - c0
    shutil.rmtree(out)
    return n / took, cpu / n


def serial_on(core, n, parent):
    """serial_loop in a process of its own, pinned to `core`."""
    r = subprocess.run(["taskset", "-c", str(core), sys.executable, __file__, "--serial", str(n), parent or ""],
                       env=env(), capture_output=True, text=True, check=True)
    return tuple(map(float, r.stdout.split()))


def main():
    if sys.argv[1:2] == ["--serial"]:
        print(*serial_loop(int(sys.argv[2]), sys.argv[3] or None))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    parent = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    counts = [int(w) for w in sys.argv[3].split(",")] if len(sys.argv) > 3 else list(WORKERS)
    if os.cpu_count() < max(counts) + 2:
        sys.exit(f"{max(counts) + 2} cores needed, {os.cpu_count()} here")
    variations = grid(n)
    base = wbpack.Patch(PATCH)
    print(f"{n} variations of {PATCH['seconds']} s; {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} "
          "at the start", flush=True)
    print("| workers | serial loop /s (worst) | Dask (dask-scheduler + dask-worker) /s | ratio | per worker | CPU "
          "| local pool /s | ratio | per worker | CPU | cores (busy before) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    from distributed import Client
    for w in counts:
        # The quietest cores now: the workers', then the scheduler's and the client's.
        shares = busy_shares()
        cores = sorted(shares, key=shares.get)
        workers, scheduler_core, client_core = cores[:w], cores[w], cores[w + 1]
        os.sched_setaffinity(0, {client_core})  # before the Client's threads start: they follow
        serials, dasks, locals_ = [], [], []
        cluster = Cluster(scheduler_core, workers[:w])
        try:
            with Client(cluster.address, timeout=60) as client:
                client.wait_for_workers(w, timeout=120)
                client.run(lambda: __import__("wbpack"))  # workers up and importing before the clock starts
                for _ in range(REPEATS):
                    serials.append(serial_on(workers[0], n, parent))
                    dasks.append(timed_sweep(base, variations, parent, [p.pid for p in cluster.procs], executor=client))
                    os.sched_setaffinity(0, set(workers[:w]))  # the pool's processes confined to the workers' cores
                    try:
                        locals_.append(timed_sweep(base, variations, parent, workers=w))
                    finally:
                        os.sched_setaffinity(0, {client_core})
        finally:
            cluster.close()
        (serial, serial_cpu), (dask, dask_cpu), (local, local_cpu) = max(serials), max(dasks), max(locals_)
        busy = ", ".join(f"{shares[c]:.0%}" for c in workers)
        print(f"| {w} | {serial:.0f} ({min(serials)[0]:.0f}) | {dask:.0f} | {dask / serial:.2f} "
              f"| {dask / serial / w:.2f} | {dask_cpu / serial_cpu:.2f} | {local:.0f} | {local / serial:.2f} "
              f"| {local / serial / w:.2f} | {local_cpu / serial_cpu:.2f} | {','.join(map(str, workers))} ({busy}) |",
              flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
