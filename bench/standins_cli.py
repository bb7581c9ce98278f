"""`lvm master` at its defaults on the shared stand-in generator's isotherm
draws, scored against each draw's truth: what a user gets from the command,
exit status and all.

    /usr/bin/python3 bench/standins_cli.py [--seeds 0-49] [--kinds dma,creep,relaxation]
        [--workers 12] [--standins ../shared/standins] [--json out.json]

Run from the project root with the built package on PYTHONPATH
(PYTHONPATH=build/python).  For each draw it writes the file, runs the
command with --save-master, and scores the saved shifts with the
generator's own score.py.  Pooled over the draws of each kind:

- read: the file was read (exit status 0 or 1, not 2);
- exit 0 / exit 1;
- bad pass: exit 0 with a shift more than 0.5 decade from the truth;
- refused: exit 1 although every determined shift is within 0.15 decade;
- within 0.15: determined shifts of isotherms that are not flat, within
  0.15 decade of the truth;
- beyond 3 sigma: determined shifts more than 3 standard errors away;
- flags: flat isotherms flagged and informative ones not;
- C1/C2 5 %: on the plain-WLF draws, both within 5 % of the truth.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

KINDS = {"dma": ("dma-isotherms", "frequency"), "creep": ("creep-isotherms", "creep"),
         "relaxation": ("relaxation-isotherms", "time")}


def seeds(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def run_one(kind, seed, standins, out):
    import labdata
    import score
    name, domain = KINDS[kind]
    draw = labdata.draw(name, seed)
    folder = os.path.join(out, kind, str(seed))
    draw.write(folder)
    truth = draw.truth
    (info,) = truth["files"].values()
    celsius = any(c["quantity"] == "T" and c["unit"] != "K" for c in info["columns"])
    reference = truth["shift"]["T_ref"] - (273.15 if celsius else 0.0)
    saved = os.path.join(folder, "master.csv")
    done = subprocess.run([sys.executable, "-m", "linear_viscoelastic_model", "master",
                           os.path.join(folder, "isotherms.csv"), "--reference-temperature",
                           repr(reference), "--domain", domain, "--quiet", "--save-master", saved],
                          capture_output=True, text=True, timeout=900)
    row = {"kind": kind, "seed": seed, "status": done.returncode,
           "failures": re.findall(r"^  ([a-z_]+):", done.stderr, re.M),
           "warnings": re.findall(r"^lvm: warning: ([a-z_]+):", done.stderr, re.M)}
    if done.returncode == 2 or not os.path.exists(saved):
        row["error"] = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
        return row
    with open(saved) as f:
        table = f.read().split("\n\n")[1].strip().splitlines()
    shifts = np.array([[float(v) for v in line.split(",")] for line in table[1:]])
    T = shifts[:, 0] + (273.15 if celsius else 0.0)
    by_set = {}
    for iso in truth["isotherms"]:
        k = int(np.argmin(np.abs(T - iso["T_mean"])))
        if abs(T[k] - iso["T_mean"]) < 1.5:
            by_set[iso["set"]] = k
    result = {"log10_aT": {s: float(shifts[k, 1]) for s, k in by_set.items()},
              "log10_bT": {}, "flagged": [s for s, k in by_set.items() if shifts[k, 3] == 0]}
    wlf = re.search(r"WLF(?:-Arrhenius)? C1 ([-0-9.e+]+), C2 ([-0-9.e+]+), T_ref ([-0-9.e+]+)",
                    done.stderr)
    if wlf:
        c1, c2, tr = (float(v) for v in wlf.groups())
        result["wlf"] = {"C1": c1, "C2": c2, "T_ref": tr + (273.15 if celsius else 0.0)}
    scored = score.score(truth, result)
    errors = []
    for iso in truth["isotherms"]:
        k = by_set.get(iso["set"])
        if k is None or iso["category"] == "flat" or shifts[k, 3] == 0:
            continue
        errors.append((shifts[k, 1] - iso["log10_aT"], shifts[k, 2]))
    row["determined"] = errors
    row["max_abs"] = scored.get("shift", {}).get("max_abs", np.inf)
    row["flags"] = scored.get("flags", {})
    row["informative"] = sum(1 for i in truth["isotherms"] if i["category"] == "informative")
    row["flat"] = len(truth["must_flag"])
    if "wlf" in scored and truth["shift"].get("T_switch") is None:
        row["wlf"] = [scored["wlf"]["C1_rel_error"], scored["wlf"]["C2_rel_error"]]
    return row


def summary(rows):
    out = {}
    for kind in sorted({r["kind"] for r in rows}):
        rs = [r for r in rows if r["kind"] == kind]
        read = [r for r in rs if r["status"] != 2]
        errors = np.array([e for r in read for e in r.get("determined", [])]).reshape(-1, 2)
        within = float(np.mean(np.abs(errors[:, 0]) <= 0.15)) if errors.size else float("nan")
        beyond = float(np.mean(np.abs(errors[:, 0]) > 3 * errors[:, 1])) if errors.size else \
            float("nan")
        right = sum(r["flat"] - len(r["flags"].get("missed", [])) +
                    r["informative"] - len(r["flags"].get("false", [])) for r in read)
        total = sum(r["flat"] + r["informative"] for r in read)
        wlf = [r["wlf"] for r in read if "wlf" in r]
        out[kind] = {
            "draws": len(rs), "read": len(read),
            "exit 0": sum(r["status"] == 0 for r in rs), "exit 1": sum(r["status"] == 1 for r in rs),
            "bad pass": sum(r["status"] == 0 and r["max_abs"] > 0.5 for r in rs),
            "refused": sum(r["status"] == 1 and all(abs(e) <= 0.15 for e, _ in r["determined"])
                           for r in read),
            "within 0.15": round(within, 3), "beyond 3 sigma": round(beyond, 3),
            "flags right": round(right / total, 3) if total else None,
            "C1/C2 5 %": f"{sum(abs(a) <= 0.05 and abs(b) <= 0.05 for a, b in wlf)}/{len(wlf)}",
        }
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", default="0-49")
    parser.add_argument("--kinds", default="dma,creep,relaxation")
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--standins", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "shared", "standins"))
    parser.add_argument("--json", help="write every draw's row here")
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(args.standins))
    out = tempfile.mkdtemp(prefix="lvm-standins-")
    jobs = [(k, s) for k in args.kinds.split(",") for s in seeds(args.seeds)]
    with ThreadPoolExecutor(args.workers) as pool:
        rows = list(pool.map(lambda job: run_one(*job, args.standins, out), jobs))
    for kind, figures in summary(rows).items():
        print(kind, json.dumps(figures))
    for r in rows:
        if r["status"] == 1 or (r["status"] == 0 and r["max_abs"] > 0.5):
            print(f"  {r['kind']} {r['seed']}: exit {r['status']}, worst shift error "
                  f"{r['max_abs']:.3g}, failures {r['failures']}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, default=float)


if __name__ == "__main__":
    main()
