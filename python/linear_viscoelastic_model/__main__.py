"""python3 -m linear_viscoelastic_model fit FILE [--max-terms N] [--tolerance X] [--maxwell]

Fits a generalized Maxwell model (or, with --maxwell, one Maxwell element)
to the time,strain,stress history in FILE, the CSV that stress_history
writes or a lab's own in that form (one optional header line; '-' reads
standard input).  Prints the fitted terms as modulus,relaxation_time CSV on
standard output, the equilibrium modulus as the row with an empty
relaxation time, and the relative RMS misfit on standard error.  A file
that cannot be used exits with status 2 and names the file and line.
"""
import argparse
import math
import sys

import numpy as np

from .materials import GeneralizedMaxwell, fit_generalized_maxwell, fit_maxwell

PROG = "python3 -m linear_viscoelastic_model"


class BadInput(Exception):
    pass


def read_history(path):
    """time, strain and stress columns of a CSV file, checked row by row."""
    name = "<stdin>" if path == "-" else path
    try:
        f = sys.stdin if path == "-" else open(path)
    except OSError as e:
        raise BadInput(f"{name}: cannot open: {e.strerror}") from None
    rows, first = [], True
    with f:
        try:
            lines = list(f)
        except (OSError, UnicodeDecodeError) as e:
            raise BadInput(f"{name}: cannot read: {e}") from None
    for number, line in enumerate(lines, start=1):
        fields = [field.strip() for field in line.strip().split(",")]
        if fields == [""]:
            continue  # blank lines carry nothing
        if len(fields) != 3:
            raise BadInput(f"{name}:{number}: expected 3 columns (time,strain,stress), "
                           f"found {len(fields)}")
        try:
            values = [float(x) for x in fields]
        except ValueError:
            if first:  # a header: the first line that is not blank
                first = False
                continue
            raise BadInput(f"{name}:{number}: not a number in {line.strip()[:60]!r}") from None
        first = False
        if not all(math.isfinite(v) for v in values):
            raise BadInput(f"{name}:{number}: every value must be finite, got {line.strip()[:60]!r}")
        rows.append(values)
    if not rows:
        raise BadInput(f"{name}: no data: the file is empty or holds only a header")
    t, strain, stress = np.array(rows).T
    return name, strain, t, stress


def fit(args):
    name, strain, t, stress = read_history(args.file)
    try:
        if args.maxwell:
            viscosity, modulus = fit_maxwell(strain, t, stress)
            tau = float(np.float32(viscosity) / np.float32(modulus))
            model = GeneralizedMaxwell([modulus], [tau])
            predicted = model.stress(strain, t)
            rms = float(np.linalg.norm(predicted - stress) / np.linalg.norm(stress))
            extra = f"viscosity {viscosity!r}, modulus {modulus!r}; "
        else:
            result = fit_generalized_maxwell(strain, t, stress, max_terms=args.max_terms,
                                             tolerance=args.tolerance)
            model, rms, extra = result.model, result.relative_rms, f"{result.n_terms} terms; "
    except ValueError as e:
        raise BadInput(f"{name}: {e}") from None
    sys.stdout.write(model.csv_text())
    sys.stderr.write(f"{extra}relative RMS {rms:.6g}\n")


def main(argv=None):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[1])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("fit", help="fit a model to a measured history")
    p.add_argument("file", metavar="FILE", help="time,strain,stress CSV, or - for standard input")
    p.add_argument("--max-terms", type=int, default=13, metavar="N",
                   help="at most this many relaxation times (default 13)")
    p.add_argument("--tolerance", type=float, default=0.01, metavar="X",
                   help="relative RMS misfit to reach with the fewest terms (default 0.01)")
    p.add_argument("--maxwell", action="store_true", help="fit one Maxwell element instead")
    args = parser.parse_args(argv)
    if args.max_terms < 1:
        parser.error("--max-terms must be at least 1")
    if not (math.isfinite(args.tolerance) and args.tolerance >= 0):
        parser.error("--tolerance must be a finite number >= 0")
    try:
        fit(args)
    except BadInput as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
