"""Fits to tabulated master curves and a creep test: terms, accuracy,
ripple between the points and time, on real files and stand-in draws.

Run pinned to one core, against the built package::

    PYTHONPATH=build/python taskset -c 3 /usr/bin/python3 bench/table_fits.py
    PYTHONPATH=build/python taskset -c 3 /usr/bin/python3 bench/table_fits.py --seeds 0-9 --json out.json

Per case: the term count, whether the fit reached its tolerance (and the
tolerance), the RMS and worst relative error over the points, the relative
L2 error ||fit - data|| / ||data|| of E' and E'' (of E(t) for relaxation
data), the ripple of dynamic fits (the series' E'' on a grid of 20 points a
decade against the data's running median over a decade: the worst ratio) and the time of
the fit (the median of --repeat runs, in process).  Stand-in draws
(`/work/shared/standins`, seeds 0-49 by default) are summarized by their
median and worst; the errors of the fitted series against the draw's truth
are given too.
"""

import argparse
import json
import math
import os
import statistics
import sys
import time

import numpy as np

import linear_viscoelastic_model as lvm
from linear_viscoelastic_model._fit import FitData, ripple

REAL = "/work/shared/data/real"
STANDINS = "/work/shared/standins"


def seeds(text):
    lo, _, hi = text.partition("-")
    return list(range(int(lo), int(hi or lo) + 1))


def l2(fit, data):
    return float(np.linalg.norm(fit - data) / np.linalg.norm(data))


def timed(fit, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fit()
        times.append(time.perf_counter() - start)
    return result, statistics.median(times)


def dynamic_case(name, f, Ep, Epp, repeat, truth=None, **options):
    fit, seconds = timed(lambda: lvm.fit_dynamic_moduli(f, Ep, Epp, **options), repeat)
    a, b = fit.model.dynamic_moduli(f)
    rel = np.concatenate([a / Ep - 1, b / Epp - 1])
    out = dict(case=name, points=int(f.size), decades=math.log10(f.max() / f.min()),
               terms=fit.n_terms, reached=fit.reached, tolerance=fit.tolerance,
               rms=float(np.sqrt(np.mean(rel ** 2))), worst=float(np.max(np.abs(rel))),
               l2_storage=l2(a, Ep), l2_loss=l2(b, Epp),
               ripple=ripple(fit.model, FitData("dynamic", f, (Ep, Epp))).ratio, seconds=seconds,
               warnings=[w.name for w in fit.warnings])
    if truth is not None:
        ta, tb = truth.dynamic_moduli(f)
        out.update(truth_l2_storage=l2(a, ta), truth_l2_loss=l2(b, tb))
    return out


def relaxation_case(name, t, E, repeat, truth=None, **options):
    fit, seconds = timed(lambda: lvm.fit_relaxation_modulus(t, E, **options), repeat)
    a = fit.model.relaxation_modulus(t)
    rel = a / E - 1
    out = dict(case=name, points=int(t.size), decades=math.log10(t.max() / t.min()),
               terms=fit.n_terms, reached=fit.reached, tolerance=fit.tolerance,
               rms=float(np.sqrt(np.mean(rel ** 2))), worst=float(np.max(np.abs(rel))),
               l2_storage=l2(a, E), l2_loss=math.nan,
               ripple=math.nan, seconds=seconds,
               warnings=[w.name for w in fit.warnings])
    if truth is not None:
        fresh = np.geomspace(t.min(), t.max(), 1000)
        error = fit.model.relaxation_modulus(fresh) / truth.relaxation_modulus(fresh) - 1
        out.update(truth_worst=float(np.max(np.abs(error))))
    return out


def real_cases(repeat):
    out = []
    path = os.path.join(REAL, "DMA-analysis-suite/tests/results/final_after_shift.csv")
    if os.path.exists(path):
        a = np.genfromtxt(path, delimiter=",", names=True)
        f, Ep, Epp = 10 ** a["f"], 10 ** a["Storage"], 10 ** a["Loss"]
        out.append(dynamic_case("DMA suite master (1320 points)", f, Ep, Epp, repeat))
        out.append(dynamic_case("DMA suite master, 18 terms", f, Ep, Epp, repeat, max_terms=18))
        # Ten points an isotherm, as a raw sweep gives: the series between
        # the points is what the ripple measures.
        sparse = np.zeros(f.size, bool)
        for T in np.unique(a["Tr"]):
            rows = np.flatnonzero(a["Tr"] == T)
            sparse[rows[np.linspace(0, rows.size - 1, 10).round().astype(int)]] = True
        out.append(dynamic_case("DMA suite master, 10 points an isotherm", f[sparse], Ep[sparse],
                                Epp[sparse], repeat))
    path = os.path.join(REAL, "pyReSpect-time/tests/test6.dat")
    if os.path.exists(path):
        t, G = np.loadtxt(path, unpack=True)
        out.append(relaxation_case("pyReSpect G(t) (26 points)", t, G, repeat))
    # A relaxation master curve over 31 decades, 481 uneven points, smooth
    # (1e-4 noise) and noisy (2e-3).
    for noise in (1e-4, 2e-3):
        rng = np.random.default_rng(0)
        taus = np.logspace(-12, 16, 29)
        weight = np.exp(-0.5 * ((np.log10(taus) - 2) / 5) ** 2)
        truth = lvm.GeneralizedMaxwell(weight * 1628 / weight.sum(), taus, 86.0)
        t = np.sort(10 ** rng.uniform(-13, 18, 481))
        E = truth.relaxation_modulus(t) * (1 + noise * rng.normal(size=t.size))
        out.append(relaxation_case(f"relaxation, 481 points over 31 decades, noise {noise:g}", t, E,
                                   repeat, truth))
    return out


def creep_cases(seed_list, n=2000):
    """The four-term creep test: 0.1 s ramp, n samples log-spaced over seven
    decades with 10 % jitter, 0.5 % noise on the strain; J's worst error
    against the truth."""
    truth = lvm.GeneralizedKelvin([0.5, 1.0, 2.0, 1.5], [0.1, 3.0, 50.0, 1000.0], 0.4)
    rows = []
    for seed in seed_list:
        rng = np.random.default_rng(seed)
        t = np.concatenate([[0.0], np.geomspace(1e-3, 1e4, n)])
        t = np.sort(t * (1 + rng.uniform(-0.1, 0.1, t.size)))
        t[0] = 0.0
        sigma = np.clip(t / 0.1, 0.0, 1.0)
        eps = truth.strain(sigma, t) * (1 + 0.005 * rng.normal(size=t.size))
        start = time.perf_counter()
        fit = lvm.fit_creep_test(sigma, t, eps)
        seconds = time.perf_counter() - start
        tt = np.geomspace(1e-3, 1e4, 400)
        error = np.abs(fit.model.creep_compliance(tt) / truth.creep_compliance(tt) - 1)
        rows.append(dict(seed=seed, n=n, terms=fit.n_terms, reached=fit.reached, tolerance=fit.tolerance,
                         misfit=fit.misfit, J_worst=float(error.max()),
                         J_worst_after_ramp=float(error[tt >= 0.1].max()), seconds=seconds))
    return rows


def standin_cases(kind, seed_list, **options):
    sys.path.insert(0, STANDINS)
    import labdata
    rows = []
    for seed in seed_list:
        d = labdata.draw(kind, seed)
        spectrum = d.truth["spectrum"]
        truth = lvm.GeneralizedMaxwell(spectrum["E"], spectrum["tau"], spectrum["E_inf"])
        if kind == "dma_master":
            rows.append(dynamic_case(f"{kind} {seed}", d.data["fred"], d.data["E1"], d.data["E2"], 1,
                                     truth, **options))
        else:
            rows.append(relaxation_case(f"{kind} {seed}", d.data["tred"], d.data["E"], 1, truth,
                                        **options))
    return rows


def summary(rows):
    keys = [k for k in rows[0] if isinstance(rows[0][k], (int, float)) and not isinstance(rows[0][k], bool)]
    out = {}
    for k in keys:
        v = np.array([r[k] for r in rows], float)
        if k == "ripple":
            if np.isnan(v).all():
                continue
            v = np.abs(np.log10(v))  # the worst is the furthest from 1
            out[k] = dict(median=float(10 ** np.median(v)), worst=float(10 ** v.max()),
                          beyond_2=int((v > math.log10(2)).sum()))
        else:
            out[k] = dict(median=float(np.nanmedian(v)), worst=float(np.nanmax(v)))
    out["reached"] = int(sum(r["reached"] for r in rows))
    return out


def show(row):
    parts = [f"{row['case']:<58}", f"{row['terms']:3d} terms", "reached" if row["reached"] else "MISSED ",
             f"tol {row['tolerance']:.3g}", f"rms {100 * row['rms']:.3f} %",
             f"worst {100 * row['worst']:.3f} %", f"L2 E' {100 * row['l2_storage']:.2f} %",
             f"E'' {100 * row['l2_loss']:.2f} %", f"ripple x{row['ripple']:.3g}",
             f"{row['seconds']:.3f} s"]
    print("  ".join(parts), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="0-49", type=seeds)
    parser.add_argument("--repeat", default=5, type=int)
    parser.add_argument("--json", help="write every row here")
    args = parser.parse_args()
    report = {"cpu": cpu(), "affinity": sorted(os.sched_getaffinity(0))}
    print(f"CPU: {report['cpu']}; CPUs {report['affinity']}")
    report["real"] = real_cases(args.repeat)
    for row in report["real"]:
        show(row)
    report["creep"] = creep_cases(range(20), 500) + creep_cases(range(20), 2000)
    for n in (500, 2000):
        rows = [row for row in report["creep"] if row["n"] == n]
        worst = max(rows, key=lambda row: row["J_worst"])
        print(f"creep test, {n} samples, seeds 0-19: terms {sorted({r['terms'] for r in rows})}, "
              f"{sum(r['reached'] for r in rows)} reached; J worst: median "
              f"{100 * statistics.median(r['J_worst'] for r in rows):.3f} %, worst "
              f"{100 * worst['J_worst']:.3f} % (seed {worst['seed']}); time median "
              f"{statistics.median(r['seconds'] for r in rows):.3f} s")
    for kind, options in (("dma_master", {}), ("dma_master", {"max_terms": 18}),
                          ("relaxation_master", {})):
        label = kind + ("".join(f", {k} {v}" for k, v in options.items()))
        rows = standin_cases(kind, args.seeds, **options)
        report[label] = rows
        print(label, json.dumps(summary(rows), indent=None))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)


def cpu():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
