"""The materials layer at the sizes labs meet: fitting a 10^5-sample
relaxation test with candidates three a decade over six decades, and a
13-branch model's stress over 10^6 samples, on every core and on one.

    PYTHONPATH=build/python /usr/bin/python3 bench/materials.py

Times are the best of a few runs.
"""
import os
import time

import numpy as np

import linear_viscoelastic_model as lvm


def best_seconds(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(0)
    cpus = lvm._native.usable_cpus()
    print(f"{cpus} usable CPUs")

    # A relaxation test: ramp to 1 % in 10 ms, then held; 10^5 samples on a
    # grid that is fine at first and coarse later, over six decades.
    n = 100_000
    material = lvm.GeneralizedMaxwell([300.0, 200.0, 120.0, 60.0], [0.02, 0.5, 8.0, 150.0], 40.0)
    t = np.concatenate([[0.0], np.geomspace(1e-3, 1e3, n - 1)])
    strain = 0.01 * np.clip(t / 0.01, 0.0, 1.0)
    stress = material.stress(strain, t) * (1 + 0.005 * rng.normal(size=n))
    candidates = np.geomspace(1e-3, 1e3, 19)  # three a decade over six decades
    fit = lvm.fit_generalized_maxwell(strain, t, stress, relaxation_times=candidates)
    seconds = best_seconds(lambda: lvm.fit_generalized_maxwell(strain, t, stress,
                                                              relaxation_times=candidates), 3)
    print(f"fit, {n} samples, {candidates.size} candidates: {seconds * 1e3:.0f} ms "
          f"({fit.n_terms} terms, relative RMS {fit.relative_rms:.4f})")

    # 13 branches over 10^6 samples of a random strain walk.
    n = 1_000_000
    model = lvm.GeneralizedMaxwell(rng.uniform(1.0, 100.0, 13), np.geomspace(1e-2, 1e4, 13), 5.0)
    t = np.arange(n) * 1e-3
    walk = np.cumsum(rng.normal(0.0, 1e-5, n))
    every = best_seconds(lambda: model.stress(walk, t))
    one = best_seconds(lambda: model.stress(walk, t, threads=1))
    print(f"GeneralizedMaxwell.stress, 13 branches x {n} samples: {every * 1e3:.1f} ms on all CPUs, "
          f"{one * 1e3:.1f} ms on one ({one / every:.1f}x); "
          f"{every / (13 * n) * 1e9:.2f} ns per branch-sample")


if __name__ == "__main__":
    main()
