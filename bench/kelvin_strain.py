"""Memory and time of GeneralizedKelvin.strain, against GeneralizedMaxwell.stress
on the same material and history.

    PYTHONPATH=build/python /usr/bin/python3 bench/kelvin_strain.py [N_SAMPLES] [N_TERMS]

Each measurement runs in a fresh interpreter, so that its peak resident set
is its own: the rise above the interpreter with the package, numpy and the
history loaded.  Times are the best of 5.
"""
import subprocess
import sys

CHILD = r"""
import resource, sys, time
import numpy as np
import linear_viscoelastic_model as lvm
n, N, what, threads = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
threads = None if threads == "default" else int(threads)
t = np.linspace(0.0, 100.0, n)
s = np.minimum(t, 1.0)
k = lvm.GeneralizedKelvin(np.full(N, 0.1), np.logspace(-2, 3, N), 0.5, 0.01)
m = k.to_maxwell()
e = np.linspace(0.0, 0.01, n)
run = (lambda: k.strain(s, t, threads=threads)) if what == "strain" else (
    lambda: m.stress(e, t, threads=threads))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
best = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - t0)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{best:.4f} {(peak - base) / 1024:.1f}")
"""


def main(n, N):
    print(f"{n} samples, {N} terms; best of 5, peak RSS rise in a fresh interpreter")
    for threads in ("1", "default"):
        row = {}
        for what in ("strain", "stress"):
            out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(N), what, threads],
                                 capture_output=True, text=True, check=True).stdout.split()
            row[what] = (float(out[0]), float(out[1]))
        print(f"threads {threads:>7}: Kelvin strain {row['strain'][0] * 1e3:7.1f} ms "
              f"(+{row['strain'][1]:.0f} MiB), Maxwell stress {row['stress'][0] * 1e3:7.1f} ms "
              f"(+{row['stress'][1]:.0f} MiB): {row['strain'][0] / row['stress'][0]:.2f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10**6,
         int(sys.argv[2]) if len(sys.argv) > 2 else 40)
