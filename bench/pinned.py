#!/usr/bin/env python3
"""Run bench_model pinned to each CPU in turn and report, for each grid and
size, the library/floor ratio on every CPU, its median and its worst.

    python3 bench/pinned.py [--bench build/bench/bench_model] [--sizes 100000]
                            [--cpus 0-3,8] [--repetitions 5] [--only irregular|floor_pow]

On a machine whose CPUs share physical cores with other work (SMT siblings,
or a VM's vCPUs on a busy host), a loop that issues many instructions per
sample slows down on some CPUs and not on others, and which ones changes
from run to run.  An unpinned benchmark then shows whichever CPU it landed
on; this shows them all.  Needs only the standard library and taskset.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

ROW = re.compile(r"^((?:\w+:)?(?:irregular|sampled|jittered|shared)|no_hint|control)"
                 r"\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$")


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def model_name():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown CPU (no lscpu)"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return " ".join(fields.get("Model name", "unknown").split())


def run_pinned(bench, cpu, sizes, repetitions, only=None):
    size_filter = "|".join(f"/{n}/" for n in sizes)
    if only:
        size_filter = f"({only})/({size_filter.replace('/', '')})/"
    cmd = ["taskset", "-c", str(cpu), bench, f"--benchmark_filter={size_filter}",
           f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.05",
           "--benchmark_enable_random_interleaving=true", "--benchmark_color=false"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        m = ROW.match(line.strip())
        if m:
            rows[(m[1], int(m[2]))] = (float(m[3]), float(m[4]), float(m[5]))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "bench_model"))
    ap.add_argument("--sizes", default="100000", help="comma-separated sample counts")
    ap.add_argument("--cpus", help="CPUs to visit, e.g. 0-7,12 (default: all this process may use)")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--only", help="a regular expression the benchmarks' names must match before "
                                   "the size (irregular|floor_pow: the irregular grid's pairs)")
    args = ap.parse_args()
    if not shutil.which("taskset"):
        sys.exit("pinned.py: taskset not found (Debian package util-linux)")
    cpus = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    sizes = [int(n) for n in args.sizes.split(",")]

    print(f"CPU: {model_name()}; visiting {len(cpus)} CPUs, {args.repetitions} repetitions each")
    results = {}  # (grid, size) -> [(cpu, library, floor, ratio)]
    for cpu in cpus:
        rows = run_pinned(args.bench, cpu, sizes, args.repetitions, args.only)
        line = [f"cpu {cpu:>3}:"]
        for key, (lib, flo, ratio) in sorted(rows.items()):
            results.setdefault(key, []).append((cpu, lib, flo, ratio))
            line.append(f"{key[0]}/{key[1]} {ratio:.3f}")
        print("  ".join(line), flush=True)

    print(f"\n{'grid':<18} {'samples':>9} {'median':>8} {'worst':>8} {'on cpu':>7}"
          f" {'library ns/s':>13} {'floor ns/s':>11}")
    for (grid, size), runs in sorted(results.items()):
        ratios = [r[3] for r in runs]
        cpu, lib, flo, worst = max(runs, key=lambda r: r[3])
        print(f"{grid:<18} {size:>9} {statistics.median(ratios):>8.3f} {worst:>8.3f} {cpu:>7}"
              f" {lib:>13.2f} {flo:>11.2f}")


if __name__ == "__main__":
    main()
