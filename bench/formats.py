"""Reading instruments' files: the median wall time of read_table on each real
export the tests ship (a TRIOS LIMS text export, 22 Eplexor ASCII files read
as one data set, an Excel workbook), each read in turn with the others.

    PYTHONPATH=build/python /usr/bin/python3 bench/formats.py [--repeat 21]
"""
import argparse
import glob
import os
import statistics
import time
import warnings

import linear_viscoelastic_model as lvm

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python", "tests",
                    "data")
DMA = ["temperature", "frequency", "storage", "loss"]
CASES = {
    "TRIOS LIMS text (310 kB, 20 steps)": (
        os.path.join(DATA, "trios", "frequency_sweep_tts.txt"), {"optional": ["isotherm"]}),
    "Eplexor ASCII (22 files, 380 kB)": (
        sorted(glob.glob(os.path.join(DATA, "eplexor", "T*.txt"))), {"optional": ["isotherm"]}),
    "Excel workbook (292 kB, 3 sheets)": (os.path.join(DATA, "excel", "Data.xlsx"), {}),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=21)
    args = parser.parse_args()
    times = {what: [] for what in CASES}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lvm.BadPointWarning)
        for _ in range(args.repeat):
            for what, (path, options) in CASES.items():
                start = time.perf_counter()
                lvm.read_table(path, DMA, **options)
                times[what].append(time.perf_counter() - start)
    for what, runs in times.items():
        print(f"{what}: median {statistics.median(runs) * 1e3:.2f} ms, "
              f"min {min(runs) * 1e3:.2f} ms over {len(runs)} reads")


if __name__ == "__main__":
    main()
