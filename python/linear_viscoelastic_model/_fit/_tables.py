"""Tabulated data as fitting problems: a relaxation modulus, dynamic
moduli or a creep compliance at given times or frequencies, with their
weights; the columns are closed forms."""

import math

import numpy as np

from .._common import debye
from .._validation import F32_MAX, vector
from ._problem import KelvinTerms, MaxwellTerms, candidates, library_times, norm, options
from ._noise import relative_noise
from ._results import AUTO_FLAT, EXTRAPOLATION, SPAN_MARGIN, FitData, FitWarning
from ._ripple import Dips


class Table:
    """Tabulated data (moduli or compliances) and their weights: the target,
    and the misfit in that weighting with the worst relative error."""

    def __init__(self, free, data, w, times, threads):
        super().__init__(free, threads)
        self.data, self.w = data, w
        self.target = w * data
        self.norm = norm(self.target)
        self.size = data.size
        # The coefficients in units of a power of two near the data's size,
        # and the columns weighted to match: moduli of 1e-160 or 1e160
        # (whose columns' squares would under- or overflow) fit as moduli
        # of 1 do, bit for bit but for the power of two.
        self.unit = 2.0 ** round(math.log2(float(np.max(np.abs(data)))))
        self.column_weight = w * self.unit
        lo, hi = table_span(times)
        self.span = lo, hi
        margin = 10.0 ** SPAN_MARGIN
        self.shortest, self.longest = lo / margin, min(hi * margin, F32_MAX)

    def noise_misfit(self):
        """The misfit that the data's own scatter leaves: each series'
        relative noise (the scatter of log data about the line through its
        neighbours), in the fit's weighting."""
        total = 0.0
        for x, y, w in self.series():
            sigma = relative_noise(np.log(x), np.log(y))
            total += float(np.sum((w * y * sigma) ** 2))
        return math.sqrt(total) / self.norm

    def changing_decades(self):
        """The decades of the span, from the shortest abscissa up, over which
        the first series changes by more than AUTO_FLAT decades a decade
        (the slope of log data on log abscissa, by least squares in each)."""
        x, y, _ = self.series()[0]
        lx, ly = np.log10(x), np.log10(y)
        bins = np.floor(lx - lx.min()).astype(int)
        count = 0
        for b in np.unique(bins):
            u, v = lx[bins == b], ly[bins == b]
            if u.size >= 3 and np.ptp(u) > 0:
                slope = np.polyfit(u, v, 1)[0]
                count += abs(slope) > AUTO_FLAT
        return count

    def assess(self, model):
        fit = self.predict(model)
        return (norm(self.w * (fit - self.data)) / self.norm,
                float(np.max(np.abs(fit - self.data) / self.data)))


def tabulated_setup(times, max_terms, tolerance, given, name):
    """The options of a fit to tabulated data over `times` (relaxation or
    retardation times' scale): max_terms by default one per decade plus 4,
    and the candidates, by default three a decade from SPAN_MARGIN decade
    below the shortest time to as far above the longest (further out, a
    term only extrapolates: a glassy modulus no data support)."""
    decades = math.log10(float(times.max()) / float(times.min())) if times.max() > times.min() \
        else 0.0
    if max_terms is None:
        max_terms = int(math.ceil(decades)) + 4
    max_terms, tolerance = options(max_terms, tolerance)

    def default():
        lo, hi = table_span(times)
        margin = 10.0 ** SPAN_MARGIN
        return library_times(np.geomspace(lo / margin, min(hi * margin, F32_MAX),
                                          max(2, int(math.ceil((decades + 2 * SPAN_MARGIN) * 3)) + 1)))

    return max_terms, tolerance, candidates(given, default, name)


def tabulated(name_x, x, name_y, y, *, positive_x=True):
    x = vector(name_x, x)
    y = vector(name_y, y)
    if x.size != y.size:
        raise ValueError(f"{name_x} and {name_y} must have the same length, "
                         f"got {x.size} and {y.size}")
    if x.size < 2:
        raise ValueError(f"at least 2 points are needed, got {x.size}")
    if positive_x and (x <= 0).any():
        raise ValueError(f"{name_x} must be > 0, got {x[x <= 0][0]!r}")
    if (y <= 0).any():
        raise ValueError(f"{name_y} must be > 0 (relative weights), got {y[y <= 0][0]!r}")
    return x, y


def table_weights(weights, y):
    if isinstance(weights, str):
        if weights == "relative":
            return 1.0 / y
        if weights == "absolute":
            return np.full(y.shape, 1.0 / float(np.max(y)))
        raise ValueError(f"weights must be 'relative', 'absolute' or an array, got {weights!r}")
    w = vector("weights", weights)
    if w.shape != y.shape or (w < 0).any():
        raise ValueError("weights must be non-negative, one per point")
    if not (w > 0).any():
        raise ValueError("weights must not all be 0: no point would count")
    return w


def table_span(x):
    lo, hi = float(x.min()), float(x.max())
    return max(lo, float(np.finfo(np.float32).tiny)), min(hi, F32_MAX)


class RelaxationTable(Table, MaxwellTerms):
    def __init__(self, t, E, w, equilibrium, threads=None):
        self.t = t
        super().__init__(equilibrium, E, w, t, threads)

    def columns(self, taus):
        cols = np.exp(-self.t[:, None] / taus[None, :])
        if self.fixed:
            cols = np.hstack([np.ones((self.t.size, 1)), cols])
        return cols * self.column_weight[:, None]

    def predict(self, model):
        return model.relaxation_modulus(self.t)

    def series(self):
        return [(self.t, self.data, self.w)]

    def extrapolation(self, model):
        return moduli_beyond(model.instantaneous_modulus, float(self.data.max()), "E(t)",
                             1.0 / self.t, self.data)


def moduli_beyond(instantaneous, highest, name, stiff_x=None, stiff_y=None):
    """A warning for an instantaneous modulus above the highest measured
    one by more than the data allow: EXTRAPOLATION, times the rise the
    data's own trend at their stiff end gives over the SPAN_MARGIN decade
    that terms may reach beyond them.  Data that stop on a glassy plateau
    allow 1.5 times; a binder's sweep whose E' still rises as f^0.5 at its
    highest frequency allows 1.5 x 10^0.25 = 2.7 times, since no series
    that follows it can stop sooner.  `stiff_x`, `stiff_y`: the data's
    abscissa (frequency, or 1/time) and modulus (or 1/J), whose trend over
    the stiffest decade is taken."""
    slope = stiff_slope(stiff_x, stiff_y) if stiff_x is not None else 0.0
    allowed = EXTRAPOLATION * 10.0 ** (SPAN_MARGIN * slope)
    out = []
    if instantaneous > allowed * highest:
        trend = (f" times the rise of the data's trend (slope {slope:.2g}) over the "
                 f"{SPAN_MARGIN:g} decade terms may reach beyond them" if slope > 0 else "")
        out.append(FitWarning("instantaneous_modulus",
                              f"{instantaneous:.4g}, {instantaneous / highest:.3g} times the "
                              f"highest measured {name} ({highest:.4g}); the bound: "
                              f"{allowed:.3g} times ({EXTRAPOLATION:g}{trend})"))
    return out


def stiff_slope(x, y):
    """The slope of log y on log x over the last decade of x (the data's
    stiff end), by least squares, at least 0; 0 with fewer than 3 points
    there."""
    lx, ly = np.log10(x), np.log10(y)
    top = lx >= lx.max() - 1.0
    if top.sum() < 3 or np.ptp(lx[top]) == 0:
        return 0.0
    return max(0.0, float(np.polyfit(lx[top], ly[top], 1)[0]))


# Both moduli's residuals count relative to |E*| at their frequency, and E''
# residuals are weighed by loss_weight (default 1) besides.  Measured E''
# breaks Kramers-Kronig at the ends of a sweep (an instrument floor), where
# E'' << E': relative to E'' itself that floor would pull the fit as hard as
# the transition does, while relative to |E*| it counts for what it is, a
# small error in the modulus.  So the default favours E', as finite-element
# fitters do (E' sets the stiffness a simulation sees), and still fits E''
# where it carries weight.
DEFAULT_LOSS_WEIGHT = 1.0


class DynamicTable(Table, MaxwellTerms):
    def __init__(self, omega, storage, loss, loss_weight, equilibrium, threads=None):
        self.omega = omega
        self.dips = None
        magnitude = np.hypot(storage, loss)
        super().__init__(equilibrium, np.concatenate([storage, loss]),
                         np.concatenate([1.0 / magnitude, loss_weight / magnitude]), 1.0 / omega,
                         threads)

    def columns(self, taus):
        cols = np.vstack(debye(self.omega[:, None] * taus[None, :]))
        if self.fixed:
            cols = np.hstack([np.concatenate([np.ones(self.omega.size),
                                              np.zeros(self.omega.size)])[:, None], cols])
        return cols * self.column_weight[:, None]

    def predict(self, model):
        return np.concatenate(model.dynamic_moduli(self.omega, angular=True))

    def series(self):
        n = self.omega.size
        return [(self.omega, self.data[:n], self.w[:n]), (self.omega, self.data[n:], self.w[n:])]

    shows_dips = True

    def dip(self, model):
        if self.dips is None:
            n = self.omega.size
            self.dips = Dips(FitData("dynamic", self.omega, (self.data[:n], self.data[n:]), True))
        return self.dips.depth(model)

    def extrapolation(self, model):
        storage = self.data[:self.omega.size]
        return moduli_beyond(model.instantaneous_modulus, float(storage.max()), "E'",
                             self.omega, storage)


class CreepTable(Table, KelvinTerms):
    def __init__(self, t, J, w, fluidity, threads=None):
        self.t = t
        super().__init__(fluidity, J, w, t, threads)

    def columns(self, taus):
        cols = [np.ones((self.t.size, 1))]
        if self.free:
            cols.append(self.t[:, None])
        cols.append(-np.expm1(-self.t[:, None] / taus[None, :]))
        return np.hstack(cols) * self.column_weight[:, None]

    def predict(self, model):
        return model.creep_compliance(self.t)

    def series(self):
        return [(self.t, self.data, self.w)]

    def extrapolation(self, model):
        # In moduli: 1 / J_g against 1 / J at the shortest time.
        return moduli_beyond(1.0 / model.glassy_compliance, 1.0 / float(self.data.min()),
                             "1/J(t)", 1.0 / self.t, 1.0 / self.data)
