"""How far a fitted series' E'' wanders from dynamic data between the
points: the measure (the series on a fine grid against the data's running
median), and the dips the fits avoid."""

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
    """
    ratio: float
    at: float
    low: float
    high: float

    def within(self, bound=RIPPLE_BOUND):
        """Whether every ratio lies within a factor `bound` either side of 1."""
        return self.low >= 1.0 / bound and self.high <= bound


def ripple(model, data, *, per_decade=RIPPLE_GRID, window=RIPPLE_WINDOW):
    """A dynamic fit's E'' between the data's points, against the data's
    running median.

    On a grid of `per_decade` points a decade across the data's span, the
    series' loss modulus E'' is divided by the median of the measured E''
    within `window` / 2 decades of each grid point.  A Prony series whose
    terms sit more than about a decade apart inside the data's span dips
    between them (two Debye peaks a ratio r apart leave about
    2 sqrt(r) / (1 + r) of a peak's E'' halfway between them); on the
    points alone such a fit can look sound.  Grid points with no data
    within half a window (a gap in the data) are left out.  Where E'' sits
    on an instrument's floor, no series follows it, and the ratio there
    falls below 1 without any ripple: the floor's range is for the caller
    to set aside.

    Parameters
    ----------
    model : GeneralizedMaxwell
        The series.
    data : FitData
        Dynamic data (kind 'dynamic'), such as a fit's `data`.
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
        For data other than dynamic moduli, or a grid or window that is
        not positive.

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
    if data.kind != "dynamic":
        raise ValueError(f"ripple is for dynamic data (E' and E''), got {data.kind!r}")
    if not (isinstance(per_decade, int) and not isinstance(per_decade, bool) and per_decade > 0):
        raise ValueError(f"per_decade must be a positive integer, got {per_decade!r}")
    if not (isinstance(window, (int, float)) and window > 0):
        raise ValueError(f"window must be a positive number of decades, got {window!r}")
    x, y = _log_points(data)
    if x.size == 0:
        return Ripple(1.0, math.nan, 1.0, 1.0)
    grid = _grid(x, per_decade)
    first = np.searchsorted(x, grid - window / 2, side="left")
    last = np.searchsorted(x, grid + window / 2, side="right")
    has = last > first
    grid, first, last = grid[has], first[has], last[has]
    median = np.array([np.median(y[a:b]) for a, b in zip(first, last)])
    series = data.fitted(model, at=10.0 ** grid)[-1]
    log_ratio = np.log10(np.maximum(series, 1e-300)) - median
    k = int(np.argmax(np.abs(log_ratio)))
    return Ripple(float(10.0 ** log_ratio[k]), float(10.0 ** grid[k]),
                  float(10.0 ** log_ratio.min()), float(10.0 ** log_ratio.max()))


def _log_points(data):
    """log10 of the abscissa and of E'', sorted, where both are positive."""
    measured = data.measured[-1]
    keep = (data.x > 0) & (measured > 0) & np.isfinite(measured)
    x, y = np.log10(data.x[keep]), np.log10(measured[keep])
    order = np.argsort(x, kind="stable")
    return x[order], y[order]


def _grid(x, per_decade):
    lo, hi = float(x[0]), float(x[-1])
    return np.linspace(lo, hi, max(2, int(math.ceil((hi - lo) * per_decade)) + 1))


# The deepest dip a fit may keep, as a factor: a series that dips to less
# than 1/1.6 of the data between its terms, where it meets them on both
# sides, is near the factor 2 a reader sees as a wiggle.
DIP_BOUND = 1.6

# The reference the dips are measured against: each point's median E''
# within this many decades either side (narrow, so that a true valley
# between two peaks a few decades apart is not filled in), drawn across
# gaps log-linearly; and how far, in decades, a dip's two sides reach
# (terms up to three decades apart leave a dip halfway, 1.5 from either).
DIP_HALF_WINDOW = 0.25
DIP_REACH = 1.5


class Dips:
    """The data's E'' on the ripple grid, once, for the depth of the dips
    of many trial series."""

    def __init__(self, data, per_decade=RIPPLE_GRID):
        x, y = _log_points(data)
        self.data, self.per_decade = data, per_decade
        if x.size < 3:
            self.grid = np.zeros(0)
            return
        first = np.searchsorted(x, x - DIP_HALF_WINDOW, side="left")
        last = np.searchsorted(x, x + DIP_HALF_WINDOW, side="right")
        smooth = np.array([np.median(y[a:b]) for a, b in zip(first, last)])
        self.grid = _grid(x, per_decade)
        self.reference = np.interp(self.grid, x, smooth)
        self.width = max(1, int(round(DIP_REACH * per_decade)))

    def depth(self, model):
        """The deepest dip of the series' E'' below the reference that it
        climbs out of on both sides within DIP_REACH decades, as a factor
        (1.0 for none).  A series below an instrument's floor at an end of
        the data, and staying there, makes no dip."""
        if self.grid.size < 3:
            return 1.0
        series = self.data.fitted(model, at=10.0 ** self.grid)[-1]
        r = np.log10(np.maximum(series, 1e-300)) - self.reference
        w = self.width
        padded = np.concatenate([np.full(w, -np.inf), r, np.full(w, -np.inf)])
        windows = np.lib.stride_tricks.sliding_window_view(padded, w)
        before = windows[:r.size].max(axis=1)  # points i - w .. i - 1
        after = windows[w + 1:w + 1 + r.size].max(axis=1)  # i + 1 .. i + w
        depth = np.minimum(before, after) - r
        return float(10.0 ** max(0.0, float(np.max(depth))))
