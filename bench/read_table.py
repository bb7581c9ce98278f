"""Reading lab files: read_table against pandas' read_csv and numpy's loadtxt
on the same file, and the stress_history tool against the tool as it was at
commit f1fce5c (its own reader, before the shared one), in one run.

    /usr/bin/python3 bench/read_table.py [--rows 1000000] [--repeat 5] [--tool build/bin/stress_history]

Run with PYTHONPATH=build/python.  The table file is a DMA export's layout:
a header and a units row, five columns (f, E_stor, E_loss, T, Set), every
number in full precision.  Each reader runs in alternation with the others
and the median wall time is printed, with the ratio to pandas taken in the
same run.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import linear_viscoelastic_model as lvm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OLD = "f1fce5c"


def write_table(path, rows):
    rng = np.random.default_rng(1)
    f = 10 ** rng.uniform(-1, 2, rows)
    Ep = 10 ** rng.uniform(1, 4, rows)
    Epp = Ep * rng.uniform(0.01, 1, rows)
    T = rng.uniform(-50, 100, rows)
    sets = np.arange(rows) // 10 + 1
    with open(path, "w") as out:
        out.write("f,E_stor,E_loss,T,Set\nHz,MPa,MPa,C,-\n")
        out.writelines(f"{a!r},{b!r},{c!r},{d!r},{e}\n" for a, b, c, d, e in zip(
            f.tolist(), Ep.tolist(), Epp.tolist(), T.tolist(), sets.tolist()))


def write_history(path, rows):
    t = np.arange(rows) * 1e-3
    strain = 0.01 * np.clip(t / 0.05, 0, 1) + 1e-5 * np.random.default_rng(2).normal(size=rows)
    with open(path, "w") as out:
        out.write("time,strain\n")
        out.writelines(f"{a!r},{b!r}\n" for a, b in zip(t.tolist(), strain.tolist()))


def build_old_tool(workdir):
    for name in ("stress_history.cpp", "history_reader.h"):
        text = subprocess.run(["git", "-C", ROOT, "show", f"{OLD}:tools/{name}"],
                              capture_output=True, text=True, check=True).stdout
        with open(os.path.join(workdir, name), "w") as f:
            f.write(text)
    exe = os.path.join(workdir, "stress_history_old")
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([cxx, "-O3", "-DNDEBUG", "-std=c++17", f"-I{ROOT}/include",
                    os.path.join(workdir, "stress_history.cpp"), "-o", exe, "-ldl", "-pthread"],
                   check=True)
    return exe


def median_seconds(runs, repeat):
    """Median wall time of each named callable, run in alternation."""
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "stress_history"))
    args = parser.parse_args()
    import pandas

    with tempfile.TemporaryDirectory() as tmp:
        table = os.path.join(tmp, "dma.csv")
        write_table(table, args.rows)
        roles = ["frequency", "storage", "loss", "temperature", "isotherm"]
        got = lvm.read_table(table, roles)
        # pandas' default parser is not correctly rounded; its round_trip one is.
        want = pandas.read_csv(table, skiprows=[1], float_precision="round_trip")
        # The moduli (MPa) read as Pa, by the decimal exponent: within an ulp
        # of pandas' MPa times 1e6.
        assert all(np.allclose(got[r], want[c].to_numpy(dtype=float) * got.pascals.get(r, 1.0),
                               rtol=2.3e-16, atol=0) for r, c in zip(roles, want.columns)), \
            "the readers disagree"
        runs = {
            "read_table": lambda: lvm.read_table(table, roles),
            "pandas.read_csv": lambda: pandas.read_csv(table, skiprows=[1]),
            "  round_trip": lambda: pandas.read_csv(table, skiprows=[1],
                                                    float_precision="round_trip"),
            "numpy.loadtxt": lambda: np.loadtxt(table, delimiter=",", skiprows=2),
        }
        seconds = median_seconds(runs, args.repeat)
        print(f"{args.rows} rows x 5 columns, {os.path.getsize(table) / 1e6:.0f} MB, "
              f"median of {args.repeat}:")
        for name, s in seconds.items():
            print(f"  {name:16s} {s:7.3f} s  {s / seconds['pandas.read_csv']:5.2f}x pandas")

        if os.path.exists(args.tool):
            history = os.path.join(tmp, "history.csv")
            write_history(history, args.rows)
            old = build_old_tool(tmp)
            command = ["--viscosity", "2", "--modulus", "4", history]

            # Both bind the library the new tool finds beside it.
            env = dict(os.environ, LINEAR_VISCOELASTIC_MODEL_LIBRARY=os.path.join(
                os.path.dirname(os.path.abspath(args.tool)), "..", "lib",
                "linear_viscoelastic_model.so"))

            def tool(exe):
                return lambda: subprocess.run([exe, *command], stdout=subprocess.DEVNULL,
                                              check=True, env=env)
            seconds = median_seconds({"stress_history": tool(args.tool),
                                      f"at {OLD}": tool(old)}, args.repeat)
            print(f"stress_history on {args.rows} time,strain rows (read, compute, write):")
            for name, s in seconds.items():
                print(f"  {name:16s} {s:7.3f} s  {s / seconds[f'at {OLD}']:5.2f}x the old tool")


if __name__ == "__main__":
    main()
