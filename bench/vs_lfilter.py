"""The library from Python against scipy.signal.lfilter running the same
trapezoidal (bilinear) discretisation of the Maxwell element, on a sampled
grid t = k * 0.01 s, on every CPU in turn, plus a pure-Python loop as a
baseline.

    PYTHONPATH=build/python /usr/bin/python3 bench/vs_lfilter.py [--cpus 0-3]

The library's time is that of linear_viscoelastic_model.stress() on one
history: input checks, the call, and the result handed to numpy without a
copy.  lfilter's is that of the filter alone: its coefficients are computed
once, outside the timing.  On each CPU the process is pinned there and the
two are timed in alternation; the table gives, per size, the median over the
CPUs of lfilter's time over the library's, and the worst CPU.
"""
import argparse
import math
import os
import statistics
import time

import numpy as np
from scipy.signal import cont2discrete, lfilter

import linear_viscoelastic_model as lvm
from pinned import cpu_list, model_name  # bench/, beside this script

ETA, E = 2.0, 4.0
TAU = ETA / E
DT = 0.01
REPEATS = {10**4: 400, 10**6: 20, 10**7: 5}


def maxwell_filter():
    """sigma/eps = E s / (s + 1/tau), discretised with the bilinear transform."""
    num, den, _ = cont2discrete(([E, 0.0], [1.0, 1.0 / TAU]), DT, method="bilinear")
    return num.ravel(), den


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
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cpus", help="CPUs to visit, e.g. 0-7 (default: all this process may use)")
    args = ap.parse_args()
    cpus = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    b, a = maxwell_filter()
    rng = np.random.default_rng(0)
    histories = {}
    for n in REPEATS:
        t = np.arange(n) * DT
        strain = np.cumsum(rng.normal(0.0, 1e-4, n))
        strain -= strain[0]  # lfilter starts from rest at zero strain, as the library does
        ours, theirs = lvm.stress(strain, t, ETA, E), lfilter(b, a, strain)
        diff = float(np.max(np.abs(ours - theirs)) / np.max(np.abs(theirs)))
        histories[n] = (t, strain, diff)

    print(f"{model_name()}; {len(cpus)} CPUs, pinned one at a time")
    runs = {n: [] for n in REPEATS}  # n -> [(cpu, library ns, lfilter ns)]
    everywhere = os.sched_getaffinity(0)
    try:
        for cpu in cpus:
            os.sched_setaffinity(0, {cpu})
            for n, (t, strain, _) in histories.items():
                lib_ns, lf_ns = median_ns_per_sample(
                    [lambda: lvm.stress(strain, t, ETA, E), lambda: lfilter(b, a, strain)],
                    n, REPEATS[n])
                runs[n].append((cpu, lib_ns, lf_ns))
    finally:
        os.sched_setaffinity(0, everywhere)

    print(f"{'samples':>9} {'library ns/s':>13} {'lfilter ns/s':>13} {'lfilter/library':>16}"
          f" {'worst':>7} {'on cpu':>7} {'max rel. diff':>14}")
    for n, per_cpu in runs.items():
        speedups = [lf / lib for _, lib, lf in per_cpu]
        worst_cpu, worst_lib, worst_lf = min(per_cpu, key=lambda r: r[2] / r[1])
        print(f"{n:>9} {statistics.median(r[1] for r in per_cpu):>13.2f}"
              f" {statistics.median(r[2] for r in per_cpu):>13.2f}"
              f" {statistics.median(speedups):>15.2f}x {worst_lf / worst_lib:>6.2f}x {worst_cpu:>7}"
              f" {histories[n][2]:>14.1e}")

    n = 10**4
    t, strain, _ = histories[n]
    tl, sl = t.tolist(), strain.tolist()
    (py_ns,) = median_ns_per_sample([lambda: python_loop(sl, tl)], n, 20)
    print(f"pure-Python loop over lists, {n} samples: {py_ns:.1f} ns/sample")


if __name__ == "__main__":
    main()
