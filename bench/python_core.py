"""What the Python package adds to the library's own time, and how batches
scale on its compiled core.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_core.py [build/bench/bench_model]

The C++ side of each comparison is bench_model's rows_in_a_loop, run here
in a subprocess: the same rows called one after another from C++, each
copied into one output and released.  Python timings are the best of
interleaved repeats, so the two sides see the same machine.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import linear_viscoelastic_model as lvm

HERE = os.path.dirname(os.path.abspath(__file__))
ETA, E = 2.0, 4.0


def cxx_loop_us(bench):
    """Microseconds per rows_in_a_loop/n/rows iteration, by (n, rows)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([bench, "--benchmark_filter=rows_in_a_loop", f"--benchmark_out={f.name}",
                        "--benchmark_out_format=json", "--benchmark_min_time=0.2",
                        "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                       capture_output=True, check=True)
        results = json.load(f)
    times = {}
    for b in results["benchmarks"]:
        if b.get("aggregate_name") == "median":
            _, n, rows = b["run_name"].split("/")[:3]
            times[(int(n), int(rows))] = b["real_time"]
    return times


def best_us(fns, repeat, number):
    """Best time per call of each function, in microseconds, interleaved."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / number * 1e6)
    return best


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench",
                                                               "bench_model")
    cxx = cxx_loop_us(bench)
    cpus = lvm._native.usable_cpus()
    rng = np.random.default_rng(0)
    print(f"{cpus} usable CPUs; C++ loop from {os.path.relpath(bench)}")

    print(f"\n{'one history':<14} {'C++ call us':>12} {'lvm.stress us':>14} {'overhead us':>12}")
    for n in (10, 1000):
        t = np.arange(n) * 0.01
        strain = np.cumsum(rng.normal(0.0, 1e-4, n))
        (ours,) = best_us([lambda: lvm.stress(strain, t, ETA, E)], 20, 2000)
        c = cxx[(n, 1)]
        print(f"{'n = ' + str(n):<14} {c:>12.2f} {ours:>14.2f} {ours - c:>12.2f}")

    print(f"\n{'batch':<14} {'C++ loop ms':>12} {'threads=1 ms':>13} {'default ms':>11}"
          f" {'default/C++':>12} {'speed-up':>9}")
    for n, rows in ((100, 10_000), (100_000, 64)):
        t = np.arange(n) * 0.01
        strain = np.cumsum(rng.normal(0.0, 1e-4, (rows, n)), axis=1)
        one, default = best_us([lambda: lvm.stress(strain, t, ETA, E, threads=1),
                                lambda: lvm.stress(strain, t, ETA, E)], 7, 3)
        c = cxx[(n, rows)]
        print(f"{f'{rows} x {n}':<14} {c / 1e3:>12.2f} {one / 1e3:>13.2f} {default / 1e3:>11.2f}"
              f" {default / c:>12.2f} {one / default:>8.1f}x")

    # The same 64 x 10^5 on an irregular grid, where every step calls pow:
    # compute-bound, so it shows how the workers scale when memory does not
    # bind.
    n, rows = 100_000, 64
    t = np.cumsum(rng.uniform(0.5e-2, 1.5e-2, n))
    strain = np.cumsum(rng.normal(0.0, 1e-4, (rows, n)), axis=1)
    counts = sorted({1, 2, 4, 8, cpus})
    ms = best_us([lambda k=k: lvm.stress(strain, t, ETA, E, threads=k) for k in counts], 5, 1)
    print(f"\n{rows} x {n} irregular (pow every step): " + ", ".join(
        f"{k} threads {m / 1e3:.1f} ms ({ms[0] / m:.1f}x)" for k, m in zip(counts, ms)))
    print(f"\nspeed-up: threads=1 over the default ({cpus} CPUs at most)")


if __name__ == "__main__":
    main()
