"""stress_history end to end, against the tool as it was at commit 5f4946c
(before numbers went out in their shortest form), side by side in one run.

    /usr/bin/python3 bench/cli.py [build/bin/stress_history] [--rows 2000000]

Builds the old tool from git into a temporary directory, writes a history
of --rows rows (a sampled grid with a noisy strain, as a logger writes it),
then runs the two tools in alternation, their output to /dev/null, and
prints the median wall time and the peak resident memory of each.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OLD = "5f4946c"


def build_old(workdir):
    source = subprocess.run(["git", "-C", ROOT, "show", f"{OLD}:examples/stress_history.cpp"],
                            capture_output=True, text=True, check=True).stdout
    path = os.path.join(workdir, "stress_history_old.cpp")
    with open(path, "w") as f:
        f.write(source)
    exe = os.path.join(workdir, "stress_history_old")
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([cxx, "-O3", "-DNDEBUG", "-std=c++17", path, "-o", exe, "-ldl"], check=True)
    return exe


def write_history(path, rows):
    import random
    rng = random.Random(1)
    strain = 0.0
    with open(path, "w") as f:
        f.write("time,strain\n")
        for k in range(rows):
            strain += rng.gauss(0.0, 1e-4)
            f.write(f"{k * 0.01!r},{strain!r}\n")


def run_once(exe, args, history, env):
    """Wall seconds and peak resident bytes of one run."""
    with open(history) as stdin, open(os.devnull, "w") as stdout:
        start = time.perf_counter()
        proc = subprocess.Popen([exe, *args], stdin=stdin, stdout=stdout, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{exe} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tool", nargs="?", default=os.path.join(ROOT, "build", "bin", "stress_history"))
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    library = os.path.join(os.path.dirname(os.path.abspath(args.tool)), "linear_viscoelastic_model.so")
    env = dict(os.environ, LINEAR_VISCOELASTIC_MODEL_LIBRARY=library)
    with tempfile.TemporaryDirectory() as work:
        old = build_old(work)
        history = os.path.join(work, "history.csv")
        write_history(history, args.rows)
        size = os.path.getsize(history)
        tools = {"at " + OLD: old, "now": os.path.abspath(args.tool)}
        runs = {name: [] for name in tools}
        for _ in range(args.repeats):
            for name, exe in tools.items():
                runs[name].append(run_once(exe, ["--viscosity", "2", "--modulus", "4"], history, env))
    print(f"{args.rows} rows, {size / 1e6:.0f} MB in; median of {args.repeats} runs each, interleaved")
    print(f"{'tool':<12} {'wall s':>8} {'peak MiB':>9} {'bytes/row':>10}")
    walls = {}
    for name, rs in runs.items():
        walls[name] = statistics.median(r[0] for r in rs)
        peak = max(r[1] for r in rs)
        print(f"{name:<12} {walls[name]:>8.2f} {peak / 2**20:>9.1f} {peak / args.rows:>10.1f}")
    old_wall, new_wall = walls.values()
    print(f"speed-up: {old_wall / new_wall:.1f}x")


if __name__ == "__main__":
    main()
