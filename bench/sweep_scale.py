#!/usr/bin/env python3
"""Variations per second of wbpack.sweep for a small patch (envelope and
panner, 2 s): local process pools and Dask LocalClusters of 1, 2, 4 and 8
workers, each against the same run's serial render loop (one process, no
sweep machinery, no files), so the figures compare within one run.

    PYTHONPATH=build/default/python python3 bench/sweep_scale.py [variations]
"""
import os
import sys
import tempfile
import time

import wbpack

PATCH = {
    "rate": 44100, "block": 256, "seconds": 2,
    "instances": {
        "env": {"plugin": "envelope_hahdsr", "pins": {"Attack (s)": 0.01, "Decay (s)": 0.2, "Sustain (0/10+)": 5}},
        "pan": {"plugin": "panner"},
    },
    "sources": [{"to": "env.Gate/Trigger", "type": "gate", "period": 0.5},
                {"to": "pan.Audio_In", "type": "saw", "freq": 110, "amp": 3}],
    "wires": [["env.Out", "pan.Volume"]],
    "outputs": ["pan.Left", "pan.Right"],
}


def grid(n):
    modes = ["Balanced", "Analogue", "Peak1", "Peak2", "Peak3"]
    return [{"env.Attack (s)": 0.001 * (1 + i % 50), "pan.Pan_Mode": modes[i % 5]} for i in range(n)]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 160
    variations = grid(n)
    base = wbpack.Patch(PATCH)
    t0 = time.perf_counter()
    for v in variations:
        p = wbpack.Patch(base)
        for pin, value in v.items():
            p.set(pin, value)
        p.render()
    serial = n / (time.perf_counter() - t0)
    print(f"{n} variations of {PATCH['seconds']} s; serial render loop {serial:.1f} variations/s (baseline)")
    print(f"{'workers':>7} {'local/s':>9} {'ratio':>6} {'dask/s':>9} {'ratio':>6}")
    try:
        import distributed
    except ImportError:
        distributed = None
    for workers in (1, 2, 4, 8):
        with tempfile.TemporaryDirectory() as out:
            t0 = time.perf_counter()
            wbpack.sweep(base, variations, out, workers=workers)
            local = n / (time.perf_counter() - t0)
        dask = float("nan")
        if distributed:
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, distributed.Client(cluster) as client:
                client.run(lambda: __import__("wbpack"))  # workers up and importing before the clock starts
                with tempfile.TemporaryDirectory() as out:
                    t0 = time.perf_counter()
                    wbpack.sweep(base, variations, out, executor=client)
                    dask = n / (time.perf_counter() - t0)
        print(f"{workers:>7} {local:>9.1f} {local / serial:>6.2f} {dask:>9.1f} {dask / serial:>6.2f}")
    print(f"cores: {os.cpu_count()}")


if __name__ == "__main__":
    main()
