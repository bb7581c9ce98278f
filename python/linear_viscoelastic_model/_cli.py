"""The commands: ``lvm`` or ``python3 -m linear_viscoelastic_model``.

Each reads a lab file by the package's one reading rule (see read_table):
columns by their header names, in any order, with the units the header or
a units row gives; a file without a header by position, in the order the
command's help gives.  It fits, and prints the model on standard output
(CSV, or a finite-element card with --format), and on standard error what
it read as what and a summary.  A file that cannot be used exits with
status 2 and names the file, line and column.  A fit that misses its
tolerance or fails a quality gate (a modulus extrapolated beyond the data,
implausible shift constants, ...) writes nothing, gives its reasons and
exits with status 1, unless --force is given.
"""

import argparse
import math
import shlex
import sys

import numpy as np

from ._version import __version__
from ._fit import (FitData, FitWarning, assess_fit, fit_creep_compliance, fit_creep_test, fit_dynamic_moduli,
                   fit_generalized_maxwell, fit_maxwell, fit_relaxation_modulus)
from ._lab import ROLES, pascals, read_table, read_wide
from ._master import SHIFT_ON, isotherm_temperatures, master_curve, read_master_curve
from ._model import GeneralizedKelvin, GeneralizedMaxwell
from ._progress import Progress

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


# The long-term modulus, relative to the instantaneous one, at or below
# which a card is said to have none.
NO_LONG_TERM = 1e-6

# The comment marker of each card, for the warnings --force writes into it.
CARD_COMMENT = {"abaqus": "**", "ansys": "!", "lsdyna": "$"}


def _output(args, model, table, shift=None):
    model, units = _in_units(args, model, table)
    if isinstance(model, GeneralizedKelvin):
        if args.format == "csv" and not getattr(args, "maxwell_form", False):
            return model.csv_text()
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
    return (f"{result.n_terms} terms; misfit {result.misfit:.6g} (tolerance "
            f"{result.tolerance:.4g}); worst relative error {result.worst_relative_error:.6g}")


def _given(args, *names):
    """The fit options the user gave, by keyword: the defaults live in the
    fit functions alone (and --tolerance 0 means 0)."""
    return {name: getattr(args, name) for name in names if getattr(args, name, None) is not None}


def _fit_options(args, *names):
    """--max-terms, --tolerance and those named, where given, and the
    progress line."""
    options = _given(args, "max_terms", "tolerance", *names)
    if args.progress is not None:
        options["progress"] = args.progress
    return options


class Run:
    """What a command found: the model, its summary line, the table read,
    the shift function (for the cards), the fit and master curve (for the
    report), and the quality gates' verdict."""

    def __init__(self, model, summary, table, shift=None, fit=None, warnings=(), master=None):
        self.model, self.summary, self.table, self.shift = model, summary, table, shift
        self.fit, self.master = fit, master
        self.reached = True if fit is None else fit.reached
        self.message = "" if fit is None else fit.message
        self.warnings = list(warnings) + ([] if fit is None else list(fit.warnings))


def _fit(args):
    table = _table(args, ["time", "strain", "stress"])
    t, strain, stress = _columns(table)
    if args.maxwell:
        found = fit_maxwell(strain, t, stress)
        model = GeneralizedMaxwell([found.modulus], [found.relaxation_time])
        return Run(model, (f"viscosity {found.viscosity!r}, modulus {found.modulus!r}, relaxation "
                           f"time {found.relaxation_time!r}; relative RMS {found.misfit:.6g}"), table)
    result = fit_generalized_maxwell(strain, t, stress, **_fit_options(args))
    if result.n_terms == 0 and result.model.equilibrium_modulus == 0:
        raise BadInput(f"{table.name}: no series of positive moduli fits this history: the stress "
                       "does not follow the strain")
    return Run(result.model, _report(result), table, fit=result)


def _fit_relaxation(args):
    table = _table(args, ["time", "modulus"])
    t, E = _columns(table)
    result = fit_relaxation_modulus(t, E, **_fit_options(args))
    return Run(result.model, _report(result), table, fit=result)


def _fit_dynamic(args):
    table = _table(args, ["frequency", "storage", "loss"])
    f, Ep, Epp = _columns(table)
    result = fit_dynamic_moduli(f, Ep, Epp, angular=_angular(args, table),
                                **_fit_options(args, "loss_weight"))
    return Run(result.model, _report(result), table, fit=result)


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
    if args.moduli in ("loss", "both") and args.domain != "frequency":
        raise BadInput(f"--moduli {args.moduli} is for DMA data (--domain frequency)")
    labels = table.columns.get("isotherm")
    known = _known_shifts(args, T, labels)
    vertical = _vertical(args, table) if args.vertical_shift else None
    mc = master_curve(T, x, *moduli, reference_temperature=args.reference_temperature,
                      domain="frequency" if args.domain == "frequency" else "time",
                      isotherm=labels, shifts=known, shift_on=args.moduli,
                      vertical_shift=vertical, compliance=args.domain == "creep")
    shift = mc.fit_shift("wlf")
    warnings = mc.check_shift(shift)
    options = _fit_options(args)
    if args.domain == "frequency":
        result = fit_dynamic_moduli(mc.x, *mc.moduli, angular=_angular(args, table),
                                    **options, **_given(args, "loss_weight"))
    elif args.domain == "time":
        result = fit_relaxation_modulus(mc.x, *mc.moduli, **options)
    else:
        result = fit_creep_compliance(mc.x, *mc.moduli, fluidity=args.fluidity, **options)
    if args.save_master:
        _save_master(args, mc, curves)
    shifts = ", ".join(f"{T:.4g}: {s:.4g}" + ("" if d else "?")
                       for T, s, d in zip(mc.isotherm_temperatures, mc.log10_shifts, mc.determined))
    flagged = int((~mc.determined).sum())
    note = f" ({flagged} not determined by their data, marked ?, from the WLF)" if flagged else ""
    return Run(result.model, (f"{len(mc.log10_shifts)} isotherms, log10 aT {{{shifts}}}{note}; "
                              f"WLF C1 {shift.c1:.6g}, C2 {shift.c2:.6g}, "
                              f"T_ref {shift.reference_temperature:g}; " + _report(result)),
               table, shift, fit=result, warnings=warnings, master=mc)


def _save_master(args, mc, names):
    """The shifted points, then the shift table, in one CSV file."""
    try:
        with open(args.save_master, "w") as out:
            out.write(mc.points_table(names))
            out.write("\n")
            out.write(mc.shift_table())
    except OSError as e:
        raise BadInput(f"--save-master {args.save_master}: {e.strerror}") from None


def _known_shifts(args, T, labels):
    """--shifts FILE: log10 aT by temperature, matched to the isotherms."""
    if not args.shifts:
        return None
    try:
        with open(args.shifts, encoding="utf-8-sig") as f:
            lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    except OSError as e:
        raise BadInput(f"--shifts {args.shifts}: {e.strerror}") from None
    rows = _shift_rows(args.shifts, lines)
    if labels is not None:
        raise BadInput("--shifts matches isotherms by temperature: it cannot be used with a file "
                       "that labels its isotherms (Set column)")
    means = isotherm_temperatures(T)
    known = {}
    for line_number, temperature, value in rows:
        k = int(np.argmin(np.abs(means - temperature)))
        if abs(means[k] - temperature) > 1.0:
            raise BadInput(f"{args.shifts}, line {line_number}: no isotherm at {temperature:g} "
                           f"(the isotherms are at {', '.join(f'{m:.4g}' for m in means)})")
        known[k] = value
    return known


def _shift_rows(path, lines):
    """(line, temperature, log10 aT) from a shift table: a header naming a
    temperature column and a log10 aT column, as --save-master writes it
    (or two columns, temperature then log10 aT)."""
    header = [h.strip().lower() for h in lines[0].split(",")] if lines else []
    try:
        float(header[0])
        columns, body, first = (0, 1), lines, 1
    except (ValueError, IndexError):
        def find(*names):
            return next((i for i, h in enumerate(header) if h in names), None)
        columns = (find("temperature", "t", "temp", "isotherm_temperature"),
                   find("log10_at", "log_at", "log at", "log10 at", "log10_shift", "shift"))
        if None in columns:
            raise BadInput(f"{path}: the shift table needs a temperature and a log10_aT column, "
                           f"found {', '.join(header)}")
        body, first = lines[1:], 2
    rows = []
    for number, line in enumerate(body, start=first):
        fields = line.split(",")
        try:
            rows.append((number, float(fields[columns[0]]), float(fields[columns[1]])))
        except (ValueError, IndexError):
            if number == first and not rows:
                continue  # a units row
            raise BadInput(f"{path}, line {number}: expected a temperature and a log10 aT, "
                           f"got {line!r}") from None
    if not rows:
        raise BadInput(f"{path}: no shifts in the file")
    return rows


def _vertical(args, table):
    """b_T = T / T_ref in kelvin (T rho / (T0 rho0) at constant density)."""
    offset = 0.0 if table.kelvin else 273.15
    reference = args.reference_temperature + offset
    if reference <= 0:
        raise BadInput("--vertical-shift needs a reference temperature above absolute zero")
    return lambda T: (np.asarray(T) + offset) / reference


def _fit_creep(args):
    options = _fit_options(args)
    if args.test:
        table = _table(args, ["time", "stress", "strain"])
        t, stress, strain = _columns(table)
        result = fit_creep_test(stress, t, strain, fluidity=args.fluidity, **options)
    else:
        table = _table(args, ["time", "compliance"])
        t, J = _columns(table)
        result = fit_creep_compliance(t, J, fluidity=args.fluidity, **options)
    return Run(result.model, _report(result), table, fit=result)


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
        p.add_argument("--tolerance", type=_tolerance, metavar="X",
                       help="the misfit to reach with the fewest terms, or auto (estimated from "
                            "the data's noise); default: the fit's own (auto for histories)")
        p.add_argument("--force", action="store_true",
                       help="write the model or card even when the fit misses its tolerance or "
                            "fails a quality gate (the warnings go to stderr and into the card)")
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
        p.add_argument("--quiet", action="store_true",
                       help="no progress line on a terminal (none is shown elsewhere)")
        p.add_argument("--report", metavar="FILE.html",
                       help="also write a report page: the plots, the terms, the shifts, every "
                            "quality gate and the card (written even when a gate fails)")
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
                           help="weight of E'' against E', both relative to |E*| (default 1)")
        if name == "master":
            p.add_argument("--reference-temperature", type=float, required=True, metavar="T",
                           help="in the file's temperature scale")
            p.add_argument("--domain", choices=tuple(MASTER_DOMAINS), default="frequency",
                           help="DMA sweeps (default), relaxation E(t) or creep J(t) isotherms")
            p.add_argument("--wide", action="store_true",
                           help="the isotherms stand side by side, one group of columns each "
                                "(frequency,storage,loss; or time,modulus or time,compliance)")
            p.add_argument("--moduli", choices=SHIFT_ON, default="auto",
                           help="what the shifts compare, for DMA: auto (default: each modulus "
                                "weighed by its own scatter, E'' set aside at its floor), "
                                "storage, loss or both")
            p.add_argument("--shifts", metavar="FILE",
                           help="known log10 aT by temperature (a CSV with temperature and "
                                "log10_aT columns, as --save-master writes); isotherms it does "
                                "not list are shifted")
            p.add_argument("--save-master", metavar="FILE",
                           help="write the shifted points and the shift table (with each "
                                "shift's standard error) to FILE")
            p.add_argument("--vertical-shift", action="store_true",
                           help="shift vertically as well, by b_T = T / T_ref in kelvin "
                                "(T rho / T0 rho0 at constant density)")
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
    p = commands.add_parser("report", help="redraw a report from a saved model and master curve",
                            description="redraw a report page from a model CSV (as the commands "
                                        "print it) and, optionally, a master-curve file (as "
                                        "master --save-master writes it)")
    p.add_argument("file", metavar="MODEL", help="the model CSV")
    p.add_argument("--master", metavar="FILE", help="the master-curve file (--save-master)")
    p.add_argument("--report", metavar="FILE.html", required=True, help="the page to write")
    return parser


def _tolerance(text):
    if text == "auto":
        return text
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(text)
    return value


def _gates(args, run):
    """Every reason not to trust the model: the fit's, the master curve's,
    and the card's."""
    reasons = [] if run.reached else [f"the fit missed its tolerance: {run.message}"]
    warnings = list(run.warnings)
    model = run.model
    # A long-term modulus below a millionth of the instantaneous one (a
    # fit's rounding of a liquid's 0) holds no FE model together either.
    if args.format in CARD_COMMENT and isinstance(model, GeneralizedMaxwell) and \
            model.n_terms and model.equilibrium_modulus <= NO_LONG_TERM * model.instantaneous_modulus:
        warnings.append(FitWarning(
            "no_long_term_modulus", "the sum of the g_i is 1 (to a millionth): the card leaves "
                                    "no long-term modulus (nor, with k_i = g_i, any long-term "
                                    "bulk modulus)"))
    return reasons + [str(w) for w in warnings]


def main(argv=None):
    """Run a command; returns the exit status (0; 1 for a fit that failed a
    quality gate, without --force; 2 for unusable input)."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "report":
        try:
            return _redraw(args, argv)
        except BadInput as e:
            sys.stderr.write(f"{PROG}: {e}\n")
            return 2
    if args.max_terms is not None and args.max_terms < 1:
        parser.error("--max-terms must be at least 1")
    if args.delimiter == "\\t":
        args.delimiter = "\t"
    if getattr(args, "vertical_shift", False) and args.domain == "frequency":
        parser.error("--vertical-shift is for time-domain isotherms (--domain time or creep)")
    run = COMMANDS[args.command][0]
    args.progress = None if args.quiet else Progress(prefix=f"{PROG}: ")
    try:
        try:
            found = run(args)
            text = _output(args, found.model, found.table, found.shift)
        except (ValueError, TypeError) as e:
            raise BadInput(f"{_name(args)}: {e}") from None
        finally:
            if args.progress is not None:
                args.progress.clear()
    except BadInput as e:
        sys.stderr.write(f"{PROG}: {e}\n")
        return 2
    reasons = _gates(args, found)
    if reasons and args.format in CARD_COMMENT:
        marker = CARD_COMMENT[args.format]
        text = "".join(f"{marker} warning: {r}\n" for r in reasons) + text
    written = not reasons or args.force
    if args.report:
        try:
            _write_report(args, argv, found, reasons, text if written else None)
        except BadInput as e:
            sys.stderr.write(f"{PROG}: {e}\n")
            return 2
    if not written:
        sys.stderr.write(found.summary + "\n")
        sys.stderr.write(f"{PROG}: no model written, the fit failed its quality gates "
                         "(--force writes it anyway):\n" + "".join(f"  {r}\n" for r in reasons))
        return 1
    sys.stdout.write(text)
    sys.stderr.write(found.summary + "\n")
    for r in reasons:
        sys.stderr.write(f"{PROG}: warning: {r}\n")
    return 0


# --- reports ----------------------------------------------------------------------

def _command_line(argv):
    return " ".join([PROG] + [shlex.quote(a) for a in (sys.argv[1:] if argv is None else argv)])


def _data_units(table):
    """The units of the numbers the fits saw, by what the plots and tables
    call them: the reader converts times to s, frequencies to Hz (or keeps
    rad/s), Fahrenheit to Celsius and strains to fractions, and keeps the
    file's moduli and compliances."""
    u = table.units
    units = {}
    modulus = next((u[r] for r in ("storage", "modulus", "stress") if u.get(r)), "")
    if modulus:
        units["modulus"] = units["stress"] = modulus
    if u.get("compliance"):
        units["compliance"] = u["compliance"]
    if u.get("time") or u.get("frequency"):
        units["time"] = "s"  # relaxation times too, from a frequency in Hz or rad/s
    if u.get("temperature"):
        units["temperature"] = "K" if table.kelvin else "degC"
    return units


def _write_report(args, argv, found, reasons, text):
    """The report page, written whatever the gates said."""
    from ._report import Report, report_html
    report = Report(f"lvm {args.command}: {found.table.name}", reasons,
                    command=_command_line(argv), source=found.table.summary(), fit=found.fit,
                    model=found.model, master=found.master, shift=found.shift, card=text,
                    units=_data_units(found.table), forced=bool(reasons) and args.force,
                    notes=[found.summary])
    _save(args.report, report_html(report))


def _save(path, page):
    try:
        with open(path, "w", encoding="utf-8") as out:
            out.write(page)
    except OSError as e:
        raise BadInput(f"--report {path}: {e.strerror}") from None


def _redraw(args, argv):
    """lvm report: the page from a saved model and master-curve file.  The
    fit's tolerance is not saved, so the page states the misfit the saved
    model has on the saved points, and no gate."""
    from ._report import Report, report_html
    model = _read_model(args.file)
    master = fit = shift = None
    notes = ["Redrawn from saved files: the tolerance and the gates of the fit that made them "
             "are not in them."]
    if args.master:
        try:
            master, names = read_master_curve(args.master)
        except (OSError, ValueError) as e:
            raise BadInput(f"{args.master}: {getattr(e, 'strerror', None) or e}") from None
        kind = {"frequency": "dynamic"}.get(master.domain) or (
            "creep" if names == ["compliance"] else "relaxation")
        fit = assess_fit(model, FitData(kind, master.x, master.moduli))
        if master.determined.sum() >= 3:
            shift = master.fit_shift("wlf")
    report = Report(f"lvm report: {args.file}", command=_command_line(argv),
                    source=args.file + (f", {args.master}" if args.master else ""), fit=fit,
                    model=model, master=master, shift=shift, notes=notes)
    _save(args.report, report_html(report))
    return 0


def _read_model(path):
    """Either form, by its header: a creep fit's CSV is redrawn in its
    relaxation form."""
    try:
        return GeneralizedMaxwell.from_csv(path)
    except ValueError as first:
        try:
            return GeneralizedKelvin.from_csv(path).to_maxwell()
        except ValueError:
            raise BadInput(str(first).replace("'modulus,relaxation_time'",
                                              "'modulus,relaxation_time' or "
                                              "'compliance,retardation_time'")) from None
