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
from ._lab import ROLES, pascals, read_table, read_wide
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


def _wide_table(args, roles):
    """A wide file's isotherms, one group of `roles` columns each."""
    try:
        temperatures = None if args.temperatures is None else [
            float(T) for T in args.temperatures.split(",")]
    except ValueError:
        raise BadInput(f"--temperatures takes numbers separated by commas, got "
                       f"{args.temperatures!r}") from None
    try:
        table = read_wide(args.file, roles, temperatures=temperatures, delimiter=args.delimiter)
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


# Unit systems for the output: (pressure unit, time unit, seconds in it).
UNIT_SYSTEMS = {"SI": ("Pa", "s", 1.0), "mm-N-s": ("MPa", "s", 1.0), "mm-t-s": ("MPa", "s", 1.0),
                "mm-kg-ms": ("GPa", "ms", 1e-3), "in-lbf-s": ("psi", "s", 1.0)}


def _in_units(args, model, table):
    """The model in --units' system (moduli and times rescaled), and the
    units line the cards carry; without --units, the file's own units."""
    # The column whose unit the moduli are in, where the file gave one.
    role = next((r for r in ("storage", "modulus", "stress", "compliance") if r in table.pascals),
                None)
    pressure = table.pascals[role] if role else 0.0
    named = table.units[role] if role else ""
    if args.units is None:
        if not pressure:
            return model, None
        unit = named.removeprefix("1/") if "compliance" in table.pascals else named
        # Times are in s where the file stated its time or frequency unit.
        stated = table.units.get("time") or table.units.get("frequency")
        return model, f"moduli in {unit}" + (", times in s" if stated else "")
    unit, time_unit, seconds = UNIT_SYSTEMS[args.units]
    if not pressure:
        raise BadInput(f"{table.name}: --units {args.units}, but the file does not say the "
                       "moduli's unit: give it in a units row or in the header (E' (MPa))")
    k, kt = pressure / pascals(unit), 1.0 / seconds
    if isinstance(model, GeneralizedKelvin):
        model = GeneralizedKelvin(model.compliances / k, model.retardation_times * kt,
                                  model.glassy_compliance / k, model.fluidity / (k * kt))
    else:
        model = GeneralizedMaxwell(model.moduli * k, model.relaxation_times * kt,
                                   model.equilibrium_modulus * k)
    return model, f"moduli in {unit}, times in {time_unit} (--units {args.units})"


def _output(args, model, table, shift=None):
    model, units = _in_units(args, model, table)
    if isinstance(model, GeneralizedKelvin):
        if args.format == "csv" and not getattr(args, "maxwell_form", False):
            rows = ["compliance,retardation_time", f"{model.glassy_compliance!r},",
                    f"{model.fluidity!r},inf"]
            rows += [f"{J!r},{lam!r}" for J, lam in zip(model.compliances.tolist(),
                                                         model.retardation_times.tolist())]
            return "\n".join(rows) + "\n"
        model = model.to_maxwell()
    if args.format == "csv":
        return model.csv_text()
    kind = getattr(args, "kind", None)
    if kind is None or args.poisson_ratio is None:
        raise BadInput(f"--format {args.format} needs --kind tensile|shear and --poisson-ratio")
    writer = {"abaqus": model.to_abaqus, "ansys": model.to_ansys, "lsdyna": model.to_lsdyna}
    return writer[args.format](kind=kind, poisson_ratio=args.poisson_ratio, shift=shift,
                               units=units)


def _report(result):
    return (f"{result.n_terms} terms; misfit {result.misfit:.6g}; "
            f"worst relative error {result.worst_relative_error:.6g}")


def _fit(args):
    table = _table(args, ["time", "strain", "stress"])
    t, strain, stress = _columns(table)
    if args.maxwell:
        found = fit_maxwell(strain, t, stress)
        model = GeneralizedMaxwell([found.modulus], [found.relaxation_time])
        return model, (f"viscosity {found.viscosity!r}, modulus {found.modulus!r}, relaxation "
                       f"time {found.relaxation_time!r}; relative RMS {found.misfit:.6g}"), table
    result = fit_generalized_maxwell(strain, t, stress, max_terms=args.max_terms or 13,
                                     tolerance=args.tolerance or 0.01)
    return result.model, _report(result), table


def _fit_relaxation(args):
    table = _table(args, ["time", "modulus"])
    t, E = _columns(table)
    result = fit_relaxation_modulus(t, E, max_terms=args.max_terms,
                                    tolerance=args.tolerance or 0.0025)
    return result.model, _report(result), table


def _fit_dynamic(args):
    table = _table(args, ["frequency", "storage", "loss"])
    f, Ep, Epp = _columns(table)
    result = fit_dynamic_moduli(f, Ep, Epp, angular=_angular(args, table), max_terms=args.max_terms,
                                tolerance=args.tolerance or 0.005, loss_weight=args.loss_weight)
    return result.model, _report(result), table


# The master command's columns by domain: the x axis and the moduli.
MASTER_DOMAINS = {"frequency": ("frequency", ["storage", "loss"]),
                  "time": ("time", ["modulus"]), "creep": ("time", ["compliance"])}


def _master(args):
    x_role, curves = MASTER_DOMAINS[args.domain]
    if args.wide:
        table = _wide_table(args, [x_role, *curves])
        x, *moduli = _columns(table)[:1 + len(curves)]
        T = table["temperature"]
    else:
        if args.temperatures is not None:
            raise BadInput("--temperatures is for a wide file (--wide), whose isotherms stand "
                           "side by side")
        table = _table(args, ["temperature", x_role, *curves], optional=["isotherm"])
        T, x, *moduli = _columns(table)[:2 + len(curves)]
    _check_reference(args.reference_temperature, T, table)
    mc = master_curve(T, x, *moduli, reference_temperature=args.reference_temperature,
                      domain="frequency" if args.domain == "frequency" else "time",
                      isotherm=table.columns.get("isotherm"))
    shift = mc.fit_shift("wlf")
    if args.domain == "frequency":
        result = fit_dynamic_moduli(mc.x, *mc.moduli, angular=_angular(args, table),
                                    max_terms=args.max_terms, tolerance=args.tolerance or 0.005,
                                    loss_weight=args.loss_weight)
    elif args.domain == "time":
        result = fit_relaxation_modulus(mc.x, *mc.moduli, max_terms=args.max_terms,
                                        tolerance=args.tolerance or 0.0025)
    else:
        result = fit_creep_compliance(mc.x, *mc.moduli, max_terms=args.max_terms,
                                      tolerance=args.tolerance or 0.0025, fluidity=args.fluidity)
    shifts = ", ".join(f"{T:.4g}: {s:.4g}" for T, s in zip(mc.isotherm_temperatures,
                                                          mc.log10_shifts))
    return result.model, (f"{len(mc.log10_shifts)} isotherms, log10 aT {{{shifts}}}; "
                          f"WLF C1 {shift.c1:.6g}, C2 {shift.c2:.6g}, "
                          f"T_ref {shift.reference_temperature:g}; " + _report(result)), table, shift


def _fit_creep(args):
    if args.test:
        table = _table(args, ["time", "stress", "strain"])
        t, stress, strain = _columns(table)
        result = fit_creep_test(stress, t, strain, max_terms=args.max_terms or 13,
                                tolerance=args.tolerance or 0.01, fluidity=args.fluidity)
    else:
        table = _table(args, ["time", "compliance"])
        t, J = _columns(table)
        result = fit_creep_compliance(t, J, max_terms=args.max_terms,
                                      tolerance=args.tolerance or 0.0025, fluidity=args.fluidity)
    return result.model, _report(result), table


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
    "master": (_master, "shift isotherms to a master curve, fit WLF and a Prony series: "
                        "temperature,frequency,storage,loss (DMA), or with --domain time "
                        "temperature,time,modulus, --domain creep temperature,time,compliance"),
    "fit-creep": (_fit_creep, "fit a retardation series to time,compliance J(t) "
                              "(or, with --test, a time,stress,strain creep test)"),
}


EPILOG = ("Columns are found by their header names, in any order (t or time, f or freq, "
          "E_stor or E', E_loss or E'', T or temp, strain, stress, E(t), J(t), Set, ...), "
          "with units from the header (f [Hz]) or a units row under it; other columns are "
          "ignored. A file without a header is read by position, in the order above.")


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[1])
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    for name, (_, help_text) in COMMANDS.items():
        p = commands.add_parser(name, help=help_text, description=help_text, epilog=EPILOG)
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
        p.add_argument("--units", choices=tuple(UNIT_SYSTEMS),
                       help="write the model in this unit system (SI: Pa and s; mm-N-s: MPa "
                            "and s; mm-kg-ms: GPa and ms; in-lbf-s: psi and s); default: "
                            "the file's units")
        if name == "fit":
            p.add_argument("--maxwell", action="store_true", help="fit one Maxwell element")
        if name in ("fit-dynamic", "master"):
            p.add_argument("--angular", action="store_true",
                           help="frequencies are in rad/s, where the file does not say "
                                "(default Hz; a rad/s unit in the file needs no flag)")
            p.add_argument("--loss-weight", type=float, metavar="W",
                           help="weight of E'' against E' (default 1/3)")
        if name == "master":
            p.add_argument("--reference-temperature", type=float, required=True, metavar="T",
                           help="in the file's temperature scale")
            p.add_argument("--domain", choices=tuple(MASTER_DOMAINS), default="frequency",
                           help="DMA sweeps (default), relaxation E(t) or creep J(t) isotherms")
            p.add_argument("--wide", action="store_true",
                           help="the isotherms stand side by side, one group of columns each "
                                "(frequency,storage,loss; or time,modulus or time,compliance)")
            p.add_argument("--temperatures", metavar="T1,T2,...",
                           help="the wide file's isotherm temperatures, in order (default: "
                                "from its header, like 20C or T=20)")
        if name == "fit-creep":
            p.add_argument("--test", action="store_true",
                           help="FILE is a time,stress,strain creep test")
        if name in ("fit-creep", "master"):
            p.add_argument("--fluidity", action="store_true",
                           help="fit a steady flow term (creep)")
            p.add_argument("--maxwell-form", action="store_true",
                           help="print a creep fit in relaxation (Maxwell) form")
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
            model, summary, table, *shift = run(args)
            text = _output(args, model, table, *shift)
        except (ValueError, TypeError) as e:
            raise BadInput(f"{_name(args)}: {e}") from None
    except BadInput as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    sys.stdout.write(text)
    sys.stderr.write(summary + "\n")
    return 0
