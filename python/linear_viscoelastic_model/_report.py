"""A fit's report: one self-contained HTML page.

The page needs no network: its figures are inline SVG (with their text
kept as text, so that a reader, or a test, can read the numbers back) and
its style is inline.  It reads on a phone's width and prints on paper.
A failed fit says so at the top, before anything else.
"""

import datetime
import html
import io
import math

from ._version import __version__

__all__ = ["Report", "report_html"]


class Report:
    """What a report shows.

    Parameters
    ----------
    title : str
        What was done, in a few words.
    reasons : list of str
        The failed gates (empty when the fit passed them), where no
        `verdict` is given.
    command : str
        The command line.
    source : str
        The file read, and which column was read as what.
    fit : FitResult, optional
    model : GeneralizedMaxwell or GeneralizedKelvin, optional
        The model written (in the units written); default the fit's.
    master : MasterCurve, optional
    shift : WLF, Arrhenius or PolynomialShift, optional
    card : str, optional
        The card or model text written; None where none was.
    units : dict, optional
        The data's units, for the plots and tables.
    forced : bool
        Whether the model was written despite failed gates.
    notes : list of str
        Anything else a reader should know.
    verdict : Verdict, optional
        The gates' verdict: its failures are the reasons, its warnings and
        worst points are listed.
    """

    def __init__(self, title, reasons=(), *, command="", source="", fit=None, model=None,
                 master=None, shift=None, card=None, units=None, forced=False, notes=(),
                 verdict=None):
        if verdict is not None:
            reasons = [str(f) for f in verdict.failures]
        self.verdict = verdict
        self.title, self.reasons, self.command, self.source = title, list(reasons), command, source
        self.fit, self.master, self.shift, self.card = fit, master, shift, card
        self.model = model if model is not None else (fit.model if fit is not None else None)
        self.units, self.forced, self.notes = dict(units or {}), forced, list(notes)


def _svg(fig):
    """The figure as inline SVG, its text kept as text; the figure closed."""
    import matplotlib
    import matplotlib.pyplot as plt
    out = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "lvm"}):
        fig.savefig(out, format="svg")
    plt.close(fig)
    text = out.getvalue()
    return text[text.index("<svg"):]  # without the XML prolog and doctype


def _table(header, rows, cls=""):
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>"
                   for row in rows)
    return (f'<div class="scroll"><table class="{cls}"><thead><tr>{head}</tr></thead>'
            f"<tbody>{body}</tbody></table></div>")


def _terms(model, units):
    """The model's terms, every number as the model CSV writes it."""
    t = units.get("time", "")
    if hasattr(model, "relaxation_times"):
        E = units.get("modulus", "")
        rows = [("equilibrium", repr(model.equilibrium_modulus), "", "")]
        E0 = model.instantaneous_modulus
        rows += [(i + 1, repr(m), repr(tau), f"{m / E0:.6g}" if E0 else "")
                 for i, (m, tau) in enumerate(zip(model.moduli.tolist(),
                                                  model.relaxation_times.tolist()))]
        return _table(["term", _unit("modulus E_i", E), _unit("relaxation time", t), "g_i"],
                      rows, "terms")
    J = units.get("compliance", "")
    rows = [("glassy", repr(model.glassy_compliance), ""), ("fluidity", repr(model.fluidity), "")]
    rows += [(i + 1, repr(c), repr(lam)) for i, (c, lam) in
             enumerate(zip(model.compliances.tolist(), model.retardation_times.tolist()))]
    return _table(["term", _unit("compliance J_i", J), _unit("retardation time", t)], rows,
                  "terms")


def _unit(name, unit):
    return f"{name} ({unit})" if unit else name


def _gates(report):
    fit, verdict = report.fit, report.verdict
    rows = []
    if _unjudged(report):
        rows.append(("misfit", f"{fit.misfit:.6g} (RMS relative error over the points)",
                     "no tolerance saved"))
    elif fit is not None:
        rows.append(("tolerance", f"misfit {fit.misfit:.6g}, tolerance {fit.tolerance:.6g}",
                     "reached" if fit.reached else "missed"))
    if verdict is not None and verdict.worst:
        rows.append(("worst points", verdict.worst_text(report.units), ""))
    elif fit is not None and not _unjudged(report):
        rows.append(("worst point", f"relative error {fit.worst_relative_error:.6g}", ""))
    for r in report.reasons:
        name, _, text = r.partition(": ")
        rows.append((name, text or r, "FAILED"))
    warnings = verdict.warnings if verdict is not None else (fit.warnings if fit else ())
    listed = set(report.reasons)
    for w in warnings:
        if str(w) not in listed:
            rows.append((w.name, w.text, "warning"))
    if not report.reasons and not _unjudged(report) and not warnings:
        rows.append(("every gate", "no warning", "passed"))
    return _table(["check", "figure", "verdict"], rows, "gates")


def _unjudged(report):
    """A report redrawn from saved files: no tolerance, no gates."""
    return report.fit is not None and math.isnan(report.fit.tolerance)


def _path(fit):
    if not fit.path:
        return ""
    return ("<h3>Misfit against the number of terms</h3>"
            + _table(["terms", "misfit"], [(k, f"{m:.6g}") for k, m in fit.path], "path"))


def _shifts(mc, units):
    T = units.get("temperature", "")
    rows = [(f"{t:.6g}", repr(s), f"{e:.4g}", "yes" if d else "no (from the WLF)")
            for t, s, e, d in zip(mc.isotherm_temperatures.tolist(), mc.log10_shifts.tolist(),
                                  mc.log10_shift_errors.tolist(), mc.determined.tolist())]
    return _table([_unit("temperature", T), "log10 aT", "standard error (decades)",
                   "determined by its data"], rows, "shifts")


_STYLE = """
body{font-family:system-ui,sans-serif;margin:0 auto;max-width:1100px;padding:0 12px 40px;
color:#111;line-height:1.4}
h1,p,dd{overflow-wrap:anywhere}
h1{font-size:1.4em}h2{font-size:1.15em;border-bottom:1px solid #ccc;margin-top:1.6em}
.verdict{padding:10px 14px;border-radius:4px;font-weight:600}
.failed{background:#fde2e1;border:2px solid #c62828;color:#7f0000}
.passed{background:#e3f4e4;border:2px solid #2e7d32;color:#0f3d12}
.unjudged{background:#eef1f6;border:2px solid #6b7a90;color:#1f2a3a}
.scroll{overflow-x:auto}table{border-collapse:collapse;font-size:.9em;margin:6px 0}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;font-variant-numeric:tabular-nums}
figure{margin:12px 0}figure svg{max-width:100%;height:auto;display:block}
pre{background:#f6f6f6;padding:8px;overflow-x:auto;font-size:.85em}
dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px}dt{font-weight:600}
dd{margin:0}
@media print{body{max-width:none}figure{break-inside:avoid}pre{white-space:pre-wrap}}
"""


def report_html(report, *, now=None):
    """The report as one HTML page (a str).

    Parameters
    ----------
    report : Report
    now : datetime.datetime, optional
        The date to state; default now.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> from linear_viscoelastic_model._report import Report, report_html
    >>> t = np.logspace(-2, 2, 21)
    >>> fit = lvm.fit_relaxation_modulus(t, 1.0 + 2.0 * np.exp(-t))
    >>> page = report_html(Report("fit-relaxation", fit=fit))
    >>> page.startswith("<!DOCTYPE html>"), 'class="verdict passed"' in page
    (True, True)
    """
    now = now or datetime.datetime.now(datetime.timezone.utc)
    units = report.units
    parts = [f"<h1>{html.escape(report.title)}</h1>"]
    if report.reasons:
        items = "".join(f"<li>{html.escape(r)}</li>" for r in report.reasons)
        written = ("written anyway (--force)" if report.forced else
                   "no model or card was written")
        parts.append(f'<div class="verdict failed" id="verdict">FAILED its quality gates: '
                     f"{written}<ul>{items}</ul></div>")
    elif _unjudged(report) or report.fit is None:
        parts.append('<div class="verdict unjudged" id="verdict">NOT JUDGED: no tolerance or '
                     "quality gate is known for this model</div>")
    else:
        warnings = report.verdict.warnings if report.verdict is not None else report.fit.warnings
        if warnings:
            items = "".join(f"<li>{html.escape(str(w))}</li>" for w in warnings)
            parts.append('<div class="verdict passed" id="verdict">PASSED with warnings: every '
                         f"hard gate passed<ul>{items}</ul></div>")
        else:
            parts.append('<div class="verdict passed" id="verdict">PASSED: every hard gate '
                         "passed, with no warning</div>")
    if report.verdict is not None and report.verdict.worst:
        parts.append('<p class="worst">Worst points: '
                     f"{html.escape(report.verdict.worst_text(report.units))}</p>")
    for note in report.notes:
        parts.append(f"<p>{html.escape(note)}</p>")
    facts = [("command", report.command), ("data", report.source),
             ("package", f"linear_viscoelastic_model {__version__}"),
             ("date", now.strftime("%Y-%m-%d %H:%M %Z"))]
    parts.append("<h2>Run</h2><dl>" + "".join(
        f"<dt>{html.escape(k)}</dt><dd><pre>{html.escape(v)}</pre></dd>" if "\n" in v else
        f"<dt>{html.escape(k)}</dt><dd>{html.escape(v)}</dd>" for k, v in facts if v) + "</dl>")
    parts.append("<h2>Quality gates</h2>" + _gates(report))
    figures = []
    if report.fit is not None and report.fit.data is not None:
        figures.append(("the data and the fit, with each point's residual",
                        report.fit.plot(units=units)[0]))
    if report.model is not None:
        figures.append(("the spectrum", report.model.plot_spectrum(units=units)[0]))
    if report.master is not None:
        figures.append(("the isotherms, raw and shifted, and the shift factors",
                        report.master.plot(fit=report.fit, shift=report.shift, units=units)[0]))
    if figures:
        parts.append("<h2>Figures</h2>" + "".join(
            f'<figure class="plot"><figcaption>{html.escape(c)}</figcaption>{_svg(f)}</figure>'
            for c, f in figures))
    if report.model is not None:
        parts.append("<h2>Terms</h2>" + _terms(report.model, units))
    if report.fit is not None:
        parts.append(_path(report.fit))
    if report.master is not None:
        parts.append("<h2>Shifts</h2>" + _shifts(report.master, units))
        if report.shift is not None and hasattr(report.shift, "c1"):
            s = report.shift
            parts.append(f'<p class="wlf">WLF: C1 {s.c1!r}, C2 {s.c2!r}, T_ref '
                         f"{s.reference_temperature!r}</p>")
    if report.card is not None:
        parts.append(f'<h2>Output</h2><pre class="card">{html.escape(report.card)}</pre>')
    elif report.reasons:
        parts.append("<h2>Output</h2><p>None written: the gates failed (--force writes it).</p>")
    body = "\n".join(p for p in parts if p)
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            f"<title>{html.escape(report.title)}</title><style>{_STYLE}</style></head>"
            f"<body>\n{body}\n</body></html>\n")
