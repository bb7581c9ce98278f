"""Master curves: isotherms shifted onto one curve at a reference
temperature, each shift with its standard error.

How the shifts are found is in `_superposition`: neighbouring isotherms
compared over their overlap, the steps joined into one falling log a_T
with a weak WLF prior, and the shifts refined with a smooth master curve.
"""

import math
from dataclasses import dataclass, field

import numpy as np

from ._fit import FitWarning
from ._shift import WLF, Arrhenius, PolynomialShift, WLFArrhenius
from ._superposition import (SUPERPOSITION_LEVEL, SUPERPOSITION_SIGMAS, Isotherm, above_floor,
                             check_given, find_shifts, neighbour_mismatch)
from ._validation import real, vector

__all__ = ["master_curve", "MasterCurve", "SHIFT_ON", "SHIFT_FUNCTIONS", "WLF_C1_RANGE", "WLF_C2_RANGE",
           "MISFIT_SIGMAS", "MISFIT_DECADES", "ISOTHERM_SPREAD", "DEVIATION_SIGMAS", "DEVIATION_DECADES",
           "SUPERPOSITION_LEVEL", "SUPERPOSITION_SIGMAS"]

SHIFT_ON = ("auto", "storage", "loss", "both")

# The WLF constants polymers show (C2 in kelvin, or degrees): outside
# them, a fit has more likely followed noise or a wrong shift.
WLF_C1_RANGE = (1.0, 100.0)
WLF_C2_RANGE = (10.0, 1000.0)

# The shift functions `MasterCurve.fit_shift` fits; 'auto' chooses among
# the first three by the weighted chi^2 of the determined shifts.
SHIFT_FUNCTIONS = ("auto", "wlf", "arrhenius", "wlf-arrhenius", "polynomial")
# Each shift function's class, by its name there.
_SHIFT_CLASSES = {"wlf": WLF, "arrhenius": Arrhenius, "wlf-arrhenius": WLFArrhenius,
                  "polynomial": PolynomialShift}

# `check_shift`'s bounds.  A shift function misses a determined shift
# (`shift_function_misfit`) where it lies more than MISFIT_SIGMAS of the
# shift's standard errors AND more than MISFIT_DECADES from it: beyond the
# shift's own error, and by enough to matter for a card.  It deviates
# (`shift_function_deviation`, a warning) beyond DEVIATION_SIGMAS AND
# DEVIATION_DECADES.
MISFIT_SIGMAS = 3.0
MISFIT_DECADES = 0.5
DEVIATION_SIGMAS = 2.0
DEVIATION_DECADES = 0.3

# The widest spread of measured temperatures (max - min, in kelvin) an
# isotherm's label may hold.  A sweep's logged temperature drifts: the
# Eplexor sweeps in the tests' data by up to 3.1 K within one set point
# (0 degrees C: -3.7 to -0.6).  A wider spread is more likely two isotherms
# under one label, which would be shifted as one at their mean.
ISOTHERM_SPREAD = 5.0

# The extra parameters each form carries, for the choice by AIC.
_PARAMETERS = {"wlf": 2, "arrhenius": 1, "wlf-arrhenius": 4}


@dataclass(frozen=True, eq=False)
class MasterCurve:
    """Isotherms shifted onto one curve at the reference temperature.

    Attributes
    ----------
    x : ndarray
        Reduced frequency (f a_T) or reduced time (t / a_T), every point,
        sorted ascending.
    moduli : tuple of ndarray
        The moduli given, in the same order as `x` (divided by b_T where a
        vertical shift was asked for).
    temperature : ndarray
        Each point's measured temperature.
    isotherm_temperatures : ndarray
        Mean temperature of each isotherm, ascending.
    log10_shifts : ndarray
        log10 a_T of each isotherm, 0 at the reference temperature,
        strictly falling as T rises.
    reference_temperature : float
    domain : str
        'frequency' or 'time'.
    log10_shift_errors : ndarray
        The standard error of each shift, in decades (0 for a shift given).
    determined : ndarray of bool
        Whether the isotherm's own data determine its shift (to 0.1
        decade); the others carry no shift information (flat over their
        window) and take theirs from the shift function fitted to the rest.
    point_isotherm : ndarray of int
        Each point's isotherm (an index into `isotherm_temperatures`).
    log10_vertical_shifts : ndarray
        log10 b_T of each isotherm (0 without a vertical shift).
    kelvin_offset : float
        Added to the temperatures to give kelvin, for the Arrhenius forms
        of `fit_shift` (0 for kelvin, 273.15 for degrees Celsius).
    point_log10_shifts : ndarray
        Each point's own log10 a_T, in the order of `x`: its isotherm's,
        moved by the local slope of log a_T where the point's measured
        temperature drifted from the isotherm's mean.

    Examples
    --------
    See `master_curve`.
    """
    x: np.ndarray
    moduli: tuple
    temperature: np.ndarray
    isotherm_temperatures: np.ndarray
    log10_shifts: np.ndarray
    reference_temperature: float
    domain: str
    log10_shift_errors: np.ndarray = field(default=None)
    determined: np.ndarray = field(default=None)
    point_isotherm: np.ndarray = field(default=None)
    log10_vertical_shifts: np.ndarray = field(default=None)
    kelvin_offset: float = 0.0
    point_log10_shifts: np.ndarray = field(default=None)

    def __post_init__(self):
        k = np.asarray(self.log10_shifts).size
        defaults = {"log10_shift_errors": np.zeros(k), "determined": np.ones(k, dtype=bool),
                    "point_isotherm": np.zeros(np.asarray(self.x).size, dtype=int),
                    "log10_vertical_shifts": np.zeros(k)}
        for name, value in defaults.items():
            if getattr(self, name) is None:
                object.__setattr__(self, name, value)
        if self.point_log10_shifts is None:
            object.__setattr__(self, "point_log10_shifts",
                               np.asarray(self.log10_shifts)[np.asarray(self.point_isotherm)])

    def plot(self, *, fit=None, shift=None, units=None):
        """Three panels: the raw isotherms, the master curve (with a fitted
        series' curve, if given), and log10 a_T against T with each shift's
        standard error and the shift function, if given.  Isotherms the data
        leave undetermined are drawn open.  Needs matplotlib.

        Parameters
        ----------
        fit : FitResult, optional
            A series fitted to this master curve.
        shift : WLF, Arrhenius or PolynomialShift, optional
        units : dict, optional
            'frequency' or 'time', 'modulus' (or 'compliance') and
            'temperature' units for the labels.

        Returns
        -------
        (Figure, array of 3 Axes)

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.array([0.0, 10.0, 30.0])
        >>> mc = lvm.MasterCurve(np.ones(3), (np.ones(3),), T, T, np.array([1.0, 0.5, -0.5]),
        ...                      20.0, "frequency", point_isotherm=np.arange(3))
        >>> fig, axes = mc.plot(units={"temperature": "degC"})
        >>> axes[2].get_xlabel()
        'temperature (degC)'
        """
        from ._plot import plot_master
        return plot_master(self, fit=fit, shift=shift, units=units)

    def fit_shift(self, kind="wlf", **options):
        """A shift function fitted to the determined shifts, each weighed by
        its standard error.

        kind is 'wlf', 'arrhenius' (temperatures in kelvin),
        'wlf-arrhenius' (WLF above a transition, Arrhenius below; kelvin),
        'polynomial' (``degree=`` in options) or 'auto': of WLF, Arrhenius
        and WLF-Arrhenius, the one with the least Akaike criterion, the
        weighted chi^2 of the determined shifts plus twice its number of
        constants (2, 1 and 4), among those with no pole and a falling log
        a_T over the measured range (Arrhenius forms only where every
        temperature plus `kelvin_offset` (or ``kelvin_offset=`` in options)
        is above 0).  With fewer than two determined shifts, every
        shift counts.

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.array([0.0, 10.0, 30.0])
        >>> mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T,
        ...                      lvm.WLF(9.0, 100.0, 20.0).log10_shift(T), 20.0, "frequency")
        >>> w = mc.fit_shift("wlf")
        >>> round(w.c1, 6), round(w.c2, 4)
        (9.0, 100.0)
        >>> T = np.linspace(260.0, 340.0, 9)
        >>> mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T,
        ...                      lvm.Arrhenius(1.5e5, 300.0).log10_shift(T), 300.0, "frequency",
        ...                      log10_shift_errors=np.full(9, 0.02))
        >>> type(mc.fit_shift("auto")).__name__
        'Arrhenius'
        """
        if kind != "auto" and kind not in _SHIFT_CLASSES:
            raise ValueError(f"kind must be one of {', '.join(SHIFT_FUNCTIONS)}, got {kind!r}")
        use = self.determined if self.determined.sum() >= 2 else np.ones(self.determined.size, bool)
        errors = np.maximum(self.log10_shift_errors[use], 1e-3)
        T, s, Tr = self.isotherm_temperatures[use], self.log10_shifts[use], self.reference_temperature
        if kind != "auto":
            if kind in ("wlf", "polynomial"):
                options.pop("kelvin_offset", None)
            else:
                options.setdefault("kelvin_offset", self.kelvin_offset)
            return _SHIFT_CLASSES[kind].fit(T, s, Tr, errors=errors, **options)
        offset = float(options.get("kelvin_offset", self.kelvin_offset))
        low, high = float(self.isotherm_temperatures.min()), float(self.isotherm_temperatures.max())
        return _auto_shift(T, s, errors, Tr, offset, (low, high))

    def _shape(self, shift):
        """The pole and monotony checks on the measured range."""
        return _shape(shift, float(self.isotherm_temperatures.min()),
                      float(self.isotherm_temperatures.max()))

    def check_shift(self, shift):
        """Warnings for a shift function fitted to this curve, each by name:

        - ``shift_function_misfit``: it misses a determined shift by more
          than `MISFIT_SIGMAS` of its standard errors and more than
          `MISFIT_DECADES`;
        - ``shift_function_pole``: a WLF pole (T_ref - C2) at or inside the
          measured temperatures;
        - ``shift_not_monotone``: log10 aT not strictly falling over them;
        - ``shift_function_deviation``: it lies beyond `DEVIATION_SIGMAS`
          and `DEVIATION_DECADES` of a determined shift;
        - ``undetermined_shifts``: fewer than 3 shifts the data determine;
        - ``flat_isotherms``: isotherms whose window carries no shift
          information, placed on the shift function;
        - ``shift_constants``: WLF C1, C2 outside `WLF_C1_RANGE`,
          `WLF_C2_RANGE`.

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.array([0.0, 10.0, 30.0])
        >>> wlf = lvm.WLF(5e5, 3e6, 20.0)
        >>> mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T, wlf.log10_shift(T),
        ...                      20.0, "frequency")
        >>> [w.name for w in mc.check_shift(wlf)]
        ['shift_constants']
        """
        out = []
        shape = self._shape(shift)
        out += shape
        if not any(w.name == "shift_function_pole" for w in shape):
            T = self.isotherm_temperatures
            with np.errstate(all="ignore"):
                try:
                    f = np.asarray(shift.log10_shift(T), dtype=float)
                except ValueError:
                    f = np.full(T.size, np.nan)
            e = self.log10_shift_errors
            for name, sigmas, decades in (("shift_function_misfit", MISFIT_SIGMAS, MISFIT_DECADES),
                                          ("shift_function_deviation", DEVIATION_SIGMAS,
                                           DEVIATION_DECADES)):
                off = np.abs(f - self.log10_shifts)
                bad = self.determined & ~(off <= np.maximum(sigmas * e, decades))
                if name == "shift_function_deviation":
                    bad &= ~(off > np.maximum(MISFIT_SIGMAS * e, MISFIT_DECADES))
                if bad.any():
                    items = "; ".join(f"at {T[k]:.4g} the shift {self.log10_shifts[k]:.4g}, the function "
                                      f"{f[k]:.4g}, sigma {e[k]:.3g}" for k in np.flatnonzero(bad))
                    out.append(FitWarning(name, f"the shift function lies beyond {sigmas:g} sigma and "
                                          f"{decades:g} decade of {int(bad.sum())} determined shift(s): "
                                          + items))
        if isinstance(shift, WLF):
            low1, high1 = WLF_C1_RANGE
            low2, high2 = WLF_C2_RANGE
            if not (low1 <= shift.c1 <= high1 and low2 <= shift.c2 <= high2):
                out.append(FitWarning(
                    "shift_constants", f"WLF C1 {shift.c1:.4g}, C2 {shift.c2:.4g}: polymers show "
                    f"C1 from {low1:g} to {high1:g} and C2 from {low2:g} to {high2:g}"))
        count = int(self.determined.sum())
        if count < 3 and self.determined.size >= 3:
            out.append(FitWarning(
                "undetermined_shifts", f"only {count} of {self.determined.size} isotherms have a "
                "shift their data determine: the shift function rests on the rest"))
        if not self.determined.all() and count >= 3:
            flat = ", ".join(f"{t:.4g}" for t in self.isotherm_temperatures[~self.determined])
            out.append(FitWarning(
                "flat_isotherms", f"{int((~self.determined).sum())} isotherm(s) carry no shift "
                f"information (at {flat}): their shifts are placed on the shift function"))
        return out

    def check_superposition(self):
        """Findings on neighbouring isotherms that, where they overlap,
        differ by more than `SUPERPOSITION_LEVEL` decade and
        `SUPERPOSITION_SIGMAS` standard errors: ``isotherms_disagree`` where
        the first modulus (E', E(t), J(t)) does, as the shifted isotherms
        are then not one curve and a series fitted to them is off by half
        that at least; ``loss_disagrees`` where only E'' does (off its
        instrument's floor, still near it: the isotherms agree on E', which
        carries most of a card).

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> f = np.logspace(-1, 1, 9)
        >>> x = np.concatenate([f, f * 10.0])
        >>> E = np.concatenate([1.3 * f ** 0.3, (f * 10.0) ** 0.3])
        >>> mc = lvm.MasterCurve(x, (E,), np.repeat([0.0, 10.0], 9), np.array([0.0, 10.0]),
        ...                      np.array([0.0, -1.0]), 0.0, "frequency",
        ...                      point_isotherm=np.repeat([0, 1], 9))
        >>> [w.name for w in mc.check_superposition()]
        ['isotherms_disagree']
        """
        found = [m for m in neighbour_mismatch(self.x, self.moduli, self.point_isotherm,
                                               self.isotherm_temperatures.size)
                 if abs(m.mean) > SUPERPOSITION_LEVEL and abs(m.mean) > SUPERPOSITION_SIGMAS * m.error]
        names = ("E'", "E''") if len(self.moduli) == 2 and self.domain == "frequency" else None
        T = self.isotherm_temperatures
        bound = (f"(the bound: a factor of {10 ** SUPERPOSITION_LEVEL:.3g} and "
                 f"{SUPERPOSITION_SIGMAS:g} standard errors)")

        def described(items):
            pairs = {}
            for m in items:
                what = names[m.modulus] if names else ("the values" if len(self.moduli) == 1
                                                       else f"modulus {m.modulus + 1}")
                pairs.setdefault((m.cold, m.hot), []).append(
                    f"{what} {100 * abs(10.0 ** m.mean - 1):.3g} % "
                    f"{'above' if m.mean > 0 else 'below'} (±{100 * m.error * math.log(10):.2g} %, "
                    f"{m.points} points)")
            return "; ".join(f"the isotherm at {T[cold]:.4g} against {T[hot]:.4g}: " + ", ".join(v)
                             for (cold, hot), v in pairs.items())

        out = []
        first = {(m.cold, m.hot) for m in found if m.modulus == 0}
        if first:
            out.append(FitWarning("isotherms_disagree", (
                "neighbouring isotherms differ where they overlap, so they are not one curve: "
                f"{described([m for m in found if (m.cold, m.hot) in first])} {bound}; a geometry "
                "or clamp changed between them (every modulus off alike), a material that is not "
                "thermorheologically simple, or a wrong shift (see the shift plot)")))
        rest = [m for m in found if (m.cold, m.hot) not in first]
        if rest:
            out.append(FitWarning("loss_disagrees", (
                f"E'' of neighbouring isotherms differs where they overlap: {described(rest)} "
                f"{bound}, while their E' agree: E'' near the instrument's floor or with its "
                "artefacts")))
        return out

    def check_placement(self):
        """``shift_unknown`` for isotherms placed on the shift function
        (not determined by their data) whose own data still vary: their
        first modulus (E', E(t), J(t)) has a log-log slope b over their
        window beyond 3 of its standard errors, their shift is uncertain by
        sigma beyond `MISFIT_DECADES`, and b sigma beyond
        `SUPERPOSITION_LEVEL`.  Such an isotherm's points are then somewhere
        in a span of the master curve where a series follows them, and
        where one lies 2 decades from its truth (a shift function carried
        past a glass transition the determined shifts never reach) every
        modulus there is off by b times that.  An isotherm that is flat
        where it was measured moves nothing wherever it is placed.

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> f = np.logspace(-1, 1, 9)
        >>> mc = lvm.MasterCurve(np.concatenate([f, f * 100]), (np.concatenate([f, f]) ** 0.3,),
        ...                      np.repeat([0.0, 10.0], 9), np.array([0.0, 10.0]),
        ...                      np.array([2.0, 0.0]), 10.0, "frequency",
        ...                      log10_shift_errors=np.array([3.0, 0.0]),
        ...                      determined=np.array([False, True]),
        ...                      point_isotherm=np.repeat([0, 1], 9))
        >>> [w.name for w in mc.check_placement()]
        ['shift_unknown']
        """
        x, y = np.asarray(self.x, dtype=float), np.asarray(self.moduli[0], dtype=float)
        T = self.isotherm_temperatures
        found = []
        for k in np.flatnonzero(~np.asarray(self.determined, dtype=bool)):
            sigma = float(self.log10_shift_errors[k])
            keep = (self.point_isotherm == k) & (x > 0) & (y > 0)
            if not sigma > MISFIT_DECADES or keep.sum() < 4:
                continue
            u, v = np.log10(x[keep]), np.log10(y[keep])
            spread = float(np.sum((u - u.mean()) ** 2))
            if spread == 0.0:
                continue
            slope, intercept = np.polyfit(u, v, 1)
            residual = v - (slope * u + intercept)
            error = math.sqrt(float(residual @ residual) / (u.size - 2) / spread)
            if abs(slope) > 3.0 * error and abs(slope) * sigma > SUPERPOSITION_LEVEL:
                found.append((k, float(slope), sigma))
        if not found:
            return []
        items = "; ".join(f"at {T[k]:.4g}: slope {b:.2g}, shift {self.log10_shifts[k]:.4g} "
                          f"± {sigma:.3g}" for k, b, sigma in found)
        return [FitWarning("shift_unknown", (
            f"{len(found)} isotherm(s) vary over their window, but their data leave their shift "
            f"open, and the shift function places them only within its error: {items} (the "
            f"bound: an error beyond {MISFIT_DECADES:g} decade that moves their points by more "
            f"than {SUPERPOSITION_LEVEL:g} decade, slope times error); every modulus of the "
            "master curve where they lie is that uncertain: give their shifts (--shifts) or "
            "leave them out of the file"))]

    def shift_table(self):
        """The shift table as CSV text: one row per isotherm, each with the
        reference temperature and kelvin offset (in full, to read back as
        they are: the shifts' zero lies between isotherms as often as not).

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), np.array([20.0]),
        ...                      np.zeros(1), 20.0, "frequency")
        >>> print(mc.shift_table(), end="")
        temperature,log10_aT,log10_aT_error,determined,log10_bT,reference_temperature,kelvin_offset
        20,0,0,1,0,20.0,0.0
        """
        rows = ["temperature,log10_aT,log10_aT_error,determined,log10_bT,reference_temperature,"
                "kelvin_offset"]
        reference = f"{float(self.reference_temperature)!r},{float(self.kelvin_offset)!r}"
        for T, s, e, d, b in zip(self.isotherm_temperatures.tolist(), self.log10_shifts.tolist(),
                                 self.log10_shift_errors.tolist(), self.determined.tolist(),
                                 self.log10_vertical_shifts.tolist()):
            rows.append(f"{T:.10g},{s:.10g},{e:.6g},{int(d)},{b:.10g},{reference}")
        return "\n".join(rows) + "\n"

    def points_table(self, names=None):
        """The shifted points as CSV text: isotherm temperature, the point's
        temperature, reduced x, the moduli and the point's log10 a_T (its
        isotherm's, moved where its temperature drifted).

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> mc = lvm.MasterCurve(np.ones(1), (np.full(1, 2.0),), np.zeros(1), np.array([0.0]),
        ...                      np.zeros(1), 0.0, "time")
        >>> print(mc.points_table(["modulus"]), end="")
        isotherm_temperature,temperature,reduced_time,modulus,log10_aT
        0,0,1,2,0
        """
        names = list(names or [f"modulus_{k}" for k in range(len(self.moduli))])
        axis = "reduced_frequency" if self.domain == "frequency" else "reduced_time"
        rows = [",".join(["isotherm_temperature", "temperature", axis] + names + ["log10_aT"])]
        k = self.point_isotherm
        columns = [self.isotherm_temperatures[k], self.temperature, self.x, *self.moduli,
                   self.point_log10_shifts]
        for values in zip(*(c.tolist() for c in columns)):
            rows.append(",".join(f"{v:.10g}" for v in values))
        return "\n".join(rows) + "\n"


def _auto_shift(T, s, errors, Tr, offset, measured):
    """Of WLF, Arrhenius and WLF-Arrhenius fitted to the shifts s at T, the
    one with the least Akaike criterion (weighted chi^2 plus twice the
    constants), preferring those with no pole and a falling log a_T over
    the measured (low, high); the Arrhenius forms only where T + offset
    (kelvin) is above 0, and WLF-Arrhenius from 6 shifts."""
    kinds = ["wlf"]
    if (np.asarray(T) + offset > 0).all() and measured[0] + offset > 0 and Tr + offset > 0:
        kinds += ["arrhenius"] + (["wlf-arrhenius"] if np.asarray(T).size >= 6 else [])
    best = None
    for name in kinds:
        try:
            extra = {} if name == "wlf" else {"kelvin_offset": offset}
            shift = _SHIFT_CLASSES[name].fit(T, s, Tr, errors=errors, **extra)
            chi2 = float(np.sum(((shift.log10_shift(T) - s) / errors) ** 2))
        except (ValueError, np.linalg.LinAlgError):
            continue
        sound = not any(w.name in ("shift_function_pole", "shift_not_monotone")
                        for w in _shape(shift, *measured))
        score = (not sound, chi2 + 2.0 * _PARAMETERS[name])
        if math.isfinite(chi2) and (best is None or score < best[0]):
            best = (score, shift)
    if best is None:
        raise ValueError("no shift function could be fitted to the shifts")
    return best[1]


def _shape(shift, low, high):
    """`shift_function_pole` and `shift_not_monotone` over [low, high]."""
    out = []
    if not high > low:
        # One temperature measured: no range for a pole to lie in or for
        # log aT to fall over.
        return out
    # WLF-Arrhenius keeps its pole below its transition (its constructor
    # refuses any other), where the Arrhenius branch holds.
    if isinstance(shift, WLF):
        pole = shift.reference_temperature - shift.c2
        if pole >= low - 1e-9:
            out.append(FitWarning(
                "shift_function_pole", f"the WLF's pole T_ref - C2 = {pole:.4g} lies at or inside "
                f"the measured temperatures {low:.4g} to {high:.4g}"))
            return out
    grid = np.linspace(low, high, 201)
    try:
        values = np.asarray(shift.log10_shift(grid), dtype=float)
    except ValueError as e:
        return [FitWarning("shift_function_pole", f"the shift function is undefined inside the "
                           f"measured temperatures {low:.4g} to {high:.4g}: {e}")]
    if not (np.isfinite(values).all() and (np.diff(values) < 0).all()):
        k = int(np.argmax(~(np.diff(values) < 0))) if np.isfinite(values).all() else 0
        out.append(FitWarning(
            "shift_not_monotone", f"log10 aT of the shift function does not fall strictly over "
            f"the measured temperatures {low:.4g} to {high:.4g} (first at {grid[k]:.4g})"))
    return out


def read_master_curve(path):
    """Read back a master-curve file: the points table, a blank line, and
    the shift table, as ``lvm master --save-master`` writes them.  The
    reference temperature and kelvin offset are the table's; a file written
    before it held them takes the temperature where log a_T is 0, and 0.

    Returns
    -------
    master : MasterCurve
    names : list of str
        The moduli's column names (for example ['storage', 'loss']).

    Examples
    --------
    >>> import numpy as np, os, tempfile, linear_viscoelastic_model as lvm
    >>> T = np.array([0.0, 20.0])
    >>> mc = lvm.MasterCurve(np.array([1.0, 2.0]), (np.array([5.0, 6.0]),), T, T,
    ...                      np.array([0.5, 0.0]), 20.0, "time", point_isotherm=np.arange(2))
    >>> path = os.path.join(tempfile.mkdtemp(), "m.csv")
    >>> with open(path, "w") as f:
    ...     _ = f.write(mc.points_table(["modulus"]) + "\\n" + mc.shift_table())
    >>> back, names = lvm.read_master_curve(path)
    >>> back.domain, names, back.log10_shifts.tolist(), back.point_isotherm.tolist()
    ('time', ['modulus'], [0.5, 0.0], [0, 1])
    >>> back.reference_temperature, back.kelvin_offset
    (20.0, 0.0)
    """
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    if len(blocks) != 2:
        raise ValueError("expected the points table, a blank line and the shift table")
    points, shifts = ([line.split(",") for line in b.strip().split("\n")] for b in blocks)
    head = points[0]
    if len(head) < 5 or head[:2] != ["isotherm_temperature", "temperature"] or \
            head[2] not in ("reduced_frequency", "reduced_time") or head[-1] != "log10_aT":
        raise ValueError(f"not a points table: header {','.join(head)!r}")
    if shifts[0][:4] != ["temperature", "log10_aT", "log10_aT_error", "determined"]:
        raise ValueError(f"not a shift table: header {','.join(shifts[0])!r}")
    if any(len(row) != len(head) for row in points[1:]) or \
            any(len(row) != len(shifts[0]) for row in shifts[1:]):
        raise ValueError("ragged rows")
    try:
        p = np.array([[float(v) for v in row] for row in points[1:]])
        q = np.array([[float(v) for v in row] for row in shifts[1:]])
    except ValueError as e:
        raise ValueError(f"not a number: {e}") from None
    if p.ndim != 2 or q.ndim != 2:
        raise ValueError("a table without rows")
    temperatures = q[:, 0]
    point_isotherm = np.argmin(np.abs(p[:, :1] - temperatures[None, :]), axis=1)
    if not np.allclose(temperatures[point_isotherm], p[:, 0], rtol=1e-9, atol=1e-9):
        raise ValueError("a point's isotherm temperature is not in the shift table")
    column = {name: k for k, name in enumerate(shifts[0])}
    vertical = q[:, column["log10_bT"]] if "log10_bT" in column else np.zeros(q.shape[0])
    if "reference_temperature" in column:
        reference = float(q[0, column["reference_temperature"]])
    else:
        # A file written before the table held it: where log a_T is 0,
        # which the shifts' rounding to 10 digits leaves near the reference.
        reference = float(np.interp(0.0, -q[:, 1], temperatures)) if q.shape[0] > 1 \
            else float(temperatures[0])
    offset = float(q[0, column["kelvin_offset"]]) if "kelvin_offset" in column else 0.0
    mc = MasterCurve(p[:, 2], tuple(p[:, 3:-1].T.copy()), p[:, 1], temperatures, q[:, 1],
                     reference, "frequency" if head[2] == "reduced_frequency" else "time",
                     q[:, 2], q[:, 3] != 0, point_isotherm, vertical, offset,
                     point_log10_shifts=p[:, -1].copy())
    return mc, head[3:-1]


# --- the isotherms ----------------------------------------------------------------

def isotherm_temperatures(temperature, isotherm=None, temperature_tolerance=1.0):
    """The mean temperature of each isotherm, ascending, as `master_curve`
    groups the points: without labels, an isotherm's index here is its key
    in master_curve's ``shifts=``.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> lvm.isotherm_temperatures([20.1, 19.9, 40.0, 40.2]).round(2).tolist()
    [20.0, 40.1]
    """
    T = vector("temperature", temperature)
    return np.array([float(np.mean(T[g]))
                     for g in isotherm_groups(T, isotherm, temperature_tolerance)])


def isotherm_groups(temperature, isotherm=None, temperature_tolerance=1.0):
    """The points of each isotherm (index arrays), in the order of
    `isotherm_temperatures`: grouped as `master_curve` groups them."""
    T = vector("temperature", temperature)
    return _isotherms(T, isotherm, real("temperature_tolerance", temperature_tolerance,
                                        minimum=0.0))


def isotherm_keys(temperature, isotherm=None, temperature_tolerance=1.0):
    """Each isotherm's key in master_curve's ``shifts=``, in the order of
    `isotherm_temperatures`: its label, or without labels its index."""
    return _keys(isotherm, isotherm_groups(temperature, isotherm, temperature_tolerance))


def _isotherms(T, label, tolerance):
    """Index arrays, one per isotherm, ordered by mean temperature."""
    if label is not None:
        label = np.asarray(label)
        if label.shape != T.shape:
            raise ValueError("isotherm must give one label per point")
        if label.dtype.kind in "fc" and not np.isfinite(label).all():
            # NaN equals no label, itself included: its points would form
            # no isotherm and be lost.
            raise ValueError(f"isotherm labels must be finite, got {label[~np.isfinite(label)][0]!r}")
        groups = [np.flatnonzero(label == v) for v in np.unique(label)]
        for g in groups:
            low, high = float(np.min(T[g])), float(np.max(T[g]))
            if high - low > ISOTHERM_SPREAD:
                raise ValueError(
                    f"the isotherm labelled {label[g[0]].item()!r} holds temperatures from "
                    f"{low:g} to {high:g}, {high - low:.3g} K apart, more than the "
                    f"{ISOTHERM_SPREAD:g} K a sweep's temperature drifts: its label covers more "
                    "than one isotherm")
    else:
        order = np.argsort(T, kind="stable")
        breaks = np.flatnonzero(np.diff(T[order]) > tolerance) + 1
        # In file order within each group, as labels give them: the same
        # points give the same sums, whichever way they were grouped.
        groups = []
        for g in np.split(order, breaks):
            groups += _runs(T, np.sort(g), tolerance)
    return sorted(groups, key=lambda g: float(np.mean(T[g])))


def _runs(T, g, tolerance):
    """A group of points whose sorted temperatures chain within the
    tolerance, as isotherms: one, where it spreads no more than
    ISOTHERM_SPREAD; else its runs in file order, split where the
    temperature steps by more than 5 times its median step from one point
    to the next (isotherms 1.3 K apart whose temperatures drift by 0.4 K
    chain into one when sorted, but a sweep's points creep by hundredths
    of a kelvin, and the next sweep's start steps away)."""
    if float(np.ptp(T[g])) <= ISOTHERM_SPREAD:
        return [g]
    steps = np.abs(np.diff(T[g]))
    runs = np.split(g, np.flatnonzero(steps > 5.0 * float(np.median(steps))) + 1)
    for run in runs:
        if float(np.ptp(T[run])) > ISOTHERM_SPREAD:
            raise ValueError(
                f"the points from {float(np.min(T[run])):g} to {float(np.max(T[run])):g} step by "
                f"{tolerance:g} K or less from one to the next, over more than the "
                f"{ISOTHERM_SPREAD:g} K one isotherm's temperature drifts: label the isotherms "
                "(a set point column)")
    return runs


# --- the front end ----------------------------------------------------------------

def _use(shift_on, count):
    """Which moduli the shifts compare."""
    if shift_on not in SHIFT_ON:
        raise ValueError(f"shift_on must be one of {', '.join(SHIFT_ON)}, got {shift_on!r}")
    if count == 1:
        if shift_on == "loss":
            raise ValueError("shift_on='loss' needs a second modulus (E'')")
        return [True]
    use = {"storage": [True, False], "loss": [False, True]}.get(shift_on, [True, True])
    return use + [False] * (count - 2) if count > 2 else use


def _keys(isotherm, groups):
    return [np.asarray(isotherm)[g[0]].item() for g in groups] if isotherm is not None \
        else list(range(len(groups)))


def master_curve(temperature, x, *moduli, reference_temperature, domain="frequency",
                 isotherm=None, shifts=None, temperature_tolerance=1.0, shift_on="auto",
                 vertical_shift=None, compliance=False, refine=True, kelvin_offset=0.0):
    """Shift isotherms horizontally (and, if asked, vertically) onto one
    master curve.

    Parameters
    ----------
    temperature : array_like, shape (n,)
        Each point's measured temperature.
    x : array_like, shape (n,)
        Frequency (``domain='frequency'``) or time (``domain='time'``), > 0.
    *moduli : array_like, shape (n,)
        One or more moduli (or compliances) at those points, > 0: E' and
        E'' for DMA, E(t) or J(t) for time-domain isotherms.
    reference_temperature : float
    domain : {'frequency', 'time'}
    isotherm : array_like, shape (n,), optional
        A label per point; without it, points whose temperatures agree to
        within `temperature_tolerance` (logged temperatures drift by tenths
        of a kelvin) form one isotherm.  A label whose points' temperatures
        spread by more than `ISOTHERM_SPREAD` kelvin is refused.
    shifts : dict, optional
        log10 a_T to use for some isotherms, by label (or, without labels,
        by index in order of temperature); the others are found.  Given
        for every isotherm, they are used as they are.
    shift_on : {'auto', 'storage', 'loss', 'both'}
        Which moduli the shifts compare: 'auto' and 'both' weigh each by
        its own scatter, isotherm by isotherm, so that a modulus at an
        instrument's floor counts for little; 'storage' (the first modulus)
        or 'loss' (the second) alone.
    vertical_shift : callable, optional
        b_T as a function of temperature (an array), for example
        ``lambda T: (T + 273.15) / (T_ref + 273.15)`` for T rho / (T0 rho0)
        at constant density: moduli are divided by b_T, compliances (with
        ``compliance=True``) multiplied.
    compliance : bool
        Whether the values are compliances (for the vertical shift).
    refine : bool
        Refine the shifts jointly with a smooth master curve (default).
    kelvin_offset : float
        Added to the temperatures to give kelvin (0 for kelvin, 273.15 for
        degrees Celsius): the isotherms whose data do not determine their
        shift are placed on the shift function `MasterCurve.fit_shift`
        ('auto') fits to the others, and its Arrhenius forms need kelvin.

    Returns
    -------
    MasterCurve
        With each shift's standard error, and which isotherms the data
        determine.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> m = lvm.GeneralizedMaxwell([1e3, 1e2, 10.0], [1e-4, 1e-2, 1.0], 1.0)
    >>> f = np.logspace(-1, 1, 9)
    >>> wlf = lvm.WLF(9.0, 100.0, 20.0)
    >>> T = np.repeat([10.0, 20.0, 30.0], f.size)
    >>> ff = np.tile(f, 3)
    >>> w = 2 * np.pi * ff * wlf.shift_factor(T)
    >>> mc = lvm.master_curve(T, ff, *m.dynamic_moduli(w, angular=True), reference_temperature=20.0)
    >>> np.round(mc.log10_shifts, 1).tolist()
    [1.0, 0.0, -0.8]
    """
    T = vector("temperature", temperature)
    xs = vector("x", x)
    if not moduli:
        raise ValueError("give at least one modulus")
    mods = [vector(f"moduli[{k}]", m) for k, m in enumerate(moduli)]
    for a in [xs] + mods:
        if a.shape != T.shape:
            raise ValueError("temperature, x and every modulus must have the same length")
        if (a <= 0).any():
            raise ValueError("x and the moduli must be > 0 (they are compared in log)")
    Tr = real("reference_temperature", reference_temperature)
    offset = real("kelvin_offset", kelvin_offset)
    if domain not in ("frequency", "time"):
        raise ValueError(f"domain must be 'frequency' or 'time', got {domain!r}")
    use = _use(shift_on, len(mods))
    sign = 1.0 if domain == "frequency" else -1.0
    groups = _isotherms(T, isotherm, real("temperature_tolerance", temperature_tolerance,
                                          minimum=0.0))
    keys = _keys(isotherm, groups)
    if shifts is not None and not isinstance(shifts, dict):
        raise TypeError(f"shifts must be a dict of isotherm to log10 a_T, got "
                        f"{type(shifts).__name__}")
    given = {k: real(f"shifts[{k!r}]", v) for k, v in (shifts or {}).items()}
    unknown = set(given) - set(keys)
    if unknown:
        raise ValueError(f"shifts names isotherms that are not there: {sorted(unknown)!r}")
    means = np.array([float(np.mean(T[g])) for g in groups])
    K = means.size
    point_isotherm = np.empty(T.size, dtype=int)
    for k, g in enumerate(groups):
        point_isotherm[g] = k
    vertical = np.zeros(K)
    if vertical_shift is not None:
        if not callable(vertical_shift):
            raise TypeError("vertical_shift must be a function of temperature")
        b = np.asarray(vertical_shift(T), dtype=np.float64) * np.ones(T.size)
        if not (np.isfinite(b).all() and (b > 0).all()):
            raise ValueError("vertical_shift must give finite values > 0")
        mods = [m * b if compliance else m / b for m in mods]
        vertical = np.array([float(np.mean(np.log10(b[g]))) for g in groups])
    logs = [np.log10(m) for m in mods]
    counts = [np.ones(T.size, dtype=bool) for _ in mods]
    if len(mods) >= 2 and shift_on == "auto":
        counts[1] = above_floor(mods[0], mods[1])
    curves = [Isotherm(xs, logs, counts, g) for g in groups]
    held = {keys.index(k): float(v) for k, v in given.items()}
    if held and len(held) < K:
        check_given(held, means, Tr, keys)

    def place(T_known, s_known, e_known):
        return _auto_shift(T_known, s_known, e_known, Tr, offset,
                           (float(means.min()), float(means.max())))

    if len(held) == K:
        s = np.array([held[k] for k in range(K)])
        errors, determined = np.zeros(K), np.ones(K, dtype=bool)
    elif K == 1:
        s, errors, determined = np.zeros(1), np.zeros(1), np.ones(1, dtype=bool)
    else:
        s, errors, determined = find_shifts(curves, means, Tr, sign, use, held, refine, place)
    # A temperature that drifts within an isotherm shifts its points apart:
    # each point by the local slope of log a_T times its own temperature's
    # distance from the isotherm's mean.  Where the logged temperatures
    # drift, the shifts are found once more on points moved by that; and
    # every point of the master curve takes the shift of its own
    # temperature, since a drift of half a kelvin where log a_T falls a
    # third of a decade per kelvin leaves an isotherm's ends 0.15 decade
    # from where its neighbours put the same material.

    def drift_of(s):
        slope = np.gradient(s, means) if K > 2 else np.zeros(K)
        return slope[point_isotherm] * (T - means[point_isotherm])

    drift = drift_of(s)
    if K > 2 and len(held) < K and np.abs(drift).max() > 1e-3:
        moved = xs * 10.0 ** (sign * drift)
        curves = [Isotherm(moved, logs, counts, g) for g in groups]
        s, errors, determined = find_shifts(curves, means, Tr, sign, use, held, refine, place)
        drift = drift_of(s)
    own = s[point_isotherm] + drift
    reduced = xs * 10.0 ** (sign * own)
    order = np.argsort(reduced, kind="stable")
    return MasterCurve(reduced[order], tuple(m[order] for m in mods), T[order], means, s, Tr,
                       domain, errors, determined, point_isotherm[order], vertical, offset,
                       own[order])
