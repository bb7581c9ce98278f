"""The verdict on a fit (and its master curve and shift function): which
findings make it unsound, which only warn, and the worst points.

Soundness and accuracy are judged apart.  A hard gate fails a model that
is wrong to put into an FE deck: a modulus or compliance extrapolated
beyond what was measured, weight on times outside the data, a shift
function that contradicts the shifts it was fitted to (or has a pole, or
does not fall) inside the measured temperatures, a NaN or an infinity,
residuals that follow a shape the series missed, a tolerance the user
stated and the fit missed.  Everything else only warns: a tolerance the
package estimated from the data's noise and the fit missed (the estimate
sees the scatter, not what no series of the allowed density follows), WLF
constants outside the range polymers show, isotherms whose data carry no
shift, residuals on an instrument's floor.
"""

import math
import re
from dataclasses import dataclass

import numpy as np

from ._fit import (FLOOR_LEVEL, STRUCTURE_LEVEL, STRUCTURE_NOISE, STRUCTURE_SPAN,
                   STRUCTURE_TOLERANCE, FitWarning, residual_runs, residuals, structure_level,
                   worst_points)

__all__ = ["Verdict", "judge", "HARD_GATES", "WORST_POINTS"]

# The findings, by FitWarning name, that fail a result.  Every other name
# is a warning.
HARD_GATES = frozenset({
    "instantaneous_modulus",   # E0 (or 1/J_g) beyond the highest measured modulus
    "term_outside_data",       # a term's time outside the data's span
    "shift_function_misfit",   # the shift function misses a determined shift
    "shift_function_pole",     # a WLF pole inside the measured temperatures
    "shift_not_monotone",      # log aT not falling as T rises
    "not_finite",              # a NaN or an infinity in the shifts or the card
    "structured_residuals",    # a run of residuals beyond the noise
    "tolerance_missed",        # a tolerance the user stated, missed
    # (a series' E'' dipping between its terms, "ripple", is named, not failed:
    # measured off the floor it still flags most fits at the ends of a span)
    "no_long_term_modulus",    # a card whose g_i sum to 1, which FE codes refuse
    "reference_not_determined",  # T_ref beyond the isotherms whose data fix their shift
    "isotherms_disagree",      # shifted neighbours that are not one curve where they overlap
    "shift_unknown",           # an isotherm that varies, placed on the shift function +- decades
})

# How many of the worst points the verdict names.
WORST_POINTS = 3


@dataclass(frozen=True)
class Verdict:
    """What the gates found.

    Attributes
    ----------
    failures : tuple of FitWarning
        The hard gates failed: the model should not be used.
    warnings : tuple of FitWarning
        What a user should know, that does not make the model unsound.
    worst : tuple of Point
        The worst points of the fit, worst first (series, x, relative
        error).

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-2, 2, 21)
    >>> v = lvm.judge(lvm.fit_relaxation_modulus(t, 1.0 + 2.0 * np.exp(-t)))
    >>> v.status, v.passed
    ('PASSED', True)
    """
    failures: tuple = ()
    warnings: tuple = ()
    worst: tuple = ()

    @property
    def passed(self):
        """Whether every hard gate passed."""
        return not self.failures

    @property
    def status(self):
        """'PASSED', 'PASSED with warnings' or 'FAILED'."""
        if self.failures:
            return "FAILED"
        return "PASSED with warnings" if self.warnings else "PASSED"

    def worst_text(self, units=None):
        """The worst points in a line, such as "E'' at 0.0123 Hz: +92.1 %"
        (units: 'frequency' and 'time', for the x values)."""
        units = units or {}
        parts = []
        for p in self.worst:
            unit = units.get("frequency" if p.name in ("E'", "E''") else "time", "")
            parts.append(f"{p.name} at {p.x:.4g}{' ' + unit if unit else ''}: "
                         f"{100 * p.error:+.3g} %")
        return ", ".join(parts)

    def lines(self):
        """Every finding, failures first, as 'name: text'."""
        return [str(f) for f in self.failures] + [str(w) for w in self.warnings]


def judge(fit=None, *, master=None, shift=None, findings=(), card=None):
    """The verdict on a fit, the master curve it was made from and its
    shift function.

    Parameters
    ----------
    fit : FitResult, optional
    master : MasterCurve, optional
        Its shift function's checks (`MasterCurve.check_shift`) are made
        when `shift` is given.
    shift : WLF, Arrhenius or another shift function, optional
    findings : iterable of FitWarning
        Further findings (a card's); each is a failure or a warning by its
        name (`HARD_GATES`).
    card : str, optional
        The card text written: a "nan" or "inf" in it fails.

    Returns
    -------
    Verdict

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-3, 3, 61)
    >>> E = 1.0 + np.exp(-t) + np.exp(-t / 100.0)
    >>> v = lvm.judge(lvm.fit_relaxation_modulus(t, E, max_terms=1, tolerance=1e-3))
    >>> v.status, sorted({f.name for f in v.failures})
    ('FAILED', ['structured_residuals', 'tolerance_missed'])
    """
    found = list(findings)
    series = residuals(fit) if fit is not None else []
    if fit is not None:
        found += list(fit.warnings)
        found += _tolerance(fit)
        found += _structure(fit, series)
    # (Models and shift functions refuse NaN and infinities when built; a
    # master curve's shifts and a card's text do not.)
    if master is not None:
        found += _finite("the shifts", np.asarray(master.log10_shifts))
        found += _reference(master)
        found += list(master.check_superposition())
        found += list(master.check_placement())
        if shift is not None:
            found += list(master.check_shift(shift))
    if card is not None:
        found += _card_numbers(card)
    unique = list(dict.fromkeys(found))
    failures = tuple(f for f in unique if f.name in HARD_GATES)
    warnings = tuple(f for f in unique if f.name not in HARD_GATES)
    worst = tuple(worst_points(fit, WORST_POINTS, series)) if fit is not None else ()
    return Verdict(failures, warnings, worst)


def _tolerance(fit):
    """A given tolerance missed fails; one the fit estimated from the data
    (`FitResult.tolerance_basis` 'noise' or 'terms') only warns."""
    if fit.reached or math.isnan(fit.tolerance):
        return []
    if fit.tolerance_basis == "given":
        return [FitWarning("tolerance_missed", f"the misfit {fit.misfit:.4g} misses the "
                                               f"tolerance {fit.tolerance:.4g} you gave")]
    bases = {"noise": "1.1 times the misfit the data's noise leaves",
             "terms": "the misfit where more terms stop paying"}
    what = bases.get(fit.tolerance_basis, "estimated from the data")
    return [FitWarning("tolerance_estimate_missed",
                       f"the misfit {fit.misfit:.4g} misses the tolerance {fit.tolerance:.4g} "
                       f"({what}); no series of the terms allowed follows the data that "
                       "closely (a floor, isotherms that do not quite meet): see the worst "
                       "points and the residuals")]


def _structure(fit, series):
    """The residual runs: each a failure, and those on an instrument's
    floor one warning that names their ranges."""
    out, floor = [], []
    level = structure_level(fit)
    for run in residual_runs(fit, series):
        where = (f"{run.name} from {run.low:.4g} to {run.high:.4g} ({run.points} points, all "
                 f"one sign): mean error {100 * run.relative:+.3g} %")
        if run.on_floor:
            floor.append(where)
            continue
        where += (f", {100 * run.mean:+.3g} % in the fit's weighting against noise "
                  f"{100 * run.noise:.2g} % (the bound: {STRUCTURE_NOISE:g} times the noise and "
                  f"{100 * level:.3g} %, the larger of {100 * STRUCTURE_LEVEL:g} % and "
                  f"{STRUCTURE_TOLERANCE:g} times the tolerance, over {STRUCTURE_SPAN:g} decade or "
                  "more)")
        out.append(FitWarning("structured_residuals", f"{where}: a shape the series does not "
                                                      "follow"))
    if floor:
        out.append(FitWarning("floor_residuals", "; ".join(floor) + ": on the instrument's "
                              "floor, which no series follows (named from a mean error of "
                              f"{100 * FLOOR_LEVEL:g} % over {STRUCTURE_SPAN:g} decade)"))
    return out


def _reference(master):
    """T_ref more than one isotherm spacing (the median step between
    isotherms) beyond the isotherms the data determine: every shift's zero
    then rests on the shift function's extrapolation to T_ref, which can be
    decades off, and the master curve is one no isotherm measured."""
    T = np.asarray(master.isotherm_temperatures, dtype=np.float64)
    determined = np.asarray(master.determined, dtype=bool)
    if T.size < 2 or not determined.any():
        return []
    spacing = float(np.median(np.diff(np.sort(T))))
    low, high = float(T[determined].min()), float(T[determined].max())
    Tr = float(master.reference_temperature)
    beyond = max(low - Tr, Tr - high)
    if beyond <= spacing:
        return []
    return [FitWarning("reference_not_determined",
                       f"the reference temperature {Tr:.4g} lies {beyond:.3g} beyond the "
                       f"isotherms whose data determine their shift ({low:.4g} to {high:.4g}; "
                       f"the bound: one isotherm spacing, {spacing:.3g}): every shift is "
                       "relative to an extrapolation; choose a reference temperature from "
                       f"{low:.4g} to {high:.4g}")]


def _finite(what, values):
    values = np.asarray(values, dtype=np.float64)
    bad = values[~np.isfinite(values)]
    if not bad.size:
        return []
    return [FitWarning("not_finite", f"{what} hold {bad.size} value(s) that are not finite "
                                     f"({bad[0]!r})")]


def _card_numbers(card):
    """A 'nan' or 'inf' among a card's numbers (its comment lines aside:
    Abaqus '**', ANSYS '!', LS-DYNA '$')."""
    for number, line in enumerate(card.splitlines(), start=1):
        if line.lstrip().startswith(("**", "!", "$")):
            continue
        if re.search(r"(?<![A-Za-z])(nan|inf|infinity)(?![A-Za-z])", line, re.IGNORECASE):
            return [FitWarning("not_finite", f"line {number} of the card holds a value that is "
                                             f"not finite: {line.strip()!r}")]
    return []
