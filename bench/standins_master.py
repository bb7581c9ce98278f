"""Shifts of `master_curve` scored against the stand-in generator's truth.

For each isotherm kind (DMA, creep, relaxation) and seed, the draw's
arrays go straight to `lvm.master_curve` (no file reader), at the truth's
reference temperature, and the shifts, their standard errors, the flags
and the fitted shift function are compared with the truth:

- determined shifts of isotherms that are not flat within 0.15 decade;
- determined shifts beyond 3 sigma of the truth;
- flags right: flat isotherms flagged, informative ones not;
- C1 and C2 of the fitted WLF within 5 % on the plain-WLF draws (the truth
  re-expressed at T_ref);
- draws with a shift more than 0.5 decade off;
- the draws with a flat glassy end: determined shifts within 0.1 decade,
  flagged ones within 0.5.

    PYTHONPATH=build/python /usr/bin/python3 bench/standins_master.py [--seeds 0-49] [--jobs 12]
        [--kinds dma_isotherms,...] [--standins ../shared/standins] [--detail]
        [--shift-on auto] [--real FILE]
"""

import argparse
import multiprocessing
import os
import sys

import numpy as np

KINDS = ("dma_isotherms", "creep_isotherms", "relaxation_isotherms")
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_STANDINS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "standins"))
if not os.path.isdir(DEFAULT_STANDINS):
    DEFAULT_STANDINS = "/work/shared/standins"


def _setup(standins):
    if standins not in sys.path:
        sys.path.insert(0, standins)


def run_one(job):
    kind, seed, standins, shift_on = job
    clean = os.environ.get("STANDINS_CLEAN") == "1"
    _setup(standins)
    import labdata
    import linear_viscoelastic_model as lvm
    d = labdata.draw(kind, seed, clean=clean)
    data, truth = d.data, d.truth
    Tr = float(truth["shift"]["T_ref"])
    if kind == "dma_isotherms":
        x, moduli, domain = data["f"], (data["E1"], data["E2"]), "frequency"
    elif kind == "creep_isotherms":
        x, moduli, domain = data["t"], (data["J"],), "time"
    else:
        x, moduli, domain = data["t"], (data["E"],), "time"
    out = {"kind": kind, "seed": seed, "error": None, "model": truth["shift"]["model"],
           "glassy": bool(truth["faults"].get("glassy_end")),
           "faults": truth["faults"]}
    try:
        mc = lvm.master_curve(data["T"], x, *moduli, reference_temperature=Tr, domain=domain,
                              isotherm=data["set"], shift_on=shift_on,
                              refine=os.environ.get("STANDINS_REFINE", "1") == "1")
    except Exception as e:  # noqa: BLE001 - a refusal is a result
        out["error"] = f"{type(e).__name__}: {e}"
        return out
    # master_curve orders the isotherms by mean temperature; so do the sets here.
    sets = np.unique(data["set"])
    means = np.array([data["T"][data["set"] == s].mean() for s in sets])
    sets = sets[np.argsort(means, kind="stable")]
    by_set = {int(i["set"]): i for i in truth["isotherms"]}
    rows = []
    for k, s in enumerate(sets):
        t = by_set[int(s)]
        rows.append({"set": int(s), "T": float(mc.isotherm_temperatures[k]),
                     "category": t["category"], "truth": float(t["log10_aT"]),
                     "shift": float(mc.log10_shifts[k]), "sigma": float(mc.log10_shift_errors[k]),
                     "determined": bool(mc.determined[k])})
    out["rows"] = rows
    try:
        w = mc.fit_shift("wlf")
        out["wlf"] = (w.c1, w.c2)
    except Exception as e:  # noqa: BLE001
        out["wlf"] = None
        out["wlf_error"] = str(e)
    try:
        a = mc.fit_shift("auto")
        out["auto"] = type(a).__name__
    except Exception as e:  # noqa: BLE001
        out["auto"] = f"error: {e}"
    try:
        out["warnings"] = sorted({w.name for w in mc.check_shift(mc.fit_shift("auto"))})
    except Exception:  # noqa: BLE001
        out["warnings"] = []
    if truth["shift"]["model"] == "WLF":
        out["true_wlf"] = (float(truth["shift"]["C1"]), float(truth["shift"]["C2"]))
    return out


def _ratio(a, b):
    return f"{a}/{b} ({100.0 * a / b:.1f} %)" if b else "-"


def summarise(results, label):
    within = nonflat = beyond = det = right = judged = 0
    wlf_ok = wlf_n = far = drawn = refused = 0
    glassy_ok = glassy_n = 0
    for r in results:
        drawn += 1
        if r["error"]:
            refused += 1
            continue
        off = False
        glassy_good = True
        for row in r["rows"]:
            e = abs(row["shift"] - row["truth"])
            if row["determined"]:
                det += 1
                if e > 3.0 * row["sigma"] + 1e-6:
                    beyond += 1
                if row["category"] != "flat":
                    nonflat += 1
                    within += e <= 0.15
                glassy_good &= e <= 0.1
            else:
                glassy_good &= e <= 0.5
            if row["category"] == "flat":
                judged += 1
                right += not row["determined"]
            elif row["category"] == "informative":
                judged += 1
                right += row["determined"]
            off |= e > 0.5
        far += off
        if r.get("true_wlf"):
            wlf_n += 1
            if r.get("wlf"):
                (c1, c2), (t1, t2) = r["wlf"], r["true_wlf"]
                good = abs(c1 / t1 - 1) <= 0.05 and abs(c2 / t2 - 1) <= 0.05
                wlf_ok += good
                if r["glassy"]:
                    glassy_good &= good
        if r["glassy"]:
            glassy_n += 1
            glassy_ok += glassy_good
    return [label, _ratio(within, nonflat), _ratio(beyond, det), _ratio(right, judged),
            _ratio(wlf_ok, wlf_n), _ratio(far, drawn - refused), _ratio(glassy_ok, glassy_n),
            str(refused)]


def detail(r):
    if r["error"]:
        return f"{r['kind']} {r['seed']}: {r['error']}"
    lines = [f"{r['kind']} {r['seed']} model {r['model']} wlf {r.get('wlf')} true {r.get('true_wlf')} "
             f"auto {r.get('auto')} warnings {r.get('warnings')}"]
    for row in r["rows"]:
        e = row["shift"] - row["truth"]
        mark = ""
        if row["determined"] and abs(e) > 3 * row["sigma"]:
            mark += " >3s"
        if abs(e) > 0.15 and row["determined"]:
            mark += " >0.15"
        if (row["category"] == "flat") == row["determined"] and row["category"] != "marginal":
            mark += " FLAG"
        lines.append(f"  set {row['set']:3d} T {row['T']:8.2f} {row['category']:11s} "
                     f"truth {row['truth']:8.3f} got {row['shift']:8.3f} err {e:+7.3f} "
                     f"sd {row['sigma']:7.3f} {'det' if row['determined'] else 'FLAGGED'}{mark}")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seeds", default="0-49")
    p.add_argument("--kinds", default=",".join(KINDS))
    p.add_argument("--jobs", type=int, default=12)
    p.add_argument("--standins", default=DEFAULT_STANDINS)
    p.add_argument("--shift-on", default="auto")
    p.add_argument("--detail", action="store_true", help="print every draw's shifts")
    p.add_argument("--failing", action="store_true", help="print the draws with a fault")
    args = p.parse_args(argv)
    a, _, b = args.seeds.partition("-")
    seeds = range(int(a), int(b or a) + 1)
    kinds = args.kinds.split(",")
    jobs = [(k, s, args.standins, args.shift_on) for k in kinds for s in seeds]
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(run_one, jobs, chunksize=1)
    if args.detail or args.failing:
        for r in results:
            text = detail(r)
            if args.detail or r["error"] or ">" in text or "FLAG" in text:
                print(text)
    head = ["kind", "within 0.15 (>=95%)", "beyond 3 sd (<=1%)", "flags right (>=90%)",
            "C1,C2 5% (>=90%)", "draws >0.5 off (<=2%)", "glassy end ok", "refused"]
    table = [head] + [summarise([r for r in results if r["kind"] == k], k) for k in kinds]
    table.append(summarise(results, "all"))
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
