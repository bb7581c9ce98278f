"""The commands: ``lvm`` or ``python3 -m linear_viscoelastic_model``.

Each reads a lab file by the package's one reading rule (see read_table):
columns by their header names, in any order, with the units the header or
a units row gives; a file without a header by position, in the order the
command's help gives.  It fits, and prints the model on standard output
(CSV, or a finite-element card with --format), and on standard error what
it read as what and a summary.  A file that cannot be used exits with
status 2 and names the file, line and column.
"""

import argparse
import math
import sys

import numpy as np

from ._version import __version__
from ._fit import (fit_creep_compliance, fit_creep_test, fit_dynamic_moduli,
                   fit_generalized_maxwell, fit_maxwell, fit_relaxation_modulus)
from ._lab import ROLES, read_table
from ._model import GeneralizedKelvin, GeneralizedMaxwell
from ._shift import master_curve

PROG = "lvm"
FORMATS = ("csv", "abaqus", "ansys", "lsdyna")


class BadInput(Exception):
    pass


def _table(args, roles, optional=()):
    """The file's table of `roles`, with what was read as what on stderr."""
    try:
        table = read_table(args.file, roles, columns=args.columns, optional=optional,
                           delimiter=args.delimiter)
    except ValueError as e:
        raise BadInput(str(e)) from None
    sys.stderr.write(table.summary() + "\n")
    return table


def _columns(table):
    """The table's columns in the order asked, each its own contiguous array."""
    return [table[role] for role in table.roles]


def _angular(args, table):
    """Whether the file's frequencies are rad/s: its unit says, or --angular
    does where the file says nothing; a flag that contradicts the file is
    refused."""
    unit = table.units["frequency"]
    if args.angular and unit and not table.angular:
        raise BadInput(f"{table.name}: --angular, but the frequency column "
                       f"{table.headers['frequency']!r} is in {unit}")
    return table.angular or args.angular


def _name(args):
    return "<stdin>" if args.file == "-" else args.file


def _output(args, model, shift=None):
    if isinstance(model, GeneralizedKelvin):
        model = model.to_maxwell()
    if args.format == "csv":
        return model.csv_text()
    kind = getattr(args, "kind", None)
    if kind is None or args.poisson_ratio is None:
        raise BadInput(f"--format {args.format} needs --kind tensile|shear and --poisson-ratio")
    writer = {"abaqus": model.to_abaqus, "ansys": model.to_ansys, "lsdyna": model.to_lsdyna}
    return writer[args.format](kind=kind, poisson_ratio=args.poisson_ratio, shift=shift)


def _report(result):
    return (f"{result.n_terms} terms; misfit {result.misfit:.6g}; "
            f"worst relative error {result.worst_relative_error:.6g}")


def _fit(args):
    t, strain, stress = _columns(_table(args, ["time", "strain", "stress"]))
    if args.maxwell:
        found = fit_maxwell(strain, t, stress)
        model = GeneralizedMaxwell([found.modulus], [found.relaxation_time])
        return model, (f"viscosity {found.viscosity!r}, modulus {found.modulus!r}, relaxation "
                       f"time {found.relaxation_time!r}; relative RMS {found.misfit:.6g}"), None
    result = fit_generalized_maxwell(strain, t, stress, max_terms=args.max_terms or 13,
                                     tolerance=args.tolerance or 0.01)
    return result.model, _report(result), None


def _fit_relaxation(args):
    t, E = _columns(_table(args, ["time", "modulus"]))
    result = fit_relaxation_modulus(t, E, max_terms=args.max_terms,
                                    tolerance=args.tolerance or 0.0025)
    return result.model, _report(result), None


def _fit_dynamic(args):
    table = _table(args, ["frequency", "storage", "loss"])
    f, Ep, Epp = _columns(table)
    result = fit_dynamic_moduli(f, Ep, Epp, angular=_angular(args, table), max_terms=args.max_terms,
                                tolerance=args.tolerance or 0.005, loss_weight=args.loss_weight)
    return result.model, _report(result), None


def _master(args):
    table = _table(args, ["temperature", "frequency", "storage", "loss"], optional=["isotherm"])
    T, f, Ep, Epp = _columns(table)[:4]
    _check_reference(args.reference_temperature, T, table)
    mc = master_curve(T, f, Ep, Epp, reference_temperature=args.reference_temperature,
                      isotherm=table.columns.get("isotherm"))
    shift = mc.fit_shift("wlf")
    omega_factor = 1.0 if _angular(args, table) else 2.0 * math.pi
    result = fit_dynamic_moduli(mc.x * omega_factor, *mc.moduli, angular=True,
                                max_terms=args.max_terms, tolerance=args.tolerance or 0.005,
                                loss_weight=args.loss_weight)
    shifts = ", ".join(f"{T:.4g}: {s:.4g}" for T, s in zip(mc.isotherm_temperatures,
                                                          mc.log10_shifts))
    return result.model, (f"{len(mc.log10_shifts)} isotherms, log10 aT {{{shifts}}}; "
                          f"WLF C1 {shift.c1:.6g}, C2 {shift.c2:.6g}, "
                          f"T_ref {shift.reference_temperature:g}; " + _report(result)), shift


def _fit_creep(args):
    if args.test:
        t, stress, strain = _columns(_table(args, ["time", "stress", "strain"]))
        result = fit_creep_test(stress, t, strain, max_terms=args.max_terms or 13,
                                tolerance=args.tolerance or 0.01, fluidity=args.fluidity)
    else:
        t, J = _columns(_table(args, ["time", "compliance"]))
        result = fit_creep_compliance(t, J, max_terms=args.max_terms,
                                      tolerance=args.tolerance or 0.0025, fluidity=args.fluidity)
    k = result.model
    if args.format == "csv" and not args.maxwell_form:
        rows = ["compliance,retardation_time", f"{k.glassy_compliance!r},",
                f"{k.fluidity!r},inf"]
        rows += [f"{J!r},{lam!r}" for J, lam in zip(k.compliances.tolist(),
                                                     k.retardation_times.tolist())]
        return "\n".join(rows) + "\n", _report(result), None
    return k, _report(result), None


def _check_reference(reference, T, table):
    """A reference temperature far outside the isotherms' is most often in
    the other scale (kelvin for Celsius data, or the reverse)."""
    low, high = float(np.min(T)), float(np.max(T))
    margin = max(50.0, high - low)
    if low - margin <= reference <= high + margin:
        return
    scale = "K" if table.kelvin else (table.units["temperature"] or "the file's scale")
    other = reference - 273.15 if reference > high else reference + 273.15
    hint = (f"; did you mean {other:g} (the other scale)?"
            if low - margin <= other <= high + margin else "")
    raise BadInput(f"{table.name}: --reference-temperature {reference:g} is far outside the "
                   f"isotherms' {low:g} to {high:g} ({scale}){hint}")


COMMANDS = {
    "fit": (_fit, "fit a generalized Maxwell model to a time,strain,stress history"),
    "fit-relaxation": (_fit_relaxation, "fit a Prony series to a time,modulus table E(t)"),
    "fit-dynamic": (_fit_dynamic, "fit a Prony series to frequency,storage,loss (DMA)"),
    "master": (_master, "shift temperature,frequency,storage,loss isotherms to a master "
                        "curve, fit WLF and a Prony series"),
    "fit-creep": (_fit_creep, "fit a retardation series to time,compliance J(t) "
                              "(or, with --test, a time,stress,strain creep test)"),
}


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[1])
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, (_, help_text) in COMMANDS.items():
        p = commands.add_parser(name, help=help_text, description=help_text)
        p.add_argument("file", metavar="FILE", help="a lab file (CSV), or - for standard input")
        p.add_argument("--max-terms", type=int, metavar="N", help="at most N terms")
        p.add_argument("--tolerance", type=float, metavar="X",
                       help="the misfit to reach with the fewest terms")
        p.add_argument("--delimiter", metavar="C", help="',', ';' or tab (default: detected)")
        p.add_argument("--columns", metavar="ROLE=NAME,...",
                       help="the header name (or column number) to read for a role, where the "
                            f"names are not ones the matching knows; roles: {', '.join(ROLES)}")
        p.add_argument("--format", choices=FORMATS, default="csv",
                       help="the output: model CSV (default) or a finite-element card")
        p.add_argument("--kind", choices=("tensile", "shear"),
                       help="whether the data are E (tensile) or G (shear), for the cards")
        p.add_argument("--poisson-ratio", type=float, metavar="NU",
                       help="the constant Poisson ratio, for the cards")
        if name == "fit":
            p.add_argument("--maxwell", action="store_true", help="fit one Maxwell element")
        if name in ("fit-dynamic", "master"):
            p.add_argument("--angular", action="store_true",
                           help="frequencies are in rad/s (default Hz)")
            p.add_argument("--loss-weight", type=float, metavar="W",
                           help="weight of E'' against E' (default 1/3)")
        if name == "master":
            p.add_argument("--reference-temperature", type=float, required=True, metavar="T")
        if name == "fit-creep":
            p.add_argument("--test", action="store_true",
                           help="FILE is a time,stress,strain creep test")
            p.add_argument("--fluidity", action="store_true", help="fit a steady flow term")
            p.add_argument("--maxwell-form", action="store_true",
                           help="print the relaxation (Maxwell) form")
    return parser


def main(argv=None):
    """Run a command; returns the exit status (0, or 2 for unusable input)."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.max_terms is not None and args.max_terms < 1:
        parser.error("--max-terms must be at least 1")
    if args.tolerance is not None and not (math.isfinite(args.tolerance) and args.tolerance >= 0):
        parser.error("--tolerance must be a finite number >= 0")
    if args.delimiter == "\\t":
        args.delimiter = "\t"
    run = COMMANDS[args.command][0]
    try:
        try:
            model, summary, shift = run(args)
            text = model if isinstance(model, str) else _output(args, model, shift)
        except (ValueError, TypeError) as e:
            raise BadInput(f"{_name(args)}: {e}") from None
    except BadInput as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    sys.stdout.write(text)
    sys.stderr.write(summary + "\n")
    return 0
