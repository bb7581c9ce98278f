"""The materials layer at the sizes labs meet, measured from Python:

- GeneralizedMaxwell.stress, 13 branches x 10^6 samples, against thirteen
  sequential single-history calls, and strain against stress;
- a series on a logarithmic grid (every interval new) against the
  library's call;
- fit_generalized_maxwell at its defaults on 10^5 and 10^6-sample
  relaxation tests, noisy and noise-free;
- the tabulated fits: a 31-decade relaxation master curve (481 points,
  max_terms=24) and a DMA master curve (206 points, 26 decades);
- the fit command on 2 * 10^6 samples: its time and peak memory (VmHWM of
  the child process).

    /usr/bin/python3 bench/materials.py [--quick]

Times are the best of a few runs; name the CPU (lscpu) with the figures.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import linear_viscoelastic_model as lvm


def best_seconds(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def relaxation_test(n, noise, rng):
    """Ramp to 1 % in 10 ms, then held; fine at first, coarse later, over six decades."""
    material = lvm.GeneralizedMaxwell([300.0, 200.0, 120.0, 60.0], [0.02, 0.5, 8.0, 150.0], 40.0)
    t = np.concatenate([[0.0], np.geomspace(1e-3, 1e3, n - 1)])
    strain = 0.01 * np.clip(t / 0.01, 0.0, 1.0)
    return strain, t, material.stress(strain, t) * (1 + noise * rng.normal(size=n))


def stress_sum(rng):
    """13 branches x 10^6 samples: the series' one pass against thirteen
    sequential single-history calls (nothing else timed), at one thread and
    at the default; and strain, the inverse, against stress at each."""
    n = 1_000_000
    model = lvm.GeneralizedMaxwell(rng.uniform(1.0, 100.0, 13), np.geomspace(1e-2, 1e4, 13), 5.0)
    t = np.arange(n) * 1e-3
    walk = np.cumsum(rng.normal(0.0, 1e-5, n))
    taus = [float(tau) for tau in model.relaxation_times.astype(np.float32)]

    def summed():
        total = model.equilibrium_modulus * (walk - walk[0])
        for E, tau in zip(model.moduli, taus):
            total += E * lvm.stress(walk, t, tau, 1.0)
        return total

    assert np.array_equal(summed(), model.stress(walk, t))  # the same bits
    sigma = model.stress(walk, t)
    sequential = best_seconds(lambda: [lvm.stress(walk, t, tau, 1.0, threads=1) for tau in taus], 7)
    for threads in (1, None):
        one = best_seconds(lambda: model.stress(walk, t, threads=threads), 7)
        inverse = best_seconds(lambda: model.strain(sigma, t, threads=threads), 7)
        print(f"GeneralizedMaxwell, 13 branches x {n}, threads={threads or 'default'}: stress "
              f"{one * 1e3:.1f} ms ({one / sequential:.2f}x 13 sequential calls, "
              f"{sequential * 1e3:.1f} ms); strain {inverse * 1e3:.1f} ms ({inverse / one:.2f}x stress)")


def log_grid(rng):
    """A series on the relaxation test's logarithmic grid, where every
    interval is new: one branch against the library's call with its time
    (each a pow per sample), and four branches at one thread and the
    default."""
    strain, t, _ = relaxation_test(1_000_000, 0.0, rng)
    one = lvm.GeneralizedMaxwell([300.0], [0.02], 40.0)
    four = lvm.GeneralizedMaxwell([300.0, 200.0, 120.0, 60.0], [0.02, 0.5, 8.0, 150.0], 40.0)
    library = best_seconds(lambda: lvm.stress(strain, t, 0.02, 1.0, threads=1), 5)
    branch = best_seconds(lambda: one.stress(strain, t, threads=1), 5)
    serial = best_seconds(lambda: four.stress(strain, t, threads=1), 5)
    staged = best_seconds(lambda: four.stress(strain, t), 5)
    print(f"log grid, 10^6 samples: one branch {branch * 1e3:.1f} ms ({branch / library:.2f}x the "
          f"library's {library * 1e3:.1f} ms); four branches {serial * 1e3:.1f} ms at threads=1, "
          f"{staged * 1e3:.1f} ms at the default")


def fits(rng, sizes):
    for n in sizes:
        for noise in (0.005, 0.0):
            strain, t, stress = relaxation_test(n, noise, rng)
            start = time.perf_counter()
            fit = lvm.fit_generalized_maxwell(strain, t, stress)
            seconds = time.perf_counter() - start
            print(f"fit_generalized_maxwell, {n} samples, noise {noise}: {seconds:.2f} s, "
                  f"{fit.n_terms} terms, misfit {fit.misfit:.4g}")


def tabulated(rng):
    taus = np.logspace(-12, 16, 29)
    E = np.exp(-0.5 * ((np.log10(taus) - 2) / 5) ** 2)
    truth = lvm.GeneralizedMaxwell(E * 1628 / E.sum(), taus, 86.0)
    t = np.sort(10 ** rng.uniform(-13, 18, 481))
    data = truth.relaxation_modulus(t) * (1 + 0.001 * rng.normal(size=t.size))
    start = time.perf_counter()
    fit = lvm.fit_relaxation_modulus(t, data, max_terms=24, tolerance=0.0025)
    seconds = time.perf_counter() - start
    print(f"fit_relaxation_modulus, 481 points over 31 decades: {seconds:.2f} s, {fit.n_terms} "
          f"terms, RMS relative {fit.misfit:.4f}, worst {fit.worst_relative_error:.4f}")
    w = np.sort(10 ** rng.uniform(-10, 16, 206))
    Ep, Epp = truth.dynamic_moduli(w, angular=True)
    Ep = Ep * (1 + 0.003 * rng.normal(size=w.size))
    Epp = np.maximum(Epp, 0.005 * Ep) * (1 + 0.02 * rng.normal(size=w.size))
    start = time.perf_counter()
    fit = lvm.fit_dynamic_moduli(w, Ep, Epp, angular=True)
    seconds = time.perf_counter() - start
    a, b = fit.model.dynamic_moduli(w, angular=True)
    print(f"fit_dynamic_moduli, 206 points over 26 decades: {seconds:.2f} s, {fit.n_terms} terms, "
          f"|dE'|/|E'| {np.linalg.norm(a - Ep) / np.linalg.norm(Ep):.4f}, "
          f"|dE''|/|E''| {np.linalg.norm(b - Epp) / np.linalg.norm(Epp):.4f}")


PEAK_OF_COMMAND = """
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], capture_output=True, text=True)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KiB
print(done.returncode, peak, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "")
"""


def command(rng, n):
    strain, t, stress = relaxation_test(n, 0.005, rng)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.csv")
        with open(path, "w") as f:
            f.write("time,strain,stress\n")
            np.savetxt(f, np.column_stack([t, strain, stress]), delimiter=",", fmt="%.17g")
        start = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", PEAK_OF_COMMAND, sys.executable, "-m",
                              "linear_viscoelastic_model", "fit", path],
                             capture_output=True, text=True, check=True).stdout.split(maxsplit=2)
        seconds = time.perf_counter() - start
    print(f"fit command, {n} samples: {seconds:.1f} s, exit {out[0]}, peak RSS "
          f"{int(out[1]) / 1024:.0f} MiB; {out[2] if len(out) > 2 else ''}")


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(0)
    print(f"{lvm._native.usable_cpus()} usable CPUs")
    stress_sum(rng)
    log_grid(rng)
    fits(rng, [100_000] if quick else [100_000, 1_000_000])
    tabulated(rng)
    if not quick:
        command(rng, 2_000_000)


if __name__ == "__main__":
    main()
