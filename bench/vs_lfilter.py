"""The library from Python against scipy.signal.lfilter running the same
trapezoidal (bilinear) discretisation of the Maxwell element, on a sampled
grid t = k * 0.01 s, plus a pure-Python loop as a baseline.

    PYTHONPATH=python /usr/bin/python3 bench/vs_lfilter.py

The library's time is that of linear_viscoelastic_model.stress() on one
history: input checks, the foreign call, and the result wrapped without a
copy.  Timings are medians of interleaved runs.
"""
import math
import statistics
import time

import numpy as np
from scipy.signal import cont2discrete, lfilter

import linear_viscoelastic_model as lvm

ETA, E = 2.0, 4.0
TAU = ETA / E
DT = 0.01


def lfilter_maxwell(strain):
    # sigma/eps = E s / (s + 1/tau), discretised with the bilinear transform.
    num, den, _ = cont2discrete(([E, 0.0], [1.0, 1.0 / TAU]), DT, method="bilinear")
    return lfilter(num.ravel(), den, strain)


def python_loop(strain, t):
    tau = float(np.float32(ETA) / np.float32(E))
    s, out = 0.0, [0.0]
    for k in range(1, len(t)):
        h = (t[k] - t[k - 1]) / (2.0 * tau)
        s = math.pow(1.0 + h, -1.0) * ((1.0 - h) * s + E * (strain[k] - strain[k - 1]))
        out.append(s)
    return out


def median_ns_per_sample(fns, n, repeats):
    """Run the functions in turn, `repeats` rounds; median ns per sample each."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter_ns()
            fn()
            times[i].append((time.perf_counter_ns() - start) / n)
    return [statistics.median(t) for t in times]


def main():
    rng = np.random.default_rng(0)
    print(f"{'samples':>9} {'library ns/s':>13} {'lfilter ns/s':>13} {'lfilter/library':>16}"
          f" {'max rel. diff':>14}")
    for n in (10**4, 10**6, 10**7):
        t = np.arange(n) * DT
        strain = np.cumsum(rng.normal(0.0, 1e-4, n))
        strain -= strain[0]  # lfilter starts from rest at zero strain, as the library does
        ours = lvm.stress(strain, t, ETA, E)
        theirs = lfilter_maxwell(strain)
        diff = float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))
        repeats = {10**4: 2000, 10**6: 40, 10**7: 8}[n]
        lib_ns, lf_ns = median_ns_per_sample(
            [lambda: lvm.stress(strain, t, ETA, E), lambda: lfilter_maxwell(strain)], n, repeats)
        print(f"{n:>9} {lib_ns:>13.2f} {lf_ns:>13.2f} {lf_ns / lib_ns:>15.2f}x {diff:>14.1e}")

    n = 10**4
    t = np.arange(n) * DT
    strain = np.cumsum(rng.normal(0.0, 1e-4, n))
    tl, sl = t.tolist(), strain.tolist()
    (py_ns,) = median_ns_per_sample([lambda: python_loop(sl, tl)], n, 20)
    print(f"pure-Python loop over lists, {n} samples: {py_ns:.1f} ns/sample")


if __name__ == "__main__":
    main()
