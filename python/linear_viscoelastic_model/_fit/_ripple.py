"""How far a fitted series wanders from tabulated data between the points:
the series on a fine grid against the data's running median."""

import math
from dataclasses import dataclass

import numpy as np

from ._results import FitData

# The grid the series is drawn on, points a decade, and the width of the
# running median of the data, in decades, that it is held against.
RIPPLE_GRID = 20
RIPPLE_WINDOW = 1.0

# The band the series may keep to, as a factor either side of the running
# median: beyond it the series draws what the data do not hold.
RIPPLE_BOUND = 2.0


@dataclass(frozen=True)
class Ripple:
    """The series against the data's running median between the points.

    Attributes
    ----------
    ratio : float
        The worst ratio series / running median, furthest from 1 in log
        (1.0 where no grid point has data within half a window).
    at : float
        Where, in the data's own abscissa (time, or frequency as given).
    low, high : float
        The smallest and the largest ratio on the grid.
    quantity : str
        What was compared: "E''" for dynamic data, "E(t)" or "J(t)".
    """
    ratio: float
    at: float
    low: float
    high: float
    quantity: str

    def within(self, bound=RIPPLE_BOUND):
        """Whether every ratio lies within a factor `bound` either side of 1."""
        return self.low >= 1.0 / bound and self.high <= bound


def ripple(model, data, *, per_decade=RIPPLE_GRID, window=RIPPLE_WINDOW):
    """The fitted series between the data's points, against the data's
    running median.

    On a grid of `per_decade` points a decade across the data's span, the
    series (its loss modulus E'' for dynamic data, else E(t) or J(t)) is
    divided by the median of the measured values within `window` / 2
    decades of each grid point.  A Prony series whose terms sit more than
    about a decade apart inside the data's span dips between them (two
    Debye peaks a ratio r apart leave about 2 sqrt(r) / (1 + r) of a
    peak's E'' halfway between them); on the points alone such a fit can
    look sound.  Grid points with no data within half a window (a gap in
    the data) are left out.

    Parameters
    ----------
    model : GeneralizedMaxwell or GeneralizedKelvin
        The series.
    data : FitData
        Tabulated data ('dynamic', 'relaxation' or 'creep'), such as a
        fit's `data`.
    per_decade : int, optional
        Grid points a decade.
    window : float, optional
        The running median's width, in decades.

    Returns
    -------
    Ripple
        The worst ratio and where it is; `Ripple.within(2)` says whether
        the series keeps within a factor 2 of the data everywhere.

    Raises
    ------
    TypeError
        When `data` is not a FitData.
    ValueError
        For a measured history (its data are no curve of one abscissa), or
        a grid or window that is not positive.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> from linear_viscoelastic_model._fit import FitData, ripple
    >>> f = np.logspace(-3, 3, 61)
    >>> smooth = lvm.GeneralizedMaxwell(np.ones(9), np.logspace(-4, 4, 9))
    >>> data = FitData("dynamic", f, smooth.dynamic_moduli(f))
    >>> ripple(smooth, data).within()
    True
    >>> sparse = lvm.GeneralizedMaxwell([3.0, 3.0, 3.0], [1e-4, 1.0, 1e4])
    >>> r = ripple(sparse, data)
    >>> r.within(), round(r.low, 2)
    (False, 0.09)
    """
    if not isinstance(data, FitData):
        raise TypeError(f"data must be a FitData, got {type(data).__name__}")
    if data.kind not in ("dynamic", "relaxation", "creep"):
        raise ValueError(f"ripple is for tabulated data (dynamic, relaxation or creep), "
                         f"got {data.kind!r}")
    if not (isinstance(per_decade, int) and per_decade > 0):
        raise ValueError(f"per_decade must be a positive integer, got {per_decade!r}")
    if not (isinstance(window, (int, float)) and window > 0):
        raise ValueError(f"window must be a positive number of decades, got {window!r}")
    quantity = {"dynamic": "E''", "relaxation": "E(t)", "creep": "J(t)"}[data.kind]
    log_ratio, grid = _log_ratio(model, data, per_decade, window)
    if log_ratio.size == 0:
        return Ripple(1.0, math.nan, 1.0, 1.0, quantity)
    k = int(np.argmax(np.abs(log_ratio)))
    return Ripple(float(10.0 ** log_ratio[k]), float(10.0 ** grid[k]),
                  float(10.0 ** log_ratio.min()), float(10.0 ** log_ratio.max()), quantity)


def _log_ratio(model, data, per_decade, window):
    """log10 of series / running median on the grid, and the grid (log10 x)."""
    measured = data.measured[-1]  # E'' of dynamic data, else the one curve
    keep = (data.x > 0) & (measured > 0) & np.isfinite(measured)
    x, y = np.log10(data.x[keep]), np.log10(measured[keep])
    if x.size == 0:
        return np.zeros(0), np.zeros(0)
    order = np.argsort(x, kind="stable")
    x, y = x[order], y[order]
    lo, hi = float(x[0]), float(x[-1])
    grid = np.linspace(lo, hi, max(2, int(math.ceil((hi - lo) * per_decade)) + 1))
    first = np.searchsorted(x, grid - window / 2, side="left")
    last = np.searchsorted(x, grid + window / 2, side="right")
    has = last > first
    grid, first, last = grid[has], first[has], last[has]
    median = np.array([np.median(y[a:b]) for a, b in zip(first, last)])
    series = data.fitted(model, at=10.0 ** grid)[-1]
    return np.log10(np.maximum(series, 1e-300)) - median, grid
