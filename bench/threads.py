"""Thread-pool speedup of the numpy module on a batch of 64 histories of
10^5 samples each.

    PYTHONPATH=python /usr/bin/python3 bench/threads.py
"""
import os
import time

import numpy as np

import linear_viscoelastic_model as lvm


def best_of(fn, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rows, n = 64, 10**5
    rng = np.random.default_rng(0)
    t = np.cumsum(rng.uniform(0.5e-3, 1.5e-3, n))      # irregular: every interval distinct
    strain = rng.normal(0.0, 1e-3, (rows, n)).cumsum(axis=1)
    grids = {"irregular": t, "sampled": np.arange(n) * 1e-3}
    print(f"{rows} histories x {n} samples, {os.cpu_count()} cores, best of 7")
    print(f"{'grid':<10} {'threads':>7} {'ms':>8} {'speedup':>8}")
    for name, times in grids.items():
        base = None
        for threads in (1, 2, 4, 8):
            sec = best_of(lambda: lvm.stress(strain, times, 2.0, 4.0, threads=threads))
            base = base or sec
            print(f"{name:<10} {threads:>7} {sec * 1e3:>8.1f} {base / sec:>7.2f}x")


if __name__ == "__main__":
    main()
