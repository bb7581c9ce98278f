"""The fitting engine and its front ends.

Every fit here is one problem: with the relaxation (or retardation) times
fixed, the data are linear in the moduli (or compliances), so
non-negative least squares on fixed candidate times gives a sparse set of
non-negative terms; backward elimination then finds the best subset of
each size, and the times of the sizes that matter are refined (variable
projection: each trial set of times gets its own non-negative least-squares
coefficients).  The front ends differ only in their columns and weights.
"""

import math
from dataclasses import dataclass, field, replace

import numpy as np

from ._common import debye, flow, optimize, workers
from ._library import load_library
from ._model import GeneralizedKelvin, GeneralizedMaxwell
from ._stress import stress as library_stress
from ._validation import F32_MAX, binary32, integer, real, thread_count, vector

__all__ = ["FitResult", "FitData", "FitWarning", "assess_fit", "EXTRAPOLATION", "SPAN_MARGIN", "MaxwellFit", "fit_generalized_maxwell", "fit_relaxation_modulus",
           "fit_dynamic_moduli", "fit_creep_compliance", "fit_creep_test", "fit_maxwell",
           "default_relaxation_times"]

_F32_TINY = float(np.finfo(np.float32).smallest_subnormal)


@dataclass(frozen=True)
class FitResult:
    """What a fit found.

    Attributes
    ----------
    model : GeneralizedMaxwell or GeneralizedKelvin
        The fitted series.
    misfit : float
        The misfit in the fit's own weighting, the one `tolerance` is
        stated in: ||W (fit - data)|| / ||W data||, with W = 1 for a measured
        history (relative RMS) and W = 1 / data for tabulated moduli or
        compliances (RMS relative error).
    worst_relative_error : float
        max |fit - data| / |data| over the points of tabulated data; for a
        measured history, max |fit - data| / max |data|.
    n_terms : int
        The model's number of exponential terms.
    tolerance : float
        The misfit the fit was asked to reach (with ``tolerance='auto'``,
        the one estimated from the data's noise).
    reached : bool
        misfit <= tolerance.
    message : str
        What happened, in a sentence.
    warnings : tuple of FitWarning
        What a user should know before using the model: an instantaneous
        modulus beyond the measured range, terms outside the data's span.
    path : tuple of (int, float)
        The misfit against the number of terms along the elimination
        (before the times are refined), fewest first: where more terms
        stop paying.
    data : FitData or None
        The data fitted, for plots and reports.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-2, 2, 21)
    >>> fit = lvm.fit_relaxation_modulus(t, 1.0 + 2.0 * np.exp(-t))
    >>> fit.n_terms, fit.misfit < 0.0025, fit.worst_relative_error < 0.01
    (1, True, True)
    >>> fit.reached, fit.warnings
    (True, ())
    """
    model: object
    misfit: float
    worst_relative_error: float
    n_terms: int
    tolerance: float = math.nan
    reached: bool = True
    message: str = ""
    warnings: tuple = ()
    path: tuple = ()
    data: object = field(default=None, compare=False, repr=False)

    def plot(self, ax=None, *, units=None):
        """The data and the fit over the whole span, with each point's
        relative residual below; needs matplotlib.

        Parameters
        ----------
        ax : pair of matplotlib Axes, optional
            (data axes, residual axes); default a new figure.
        units : dict, optional
            Units for the labels: 'time', 'frequency', 'modulus' (or
            'compliance', 'stress', 'strain'), as the data came.

        Returns
        -------
        (Figure, (Axes, Axes))

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> t = np.logspace(-2, 2, 21)
        >>> fit = lvm.fit_relaxation_modulus(t, 1.0 + 2.0 * np.exp(-t))
        >>> fig, (top, bottom) = fit.plot(units={"time": "s", "modulus": "MPa"})
        >>> top.get_ylabel()
        'E(t) (MPa)'
        """
        from ._plot import plot_fit
        return plot_fit(self, ax, units=units)

    @property
    def ok(self):
        """Whether the fit reached its tolerance with no warning."""
        return self.reached and not self.warnings



@dataclass(frozen=True, eq=False)
class FitData:
    """The data a fit was made to.

    Attributes
    ----------
    kind : str
        'relaxation' (x the times, values (E(t),)), 'dynamic' (x the
        frequencies as given, values (E', E'')), 'creep' (x the times,
        values (J(t),)), 'stress' (a history: x the times, values (strain,
        stress)) or 'strain' (a creep test: x the times, values (stress,
        strain)).
    x : ndarray
    values : tuple of ndarray
    angular : bool
        Whether a dynamic fit's frequencies are rad/s (else Hz).
    """
    kind: str
    x: np.ndarray
    values: tuple
    angular: bool = False

    @property
    def measured(self):
        """The measured responses: the moduli or compliance, or for a
        history the last column."""
        return self.values[-1:] if self.kind in ("stress", "strain") else self.values

    def fitted(self, model, at=None):
        """The model's values at the data's points, as `measured` holds them;
        for tabulated data, at the points `at` instead, if given."""
        x = self.x if at is None else np.asarray(at, dtype=np.float64)
        if self.kind == "relaxation":
            return (model.relaxation_modulus(x),)
        if self.kind == "dynamic":
            return tuple(model.dynamic_moduli(x, angular=self.angular))
        if self.kind == "creep":
            return (model.creep_compliance(x),)
        if self.kind == "stress":
            return (model.stress(self.values[0], x),)
        return (model.strain(self.values[0], x),)


def assess_fit(model, data):
    """A model against data it was not necessarily fitted to: a FitResult
    whose misfit is the RMS relative error over every measured value (for a
    history, relative to the largest), with no tolerance and no gate.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-1, 1, 5)
    >>> m = lvm.GeneralizedMaxwell([1.0], [1.0], 1.0)
    >>> r = lvm.assess_fit(m, lvm.FitData("relaxation", t, (m.relaxation_modulus(t) * 1.01,)))
    >>> round(r.misfit, 6), r.reached
    (0.009901, True)
    """
    if not isinstance(data, FitData):
        raise TypeError("data must be a FitData")
    errors = []
    for y, f in zip(data.measured, data.fitted(model)):
        scale = np.full(y.shape, float(np.max(np.abs(y)))) if data.kind in ("stress", "strain") \
            else np.abs(y)
        errors.append((f - y) / scale)
    e = np.concatenate(errors)
    misfit = float(np.sqrt(np.mean(e * e)))
    return FitResult(model, misfit, float(np.max(np.abs(e))), model.n_terms,
                     message="assessed on data given, not fitted", data=data)


@dataclass(frozen=True)
class FitWarning:
    """A named reason to doubt a fit.

    Attributes
    ----------
    name : str
        'instantaneous_modulus', 'term_outside_data'
        and, from master curves and cards, 'shift_constants',
        'undetermined_shifts', 'no_long_term_modulus'.
    text : str
        The reason, with its figures.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> str(lvm.FitWarning("term_outside_data", "a time of 1e-16 s"))
    'term_outside_data: a time of 1e-16 s'
    """
    name: str
    text: str

    def __str__(self):
        return f"{self.name}: {self.text}"


# The factor by which a fit's instantaneous modulus may exceed the highest
# measured one before it is flagged: beyond it, the card's modulus is an
# extrapolation the data do not support.  (The equilibrium modulus is not
# gated: data that stop short of the rubbery plateau leave it far below
# the lowest measured modulus, rightly.)
EXTRAPOLATION = 1.5
# The tolerance 'auto' sets for data without noise: the library takes
# binary32 times, whose rounding (6e-8 relative) alone leaves an exact
# series' misfit near 1e-8; below that, a near copy of a term would buy
# the last digits.
AUTO_FLOOR = 1e-7
# How far above the noise 'auto' may settle for the best fit the series
# reaches (beyond, the fit is reported as missing the noise).  The noise
# estimate sees scatter from point to point, not what is systematic
# (isotherms shifted a few thousandths of a decade apart, a floor): a fit
# can stop there at a few times it.
AUTO_PLATEAU = 4.0
# How far beyond the data's span, in decades, candidate times reach by
# default, and a term may sit without a warning.
SPAN_MARGIN = 0.5


@dataclass(frozen=True)
class MaxwellFit:
    """What `fit_maxwell` found: one Maxwell element.

    Attributes
    ----------
    viscosity, modulus : float
        The binary32 constants (as Python floats) the library takes.
    relaxation_time : float
        viscosity / modulus as the library forms it (a binary32 quotient).
    misfit : float
        Relative RMS misfit of the stress.

    Unpacks as ``viscosity, modulus = fit_maxwell(...)``.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 4.0, 81)
    >>> viscosity, modulus = lvm.fit_maxwell(0.01 * (t > 0), t, lvm.stress(0.01 * (t > 0), t, 1.0, 3.0))
    >>> viscosity, modulus
    (1.0, 3.0)
    """
    viscosity: float
    modulus: float
    relaxation_time: float
    misfit: float

    def __iter__(self):
        return iter((self.viscosity, self.modulus))


def _norm(a):
    """||a||, safe against underflow and overflow of the squares."""
    scale = float(np.max(np.abs(a))) if a.size else 0.0
    return 0.0 if scale == 0 else scale * float(np.linalg.norm(a / scale))


# Rows of the design matrix reduced at a time: the QR of [R; next block]
# has the same R as the QR of every row at once, so memory beyond the data
# stays O(columns^2 + columns * block).
_BLOCK = 1 << 14
# Up to this width (columns and target) the Gram matrix reduces a problem:
# BLAS-3 on each block, a quarter of a QR's time and less, and as good as
# the QR while the scaled columns stay well apart.
_GRAM_WIDTH = 20


def _qr_r(blocks, width):
    r = np.zeros((0, width))
    for block in blocks:
        r = np.linalg.qr(np.vstack([r, block]), mode="r")
    if r.shape[0] < width:  # fewer rows than columns: pad, R stays exact
        r = np.vstack([r, np.zeros((width - r.shape[0], width))])
    signs = np.where(np.diag(r) < 0, -1.0, 1.0)
    return r * signs[:, None]


def _gram_r(blocks, width):
    """R from the Cholesky factor of the blocks' Gram matrix, or None when
    its digits do not suffice: the scaled columns nearly dependent (the
    target may be close to them; that is a good fit, not a fault)."""
    G = np.zeros((width, width))
    for block in blocks:
        G += block.T @ block
    norms = np.sqrt(np.diag(G))
    if not (norms > 0).all() or not np.isfinite(norms).all():
        return None
    try:
        L = np.linalg.cholesky(G / np.outer(norms, norms))
    except np.linalg.LinAlgError:
        return None
    # A diagonal of d loses digits in proportion to 1/d^2: 1e-4 keeps 8.
    if np.min(np.diag(L)[:-1]) < 1e-4:
        return None
    return L.T * norms[None, :]


def _reduce(make_blocks, width):
    """R of the QR of the rows that `make_blocks()` yields, each (rows,
    width), with the signs of its rows made those of its diagonal (so that R
    is a continuous function of the data, which finite differences need)."""
    r = _gram_r(make_blocks(), width) if width <= _GRAM_WIDTH else None
    return _qr_r(make_blocks(), width) if r is None else r


class _Problem:
    """A fit's columns and target.  Subclasses give `columns(taus)`, the
    weighted design matrix (rows, fixed + len(taus)), `target`, the
    weighted data, `fixed`, the number of columns that need no time,
    `build(taus, x)`, the model, and `assess(model)`, (misfit, worst).
    Problems with many rows give `blocks(taus)` instead of `columns`,
    yielding [design | target] a block of rows at a time."""

    fixed = 1
    progress = None  # a callable taking a short text, set by _run
    stage = ""

    def note(self, text):
        """A new stage of the work, for the progress line."""
        self.stage = text
        if self.progress is not None:
            self.progress(text)

    def rows(self, done, total):
        """How far a pass over a history's rows has come."""
        if self.progress is not None:
            self.progress(f"{self.stage}: rows {done} of {total}")

    def blocks(self, taus):
        yield np.column_stack([self.columns(taus), self.target])

    def reduced(self, taus):
        """(R, Q^T target, rho): the least-squares problem over `taus`
        reduced to its square part and the residual no column reaches."""
        width = self.fixed + taus.size
        r = _reduce(lambda: self.blocks(taus), width + 1)
        return r[:width, :width], r[:width, width], abs(r[width, width])

    def solve(self, taus):
        """Non-negative coefficients for fixed times, by least squares on
        the reduced problem (a few numbers)."""
        r, qt_y, _ = self.reduced(taus)
        return _nnls(r, qt_y)


def _nnls(r, y):
    """min ||r x - y|| over x >= 0, on r's columns scaled to norm 1."""
    scale = np.linalg.norm(r, axis=0)
    scale[scale == 0] = 1.0
    x, _ = optimize("nnls")(r / scale, y, maxiter=50 * r.shape[1])
    return x / scale


class _Reduced:
    """The problem on one set of candidate times, reduced once, so
    that every subset of its columns is a small least-squares problem."""

    def __init__(self, problem, taus):
        self.r, self.qt_y, self.rho = problem.reduced(taus)
        self.scale = np.linalg.norm(self.r, axis=0)
        self.scale[self.scale == 0] = 1.0
        self.r = self.r / self.scale
        self.nnls = optimize("nnls")

    def solve(self, columns):
        x = np.zeros(self.r.shape[1])
        if len(columns):
            x[columns], _ = self.nnls(self.r[:, columns], self.qt_y, maxiter=50 * self.r.shape[1])
        return x / self.scale

    def misfit(self, x):
        return float(np.sum((self.r @ (x * self.scale) - self.qt_y) ** 2))


def _eliminate(reduced, fixed, count, note=lambda text: None):
    """The best coefficients for each number of timed terms, from as many as
    non-negative least squares keeps down to 1 (or 0): each step drops the
    term whose loss the rest make up best."""
    x = reduced.solve(np.arange(count))
    keep = list(range(fixed))
    support = [i for i in range(fixed, count) if x[i] > 0]
    best = {len(support): x}
    while len(support) > 1:
        trials = []
        for drop in support:
            trial = reduced.solve(np.array(keep + [i for i in support if i != drop]))
            trials.append((reduced.misfit(trial), drop, trial))
        _, drop, x = min(trials, key=lambda trial: trial[0])
        support = [i for i in support if i != drop and x[i] > 0]
        best.setdefault(len(support), x)
        note(f"eliminating: {len(support)} terms left")
    return best


# The forward difference, in log tau, that gives the refinement its
# derivative columns.  Taken in the reduced coordinates, where it is exact
# arithmetic on R's columns; 1 % keeps a column and its neighbour far enough
# apart for the Gram matrix's digits.
_LOG_STEP = 0.01


class _Trial:
    """One set of times in the refinement: its NNLS coefficients, squared
    misfit, and, in the coordinates of the reduced problem, the residual
    and the derivative of each column in log tau."""

    def __init__(self, problem, log_tau, log_step=_LOG_STEP):
        fixed, k = problem.fixed, log_tau.size
        self.log_tau = log_tau
        self.taus = _times(np.exp(log_tau))
        ahead = _times(self.taus * math.exp(log_step))
        top = ahead == self.taus  # binary32's largest: step down instead
        ahead[top] = _times(self.taus[top] * math.exp(-log_step))
        r, qt_y, rho = problem.reduced(np.concatenate([self.taus, ahead]))
        self.a = r[:, :fixed + k]
        # Among the smallest subnormals 1 % rounds to no change: such a
        # time gets no derivative, and stays where it is.
        h = np.log(ahead / self.taus)
        self.d = np.divide(r[:, fixed + k:] - r[:, fixed:fixed + k], h,
                           out=np.zeros((r.shape[0], k)), where=h != 0)
        self.x = _nnls(self.a, qt_y)
        self.residual = self.a @ self.x - qt_y
        self.misfit = float(self.residual @ self.residual) + rho * rho

    def step(self, fixed, damping):
        """The Levenberg-Marquardt step in log tau of the terms that have a
        modulus (Kaufman's variable-projection Jacobian: each moved
        column's change, less what the columns in use take up), or None."""
        active = np.flatnonzero(self.x[fixed:] > 0)
        if not active.size:
            return None
        used = np.concatenate([np.arange(fixed), fixed + active])
        q, _ = np.linalg.qr(self.a[:, used])
        moved = self.d[:, active] * self.x[fixed + active]
        J = moved - q @ (q.T @ moved)
        H = J.T @ J
        diag = np.maximum(np.diag(H), 1e-300)
        try:
            delta = np.linalg.solve(H + damping * np.diag(diag), -(J.T @ self.residual))
        except np.linalg.LinAlgError:
            return None
        if not np.isfinite(delta).all():
            return None
        out = np.zeros(self.log_tau.size)
        out[active] = delta
        return out


def _refine(problem, taus, precision=1e-5, most=None, log_step=_LOG_STEP):
    """The times moved to fit better, each set of trial times with its own
    non-negative coefficients, within a decade beyond the span they started
    in; `taus` unchanged when no step helps.  It stops when a step gains
    less than `precision` of the misfit or moves no time by more than
    `precision` of itself, or after `most` trials (default 10 + 4 per
    term); `log_step` is the difference step of the derivatives, in log tau.

    Levenberg-Marquardt on log tau in the reduced problem of the columns
    and their derivatives: each trial is one pass over the rows, a block at
    a time, so no step holds the whole design matrix or residual."""
    start = np.log(taus)
    lo = max(start.min() - math.log(10.0), math.log(problem.shortest))
    hi = min(start.max() + math.log(10.0), math.log(problem.longest))
    if not lo < hi:
        return taus
    problem.note(f"refining {taus.size} terms")
    here = _Trial(problem, np.clip(start, lo, hi), log_step)
    damping, trials = 1e-3, 1
    scale = _norm(problem.target)
    # Loose by default: a misfit known to 1e-5 of itself decides between
    # term counts as well, at a fraction of the trials.
    while trials < (most or 10 + 4 * taus.size):
        delta = here.step(problem.fixed, damping)
        if delta is None:
            break
        problem.note(f"refining {taus.size} terms: trial {trials}, misfit "
                     f"{math.sqrt(here.misfit) / scale:.4g}")
        there = _Trial(problem, np.clip(here.log_tau + delta, lo, hi), log_step)
        trials += 1
        if not there.misfit < here.misfit:
            damping *= 4.0
            if damping > 1e8:
                break
            continue
        done = (here.misfit - there.misfit <= precision * here.misfit or
                np.max(np.abs(there.log_tau - here.log_tau)) <= precision)
        here, damping = there, max(damping / 4.0, 1e-9)
        if done:
            break
    return here.taus


def _times(taus):
    """Times as the library takes them: binary32 values, in float64."""
    return np.clip(taus, _F32_TINY, F32_MAX).astype(np.float32).astype(np.float64)


def _run(problem, taus, max_terms, tolerance, most, progress=None):
    """The fewest terms, at most max_terms, whose misfit is within tolerance
    ('auto': the misfit the data's own noise leaves, at most `most`); when
    none is, the best fit found with at most max_terms terms.  With the
    gates' verdict."""
    if progress is not None and not callable(progress):
        raise TypeError("progress must be a function of one text, or None")
    problem.progress = progress
    taus = np.unique(taus)
    problem.note(f"reducing the data over {taus.size} candidate times")
    reduced = _Reduced(problem, taus)
    best = _eliminate(reduced, problem.fixed, problem.fixed + taus.size, problem.note)
    scale = _norm(problem.target)
    path = tuple((k, math.sqrt(reduced.misfit(best[k]) + reduced.rho ** 2) / scale)
                 for k in sorted(best))
    if tolerance != "auto":
        fit = _again(problem, taus, _search(problem, taus, best, max_terms, tolerance),
                     max_terms, tolerance)
        return _verdict(problem, fit, tolerance, max_terms, path)
    # A fit that follows the signal leaves the noise; 10 % above it allows
    # for the noise estimate's own scatter, and noise-free data (the
    # estimate 0) are fitted to binary64's digits.
    tolerance = min(max(1.1 * problem.noise_misfit(), AUTO_FLOOR), most)
    fit = _again(problem, taus, _search(problem, taus, best, max_terms, tolerance), max_terms,
                 tolerance)
    if fit.misfit > tolerance and fit.misfit <= AUTO_PLATEAU * tolerance:
        # Nothing reaches the noise (or `most`): the data hold what no
        # series follows (an instrument's floor, a sweep's last point,
        # isotherms that do not quite meet).  Where the best fit stays
        # within a factor of AUTO_PLATEAU of it, the fewest terms within 5 %
        # of the best fit's misfit are where more terms stop paying.
        tolerance = 1.05 * fit.misfit
        fewer = _again(problem, taus, _search(problem, taus, best, max_terms, tolerance),
                       max_terms, tolerance)
        if fewer.misfit <= tolerance:  # else the fit before, from wider candidates, which does
            fit = fewer
    return _verdict(problem, fit, tolerance, max_terms, path)


def _again(problem, taus, fit, max_terms, tolerance):
    """A fit short of its tolerance, with room for more terms, tried once
    more from the candidates with its own refined times among them: the
    grid can miss small terms beside a large one that no pair of grid
    times follows (non-negative least squares then spends its terms on
    that one), which the refined time, followed exactly, uncovers."""
    own = _times_of(fit.model)
    if fit.misfit <= tolerance or fit.n_terms >= max_terms or not own.size or \
            problem.size > _SEARCH_ROWS:
        return fit
    wider = np.unique(np.concatenate([taus, own]))
    problem.note(f"trying again over {wider.size} candidate times")
    reduced = _Reduced(problem, wider)
    best = _eliminate(reduced, problem.fixed, problem.fixed + wider.size, problem.note)
    second = _search(problem, wider, best, max_terms, tolerance)
    better = second.misfit <= tolerance or second.misfit < fit.misfit
    return second if better else fit


def _verdict(problem, fit, tolerance, max_terms, path):
    """The fit with its tolerance, whether it reached it, and its warnings."""
    warnings = list(problem.extrapolation(fit.model))
    lo, hi = problem.span
    margin = 10.0 ** SPAN_MARGIN
    times = _times_of(fit.model)
    outside = times[(times < lo / margin * (1 - 1e-6)) | (times > hi * margin * (1 + 1e-6))]
    if outside.size:
        warnings.append(FitWarning(
            "term_outside_data", f"{outside.size} term(s) at {_figures(outside)}, outside the "
            f"data's span {lo:.4g} to {hi:.4g} widened by {SPAN_MARGIN:g} decade"))
    reached = fit.misfit <= tolerance
    if reached:
        message = f"reached the tolerance {tolerance:.4g} with {fit.n_terms} terms"
    else:
        message = (f"the misfit {fit.misfit:.4g} misses the tolerance {tolerance:.4g} "
                   f"(the best fit found with at most {max_terms} terms)")
    return FitResult(fit.model, fit.misfit, fit.worst_relative_error, fit.n_terms, tolerance,
                     reached, message, tuple(warnings), path)


def _figures(values):
    return ", ".join(f"{v:.3g}" for v in values[:4]) + (", ..." if values.size > 4 else "")


# Up to twice this many terms, a fit is also tried with each of its terms
# dropped and the rest refined: a refinement from the elimination's subset
# can stall in a local minimum, or keep a redundant term beside the one it
# splits, where one fewer fits as well.  Up to this many (LS-DYNA's card
# takes 6), the times are refined to the last digits.
_FEW = 6
# Those extra searches, each a few refinements more, only on data of at most
# this many rows (every table, and histories of a few thousand samples): on
# a long history each refinement is many passes over it, and they would
# cost several times the fit itself.
_SEARCH_ROWS = 50_000


def _search(problem, taus, best, max_terms, tolerance):
    """The elimination's fits, refined where it pays, searched for the
    fewest terms within tolerance."""
    def result(candidate_taus, x):
        model = problem.build(candidate_taus, x)
        misfit, worst = problem.assess(model)
        return FitResult(model, misfit, worst, model.n_terms)

    def timed(x):
        return taus[x[problem.fixed:] > 0] if x.size > problem.fixed else taus[:0]

    def refined(fit, x):
        own = timed(x)
        if not own.size:
            return fit
        moved = _refine(problem, own)
        coefficients = problem.solve(moved)
        better = result(moved, coefficients)
        problem.note(f"refined {own.size} terms: misfit {min(better.misfit, fit.misfit):.4g} "
                     f"(tolerance {tolerance:.4g})")
        return better if better.misfit < fit.misfit else fit

    counts = sorted(k for k in best if k <= max_terms) or [min(best)]
    plain = {k: result(taus, best[k]) for k in counts}
    reached = [k for k in counts if plain[k].misfit <= tolerance]
    def fewest_below(k0, fallback):
        # Refining costs far more than assessing a subset, so it is tried
        # only on the three counts below k0, from the fewest up: the first
        # that reaches the tolerance is the answer.  (Refining moves times by
        # more than the grid's spacing, so a count or two fewer often
        # suffices; a redundant term can make a refinement stall, so one
        # failure does not stop the search.)
        for k in [k for k in counts if k0 - 3 <= k < k0]:
            fit = refined(plain[k], best[k])
            if fit.misfit <= tolerance:
                return fit
        return fallback

    if reached:
        return _fewest(problem, fewest_below(reached[0], plain[reached[0]]), tolerance, result)
    # No count reaches it as it stands.  Where the data hold more than any
    # series of max_terms follows (noise, or a floor the model cannot make),
    # the fewest terms whose fit is within 2 % of the best one's is where
    # more terms stop paying; that count and the largest are refined (two
    # refinements, not one per count).  If one of them then reaches the
    # tolerance, fewer terms are tried as above.  The best fit tried is
    # returned, never merely the last.
    floor = min(fit.misfit for fit in plain.values())
    plateau = min(k for k in counts if plain[k].misfit <= 1.02 * floor)
    tried = {k: refined(plain[k], best[k]) for k in sorted({plateau, counts[-1]})}
    good = [k for k, fit in tried.items() if fit.misfit <= tolerance]
    if good:
        return _fewest(problem, fewest_below(good[0], tried[good[0]]), tolerance, result)
    found = min(list(tried.values()) + list(plain.values()), key=lambda fit: (fit.misfit, fit.n_terms))
    return _fewest(problem, found, tolerance, result)


def _times_of(model):
    return model.relaxation_times if isinstance(model, GeneralizedMaxwell) \
        else model.retardation_times


def _drop_one(problem, fit, result):
    """The best fit with each of fit's terms dropped in turn and the rest
    refined; None for a fit of one term or none."""
    times = _times_of(fit.model)
    if times.size < 2:
        return None
    trials = []
    for i in range(times.size):
        moved = _refine(problem, np.delete(times, i))
        trials.append(result(moved, problem.solve(moved)))
    return min(trials, key=lambda trial: (trial.misfit, trial.n_terms))


def _fewest(problem, fit, tolerance, result):
    """The fit with as few terms as dropping them one at a time (and
    refining the rest) keeps within tolerance, or, short of it, at the
    fit's own misfit to 3 digits (a term that buys nothing), its times then
    refined to the last digits."""
    if problem.size > _SEARCH_ROWS:
        return fit
    while 2 <= fit.n_terms <= 2 * _FEW:
        fewer = _drop_one(problem, fit, result)
        if fewer is None or not fewer.misfit <= max(tolerance, 1.001 * fit.misfit):
            break
        fit = fewer
    if 1 <= fit.n_terms <= _FEW:
        # Few terms go into a card as they are: their times to the data's
        # last digits, not to the loose stop that compares counts.
        times = _times_of(fit.model)
        # A finer difference step: near an exact fit, the 1 % one's
        # error in the derivative stops the steps short.
        moved = _refine(problem, times, precision=1e-12, most=40 + 8 * times.size,
                        log_step=1e-4)
        polished = result(moved, problem.solve(moved))
        if polished.misfit < fit.misfit and polished.n_terms == fit.n_terms:
            fit = polished
    return fit


def default_relaxation_times(time, per_decade=3):
    """Log-spaced candidate times over the span of `time`.

    Parameters
    ----------
    time : array_like
        Sample times (a history) or the abscissae of tabulated data.
    per_decade : int, optional
        Candidates per decade.

    Returns
    -------
    ndarray
        From the shortest positive interval (or the smallest positive time)
        to the longest span, as binary32 values in float64.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> lvm.default_relaxation_times([0.0, 1.0, 10.0], per_decade=1).tolist()
    [1.0, 10.0]
    """
    t = vector("time", time)
    dt = np.diff(np.sort(t))
    positive = dt[dt > 0]
    if not positive.size:
        raise ValueError("time never advances: at least one positive interval is needed")
    shortest, span = float(positive.min()), float(t.max() - t.min())
    if shortest < float(np.finfo(np.float32).tiny):
        raise ValueError(f"the shortest interval, {shortest!r}, is below binary32's normal "
                         "range, where the library's relaxation times live: rescale time")
    span = min(max(span, shortest), F32_MAX)
    count = max(2, int(math.ceil(math.log10(span / shortest) * per_decade)) + 1)
    return _times(np.geomspace(shortest, span, count))


def _candidates(given, default, name="relaxation_times"):
    if given is None:
        return default()
    taus = vector(name, given)
    if taus.size == 0 or (taus <= 0).any():
        raise ValueError(f"{name} must be one or more positive numbers")
    return binary32(name, taus).astype(np.float64)


def _options(max_terms, tolerance):
    # 'auto': estimated from the data's noise; any other string is refused
    # as the wrong type, by real().
    if isinstance(tolerance, str) and tolerance == "auto":
        return integer("max_terms", max_terms, minimum=1), tolerance
    return (integer("max_terms", max_terms, minimum=1),
            real("tolerance", tolerance, minimum=0.0))


# --- measured histories -----------------------------------------------------

def _history(first, second, third, names):
    arrays = []
    for name, values in zip(names, (first, second, third)):
        # No copy of a history that is float64 already: a fit reads it only.
        a = vector(name, values, finite=False, copy=False)
        arrays.append(a)
    if not arrays[0].size == arrays[1].size == arrays[2].size:
        raise ValueError(f"{', '.join(names[:2])} and {names[2]} must have the same length, "
                         f"got {arrays[0].size}, {arrays[1].size} and {arrays[2].size}")
    if arrays[0].size < 3:
        raise ValueError(f"at least 3 samples are needed, got {arrays[0].size}")
    for name, a in zip(names, arrays):
        bad = ~np.isfinite(a)
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name} holds {a[k]!r} at sample {k}: the data must be finite")
    return arrays


def _check_history(eps, t, sigma, drive="strain", response="stress"):
    if not sigma.any():
        raise ValueError(f"{response} is zero at every sample: there is nothing to fit")
    if (eps == eps[0]).all():
        raise ValueError(f"{drive} never changes: such a history says nothing about the material")
    if not (np.diff(t) > 0).any():
        raise ValueError("time never advances: the history needs at least one positive interval")


class _MaxwellTerms(_Problem):
    """Relaxation form: E_inf needs no time (when fitted); the coefficients
    are in units of `unit`."""

    unit = 1.0

    def build(self, taus, x):
        branch = x[self.fixed:] * self.unit
        keep = np.flatnonzero(branch > 0)
        keep = keep[np.argsort(taus[keep], kind="stable")]  # refined times may cross
        return GeneralizedMaxwell(branch[keep], taus[keep],
                                  float(x[0] * self.unit) if self.fixed else 0.0)


class _Table:
    """Tabulated data (moduli or compliances) and their weights: the target,
    and the misfit in that weighting with the worst relative error."""

    def set_data(self, data, w, times):
        self.data, self.w = data, w
        self.target = w * data
        self.norm = _norm(self.target)
        self.size = data.size
        # The coefficients in units of a power of two near the data's size,
        # and the columns weighted to match: moduli of 1e-160 or 1e160
        # (whose columns' squares would under- or overflow) fit as moduli
        # of 1 do, bit for bit but for the power of two.
        self.unit = 2.0 ** round(math.log2(float(np.max(np.abs(data)))))
        self.column_weight = w * self.unit
        lo, hi = _table_span(times)
        self.span = lo, hi
        margin = 10.0 ** SPAN_MARGIN
        self.shortest, self.longest = lo / margin, min(hi * margin, F32_MAX)

    def noise_misfit(self):
        """The misfit that the data's own scatter leaves: each series'
        relative noise (the scatter of log data about the line through its
        neighbours), in the fit's weighting."""
        total = 0.0
        for x, y, w in self.series():
            sigma = _relative_noise(np.log(x), np.log(y))
            total += float(np.sum((w * y * sigma) ** 2))
        return math.sqrt(total) / self.norm

    def assess(self, model):
        fit = self.predict(model)
        return (_norm(self.w * (fit - self.data)) / self.norm,
                float(np.max(np.abs(fit - self.data) / self.data)))


def _unit_response_blocks(drive, t, taus, threads, rows=lambda done, total: None):
    """(rows, u) for each block of a history's rows in turn: u[i] the
    library's unit responses to `drive` for taus[i] over those rows (the
    core runs the library's recurrence, carrying each state across blocks,
    so that no whole response is ever held)."""
    core = load_library()
    tau32 = np.ascontiguousarray(taus, dtype=np.float32)
    state = np.zeros(tau32.size)
    n_workers = workers(threads)
    # The core works on several blocks per call: each call starts its
    # threads anew.
    chunk = 8 * _BLOCK
    for first in range(0, t.size, chunk):
        u = np.empty((tau32.size, min(chunk, t.size - first)))
        core.advance_unit_responses(drive, t, tau32, state, first, u, n_workers)
        rows(first + u.shape[1], t.size)
        for j in range(0, u.shape[1], _BLOCK):
            yield slice(first + j, first + min(j + _BLOCK, u.shape[1])), u[:, j:j + _BLOCK]


def _neighbour_residuals(x, y):
    """Each point's distance from the cubic through its two neighbours on
    either side, divided by the standard deviation that distance has for
    unit noise.  A cubic follows a smooth curve's bend, which a line
    through the nearest neighbours would take for noise where a curve is
    sampled a few points a decade; with fewer than 5 points, the line."""
    order = np.argsort(x, kind="stable")
    x, y = x[order], y[order]
    if x.size < 5:
        h1, h2 = x[1:-1] - x[:-2], x[2:] - x[1:-1]
        ok = (h1 > 0) & (h2 > 0)
        a = np.where(ok, h2 / np.where(ok, h1 + h2, 1.0), 0.5)  # the left neighbour's weight
        r = y[1:-1] - (a * y[:-2] + (1 - a) * y[2:])
        return (r / np.sqrt(1 + a * a + (1 - a) ** 2))[ok]
    centre = x[2:-2]
    near = [x[:-4], x[1:-3], x[3:-1], x[4:]]
    values = [y[:-4], y[1:-3], y[3:-1], y[4:]]
    # Sorted, the five abscissae are distinct unless two are equal
    # neighbours: such points are left out.
    ok = np.diff(x)[:-3] > 0
    for k in range(1, 4):
        ok &= np.diff(x)[k:x.size - 4 + k] > 0
    fit = np.zeros(centre.size)
    spread = np.ones(centre.size)
    with np.errstate(divide="ignore", invalid="ignore"):
        for k in range(4):  # Lagrange weights of the cubic through the four
            w = np.ones(centre.size)
            for m in range(4):
                if m != k:
                    w *= (centre - near[m]) / (near[k] - near[m])
            fit += w * values[k]
            spread += w * w
        r = (y[2:-2] - fit) / np.sqrt(spread)
    return r[ok]


def _median_sigma(r):
    """The standard deviation of r's noise from its median absolute value
    (1.4826 times it, for normal noise): a sweep's last point, an
    isotherm's edge or an E'' floor moves a median little.  For relative
    noise (in log), which is alike at every point."""
    if r.size < 3:
        return 0.0
    return 1.4826 * float(np.median(np.abs(r)))


def _trimmed_rms(r):
    """The RMS of r with its largest 1 % set aside (a loading kink),
    corrected to a normal sample's.  For a history's absolute noise, which
    grows with the response: a median would see the small samples' only."""
    if r.size < 3:
        return 0.0
    a = np.sort(np.abs(r))[:max(2, int(0.99 * r.size))]
    return math.sqrt(float(a @ a) / a.size) / 0.9611  # RMS of the lower 99 % of |N(0,1)|


def _relative_noise(log_x, log_y):
    return _median_sigma(_neighbour_residuals(log_x, log_y))


class _Measured:
    """A measured history: the drive and the response, the target scaled
    to max |response| = 1 (so that no square under- or overflows), and the
    misfit of a model's `predict` with its worst error relative to
    max |response|."""

    def set_history(self, drive, t, response, threads):
        self.drive, self.t, self.response, self.threads = drive, t, response, threads
        self.scale = float(np.max(np.abs(response)))
        self.target = response / self.scale
        self.norm = _norm(response)
        self.size = t.size
        dt = np.diff(t)
        shortest, span = float(dt[dt > 0].min()), float(t.max() - t.min())
        self.span = shortest, span
        margin = 10.0 ** SPAN_MARGIN
        self.shortest = max(shortest / margin, _F32_TINY)
        self.longest = min(span * margin, F32_MAX)

    def noise_misfit(self):
        """The misfit that the response's own scatter leaves: its noise (the
        scatter about the line through each point's neighbours, in time)
        over its RMS."""
        sigma = _trimmed_rms(_neighbour_residuals(self.t, self.target))
        return sigma * math.sqrt(self.t.size) / _norm(self.target)

    def extrapolation(self, model):
        return ()

    def assess(self, model):
        error = self.predict(model) - self.response
        return _norm(error) / self.norm, float(np.max(np.abs(error))) / self.scale


class _MaxwellHistory(_Measured, _MaxwellTerms):
    def __init__(self, eps, t, sigma, equilibrium, threads):
        self.fixed = 1 if equilibrium else 0
        self.set_history(eps, t, sigma, threads)
        self.unit = self.scale  # the target is the stress over its largest

    def blocks(self, taus):
        eps = self.drive
        for rows, u in _unit_response_blocks(eps, self.t, taus, self.threads, self.rows):
            ramp = [eps[rows] - eps[0]] if self.fixed else []
            yield np.column_stack(ramp + [u.T, self.target[rows]])

    def predict(self, model):
        return model.stress(self.drive, self.t, threads=self.threads)


def fit_generalized_maxwell(strain, time, stress, *, relaxation_times=None, max_terms=13,
                            tolerance="auto", equilibrium=True, threads=None, progress=None):
    """Fit a generalized Maxwell model to a measured strain/stress history.

    Any time grid (uneven, with a finite ramp) and any strain path: the
    columns are the library's own unit responses, so the fit is exact for
    the trapezoidal steps the model then computes.

    Parameters
    ----------
    strain, time, stress : array_like, shape (n,)
        The measured history, n >= 3, finite.
    relaxation_times : array_like, optional
        Candidate times; default three a decade from the shortest positive
        interval to the whole duration.
    max_terms : int, optional
        At most this many relaxation times.
    tolerance : float or 'auto', optional
        The relative RMS misfit ||fit - stress|| / ||stress|| to reach with
        the fewest terms; 'auto' (the default) estimates the misfit the
        stress's own noise leaves (its scatter about the line through each
        sample's neighbours) and takes 10 % above it, at most 0.01; where
        no series reaches that but the best fit stays within twice it, the
        fewest terms within 5 % of the best fit's misfit.  The result's
        `tolerance` says which was used.
    equilibrium : bool, optional
        Fit an equilibrium modulus (a solid) or not (a liquid).
    threads : int, optional
        At most this many threads for the library's responses.

    progress : callable, optional
        Called with a short text as the work goes on (the block of rows,
        the terms left, the misfit so far); see `Progress`.

    Returns
    -------
    FitResult
        With a `GeneralizedMaxwell` model.  When no count of terms reaches
        the tolerance, the best fit found with at most `max_terms` terms.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 10.0, 201)
    >>> eps = np.minimum(t, 1.0) * 0.01
    >>> truth = lvm.GeneralizedMaxwell([3.0, 1.0], [0.5, 5.0], 1.0)
    >>> fit = lvm.fit_generalized_maxwell(eps, t, truth.stress(eps, t), tolerance=1e-4)
    >>> fit.n_terms <= 3, fit.misfit < 1e-4
    (True, True)
    """
    eps, t, sigma = _history(strain, time, stress, ("strain", "time", "stress"))
    _check_history(eps, t, sigma)
    max_terms, tolerance = _options(max_terms, tolerance)
    taus = _candidates(relaxation_times, lambda: default_relaxation_times(t))
    problem = _MaxwellHistory(eps, t, sigma, bool(equilibrium), thread_count(threads))
    return replace(_run(problem, taus, max_terms, tolerance, 0.01, progress),
                   data=FitData("stress", t, (eps, sigma)))


def fit_maxwell(strain, time, stress):
    """Fit one Maxwell element to a measured history.

    The relaxation time is found by a bounded search on its logarithm, the
    modulus by least squares at each; then the binary32 neighbours of the
    result are tried with the library itself and the best kept.

    Parameters
    ----------
    strain, time, stress : array_like, shape (n,)

    Returns
    -------
    MaxwellFit
        Unpacks as ``viscosity, modulus``.

    Raises
    ------
    ValueError
        For bad data, and when no element of positive modulus fits (the
        stress falls as the strain rises), or the fitted viscosity would
        overflow binary32.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 4.0, 81)
    >>> eps = 0.01 * (t > 0)
    >>> fit = lvm.fit_maxwell(eps, t, lvm.stress(eps, t, 2.0, 4.0))
    >>> fit.viscosity, fit.modulus
    (2.0, 4.0)
    """
    eps, t, sigma = _history(strain, time, stress, ("strain", "time", "stress"))
    _check_history(eps, t, sigma)
    scale = float(np.max(np.abs(sigma)))
    target = sigma / scale
    dt = np.diff(t)
    shortest = float(dt[dt > 0].min())
    if shortest < float(np.finfo(np.float32).tiny):
        raise ValueError(f"the shortest interval, {shortest!r}, is below binary32's normal "
                         "range: rescale time")
    lo = max(shortest / 10, float(np.finfo(np.float32).tiny))
    hi = min(float(t.max() - t.min()) * 10, F32_MAX / 2)

    def modulus_for(b):
        bb = float(b @ b)
        return max(float(b @ target) / bb, 0.0) if bb > 0 else 0.0

    def misfit(log_tau):
        b = library_stress(eps, t, float(np.float32(math.exp(log_tau))), 1.0)
        return float(np.sum((modulus_for(b) * b - target) ** 2))

    grid = np.linspace(math.log(lo), math.log(hi), 49)
    k = int(np.argmin([misfit(g) for g in grid]))
    found = optimize("minimize_scalar")(
        misfit, bounds=(grid[max(k - 1, 0)], grid[min(k + 1, grid.size - 1)]), method="bounded",
        options={"xatol": 1e-10})
    tau = float(np.float32(math.exp(found.x)))
    E = modulus_for(library_stress(eps, t, tau, 1.0)) * scale
    if not E > 0:
        raise ValueError("no Maxwell element of positive modulus fits this history: "
                         "the stress does not follow the strain")
    E32 = np.float32(E)
    eta32 = np.float32(tau * E)
    if not (np.isfinite(eta32) and np.isfinite(E32) and E32 > 0 and eta32 > 0):
        raise ValueError(f"the fitted element (modulus {E!r}, viscosity {tau * E!r}) does not "
                         "fit binary32: rescale time or stress")

    def error(pair):
        return float(np.sum((library_stress(eps, t, pair[0], pair[1]) - sigma) ** 2))

    candidates = set()
    for e in (np.nextafter(eta32, np.float32(0)), eta32, np.nextafter(eta32, np.float32(np.inf))):
        for m in (np.nextafter(E32, np.float32(0)), E32, np.nextafter(E32, np.float32(np.inf))):
            if 0 < e < np.inf and 0 < m < np.inf:
                candidates.add((float(e), float(m)))
    viscosity, modulus = min(sorted(candidates), key=error)
    rms = math.sqrt(error((viscosity, modulus))) / _norm(sigma)
    return MaxwellFit(viscosity, modulus, float(np.float32(viscosity) / np.float32(modulus)), rms)


# --- tabulated relaxation and dynamic moduli ----------------------------------

def _tabulated_setup(times, max_terms, tolerance, given, name):
    """The options of a fit to tabulated data over `times` (relaxation or
    retardation times' scale): max_terms by default one per decade plus 4,
    and the candidates, by default three a decade from SPAN_MARGIN decade
    below the shortest time to as far above the longest (further out, a
    term only extrapolates: a glassy modulus no data support)."""
    decades = math.log10(float(times.max()) / float(times.min())) if times.max() > times.min() \
        else 0.0
    if max_terms is None:
        max_terms = int(math.ceil(decades)) + 4
    max_terms, tolerance = _options(max_terms, tolerance)

    def default():
        lo, hi = _table_span(times)
        margin = 10.0 ** SPAN_MARGIN
        return _times(np.geomspace(lo / margin, min(hi * margin, F32_MAX),
                                   max(2, int(math.ceil((decades + 2 * SPAN_MARGIN) * 3)) + 1)))

    return max_terms, tolerance, _candidates(given, default, name)


def _tabulated(name_x, x, name_y, y, *, positive_x=True):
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


def _weights(weights, y):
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


def _table_span(x):
    lo, hi = float(x.min()), float(x.max())
    return max(lo, float(np.finfo(np.float32).tiny)), min(hi, F32_MAX)


class _Relaxation(_Table, _MaxwellTerms):
    def __init__(self, t, E, w, equilibrium):
        self.t = t
        self.fixed = 1 if equilibrium else 0
        self.set_data(E, w, t)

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
        return _moduli_beyond(model.instantaneous_modulus, float(self.data.max()), "E(t)")


def _moduli_beyond(instantaneous, highest, name):
    """A warning for an instantaneous modulus above the highest measured
    one by more than EXTRAPOLATION."""
    out = []
    if instantaneous > EXTRAPOLATION * highest:
        out.append(FitWarning("instantaneous_modulus",
                              f"{instantaneous:.4g}, {instantaneous / highest:.3g} times the "
                              f"highest measured {name} ({highest:.4g})"))
    return out


def fit_relaxation_modulus(time, modulus, *, max_terms=None, tolerance="auto",
                           relaxation_times=None, equilibrium=True, weights="relative",
                           threads=None, progress=None):
    """Fit E(t) = E_inf + sum_i E_i exp(-t / tau_i) to a tabulated modulus.

    Master curves over tens of decades, from a few to thousands of points.

    Parameters
    ----------
    time, modulus : array_like, shape (n,)
        t > 0 and E(t) > 0.
    max_terms : int, optional
        At most this many terms; default: one per decade of `time`, plus 4.
    tolerance : float or 'auto', optional
        The misfit to reach with the fewest terms, in the result's own
        weighting: with relative weights, the RMS relative error.  'auto'
        (the default) estimates the misfit the data's own noise leaves (the
        scatter of log data about the line through each point's
        neighbours) and takes 10 % above it, at most 0.0025; where no
        series reaches that but the best fit stays within twice it, the
        fewest terms within 5 % of the best fit's misfit.  The result's
        `tolerance` says which was used.
    relaxation_times : array_like, optional
        Candidates; default three a decade from half a decade below the shortest
        time to half a decade above the longest.
    equilibrium : bool, optional
        Fit E_inf (a solid) or not.
    weights : {'relative', 'absolute'} or array_like, optional
        'relative' (the default, since moduli span decades) weighs each
        point by 1 / E; 'absolute' weighs all alike.
    threads : int, optional
        Accepted for symmetry with the other fits; the closed form needs
        no threads.

    progress : callable, optional
        Called with a short text as the work goes on (the block of rows,
        the terms left, the misfit so far); see `Progress`.

    Returns
    -------
    FitResult

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-3, 3, 61)
    >>> truth = lvm.GeneralizedMaxwell([100.0, 10.0], [0.01, 10.0], 1.0)
    >>> fit = lvm.fit_relaxation_modulus(t, truth.relaxation_modulus(t), tolerance=1e-6)
    >>> fit.n_terms, fit.misfit < 1e-6
    (2, True)
    """
    t, E = _tabulated("time", time, "modulus", modulus)
    max_terms, tolerance, taus = _tabulated_setup(t, max_terms, tolerance, relaxation_times,
                                                  "relaxation_times")
    problem = _Relaxation(t, E, _weights(weights, E), bool(equilibrium))
    return replace(_run(problem, taus, max_terms, tolerance, 0.0025, progress),
                   data=FitData("relaxation", t, (E,)))


# Both moduli's residuals count relative to |E*| at their frequency, and E''
# residuals are weighed by loss_weight (default 1) besides.  Measured E''
# breaks Kramers-Kronig at the ends of a sweep (an instrument floor), where
# E'' << E': relative to E'' itself that floor would pull the fit as hard as
# the transition does, while relative to |E*| it counts for what it is, a
# small error in the modulus.  So the default favours E', as finite-element
# fitters do (E' sets the stiffness a simulation sees), and still fits E''
# where it carries weight.
DEFAULT_LOSS_WEIGHT = 1.0


class _Dynamic(_Table, _MaxwellTerms):
    def __init__(self, omega, storage, loss, loss_weight, equilibrium):
        self.omega = omega
        self.fixed = 1 if equilibrium else 0
        magnitude = np.hypot(storage, loss)
        self.set_data(np.concatenate([storage, loss]),
                      np.concatenate([1.0 / magnitude, loss_weight / magnitude]), 1.0 / omega)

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

    def extrapolation(self, model):
        storage = self.data[:self.omega.size]
        return _moduli_beyond(model.instantaneous_modulus, float(storage.max()), "E'")


def fit_dynamic_moduli(frequency, storage, loss, *, angular=False, max_terms=None,
                       tolerance="auto", loss_weight=None, relaxation_times=None,
                       equilibrium=True, threads=None, progress=None):
    """Fit a generalized Maxwell model to E'(f) and E''(f) together.

    Parameters
    ----------
    frequency : array_like, shape (n,)
        In Hz, as instruments report it; with ``angular=True``, in rad/s.
    storage, loss : array_like, shape (n,)
        E' > 0 and E'' > 0 at those frequencies.
    angular : bool, optional
        Whether `frequency` is angular (rad/s).
    max_terms : int, optional
        Default: one per decade of frequency, plus 4.
    tolerance : float or 'auto', optional
        The misfit to reach with the fewest terms (the result's weighting).
        'auto' (the default) is as for `fit_relaxation_modulus`, at most
        0.005: where no series reaches the noise (an E'' floor, a sweep's
        last point) but the best fit stays within twice it, the fewest terms
        within 5 % of the best fit's misfit.
    loss_weight : float, optional
        The weight of E'' residuals against E' residuals, both taken
        relative to |E*| = hypot(E', E'') at their frequency; default 1
        (`DEFAULT_LOSS_WEIGHT`).  Measured E'' breaks Kramers-Kronig at the
        ends of a sweep (a floor from instrument noise, where E'' << E'), so
        no series fits both to their noise.  Relative to |E*|, that floor
        counts as the small error in the modulus it is: the default favours
        E', as finite-element fitters do, and fits E'' where it carries
        weight.  Larger values follow E'' more closely at E''s expense,
        0 fits E' alone.
    relaxation_times, equilibrium, threads
        As for `fit_relaxation_modulus`.

    progress : callable, optional
        Called with a short text as the work goes on (the block of rows,
        the terms left, the misfit so far); see `Progress`.

    Returns
    -------
    FitResult
        ``misfit`` is ||W (fit - data)|| / ||W data|| over both moduli,
        W = 1 / |E*| for E' and loss_weight / |E*| for E''.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> w = np.logspace(-2, 2, 41)
    >>> truth = lvm.GeneralizedMaxwell([5.0, 1.0], [0.1, 10.0], 0.5)
    >>> fit = lvm.fit_dynamic_moduli(w, *truth.dynamic_moduli(w, angular=True), angular=True, tolerance=1e-6)
    >>> fit.n_terms, fit.misfit < 1e-6
    (2, True)
    """
    f, Ep = _tabulated("frequency", frequency, "storage", storage)
    _, Epp = _tabulated("frequency", frequency, "loss", loss)
    omega = f if angular else 2.0 * math.pi * f
    weight = DEFAULT_LOSS_WEIGHT if loss_weight is None else \
        real("loss_weight", loss_weight, minimum=0.0)
    max_terms, tolerance, taus = _tabulated_setup(1.0 / omega, max_terms, tolerance,
                                                  relaxation_times, "relaxation_times")
    problem = _Dynamic(omega, Ep, Epp, weight, bool(equilibrium))
    return replace(_run(problem, taus, max_terms, tolerance, 0.005, progress),
                   data=FitData("dynamic", f, (Ep, Epp), bool(angular)))


# --- creep ---------------------------------------------------------------------

class _Kelvin(_Problem):
    """Retardation form: the glassy compliance (and the fluidity) need no
    time; each lambda_j has its own column."""

    unit = 1.0  # the coefficients' unit

    def __init__(self, fluidity):
        self.flow = bool(fluidity)
        self.fixed = 2 if self.flow else 1

    def build(self, taus, x):
        x = x * self.unit
        J = x[self.fixed:]
        keep = np.flatnonzero(J > 0)
        keep = keep[np.argsort(taus[keep], kind="stable")]  # refined times may cross
        # A fit that finds no glassy compliance has none worth the name; the
        # model needs J_g > 0, so it gets a negligible one.
        Jg = float(x[0]) if x[0] > 0 else 1e-12 * max(float(np.sum(J)), 1e-300)
        return GeneralizedKelvin(J[keep], taus[keep], Jg, float(x[1]) if self.flow else 0.0)


class _CreepCompliance(_Table, _Kelvin):
    def __init__(self, t, J, w, fluidity):
        super().__init__(fluidity)
        self.t = t
        self.set_data(J, w, t)

    def columns(self, taus):
        cols = [np.ones((self.t.size, 1))]
        if self.flow:
            cols.append(self.t[:, None])
        cols.append(-np.expm1(-self.t[:, None] / taus[None, :]))
        return np.hstack(cols) * self.column_weight[:, None]

    def predict(self, model):
        return model.creep_compliance(self.t)

    def series(self):
        return [(self.t, self.data, self.w)]

    def extrapolation(self, model):
        # In moduli: 1 / J_g against 1 / J at the shortest time.
        return _moduli_beyond(1.0 / model.glassy_compliance, 1.0 / float(self.data.min()),
                              "1/J(t)")


def fit_creep_compliance(time, compliance, *, max_terms=None, tolerance="auto",
                         retardation_times=None, fluidity=False, weights="relative",
                         threads=None, progress=None):
    """Fit J(t) = J_g + sum_j J_j (1 - exp(-t / lambda_j)) to a tabulated J.

    Parameters
    ----------
    time, compliance : array_like, shape (n,)
        t > 0, J(t) > 0, such as a creep master curve.
    max_terms, tolerance, weights, threads
        As for `fit_relaxation_modulus`.
    retardation_times : array_like, optional
        Candidates; default three a decade around the span of `time`.
    fluidity : bool, optional
        Fit a steady flow term t / eta_0 (a liquid) as well.

    progress : callable, optional
        Called with a short text as the work goes on (the block of rows,
        the terms left, the misfit so far); see `Progress`.

    Returns
    -------
    FitResult
        With a `GeneralizedKelvin` model (``.model.to_maxwell()`` converts).

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.logspace(-2, 3, 51)
    >>> truth = lvm.GeneralizedKelvin([0.5, 1.0], [0.1, 20.0], 0.25)
    >>> fit = lvm.fit_creep_compliance(t, truth.creep_compliance(t), tolerance=1e-4)
    >>> fit.misfit < 1e-4, fit.model.n_terms <= 3
    (True, True)
    """
    t, J = _tabulated("time", time, "compliance", compliance)
    max_terms, tolerance, taus = _tabulated_setup(t, max_terms, tolerance, retardation_times,
                                                  "retardation_times")
    problem = _CreepCompliance(t, J, _weights(weights, J), fluidity)
    return replace(_run(problem, taus, max_terms, tolerance, 0.0025, progress),
                   data=FitData("creep", t, (J,)))


class _CreepTest(_Measured, _Kelvin):
    def __init__(self, sigma, t, eps, fluidity, threads):
        _Kelvin.__init__(self, fluidity)
        self.set_history(sigma, t, eps, threads)
        # The strain per unit fluidity: the trapezoidal integral of stress,
        # as GeneralizedKelvin.strain takes it.
        self.flow_column = flow(sigma, t) if self.flow else None

    def blocks(self, taus):
        # Columns: stress (J_g), flow (fluidity), then each element, whose
        # strain per unit J_j is stress less the library's unit response.
        sigma = self.drive
        for rows, u in _unit_response_blocks(sigma, self.t, taus, self.threads, self.rows):
            parts = [sigma[rows]] + ([self.flow_column[rows]] if self.flow else [])
            yield np.column_stack([p / self.scale for p in parts] +
                                  [(sigma[rows] - u).T / self.scale, self.target[rows]])

    def predict(self, model):
        return model.strain(self.drive, self.t, threads=self.threads)



def fit_creep_test(stress, time, strain, *, retardation_times=None, max_terms=13,
                   tolerance="auto", fluidity=False, threads=None, progress=None):
    """Fit a generalized Kelvin model to a measured creep test.

    In retardation form the strain is linear in the compliances, so this is
    the same engine as the relaxation fits, on the library's own responses:
    a finite loading ramp and any time grid are taken as sampled.

    Parameters
    ----------
    stress, time, strain : array_like, shape (n,)
        The measured history; stress[0] must be 0 (an unstressed start).
    retardation_times : array_like, optional
        Candidates; default three a decade from the shortest positive
        interval to the whole duration.
    max_terms, tolerance, threads
        As for `fit_generalized_maxwell` (the misfit is on the strain).
    fluidity : bool, optional
        Fit a steady flow term (a liquid) as well.

    progress : callable, optional
        Called with a short text as the work goes on (the block of rows,
        the terms left, the misfit so far); see `Progress`.

    Returns
    -------
    FitResult
        With a `GeneralizedKelvin` model.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 50.0, 501)
    >>> sigma = np.minimum(t, 1.0)
    >>> truth = lvm.GeneralizedKelvin([0.5, 1.0], [2.0, 20.0], 0.25)
    >>> fit = lvm.fit_creep_test(sigma, t, truth.strain(sigma, t), tolerance=1e-4)
    >>> fit.misfit < 1e-4, fit.model.n_terms <= 3
    (True, True)
    """
    sigma, t, eps = _history(stress, time, strain, ("stress", "time", "strain"))
    _check_history(sigma, t, eps, drive="stress", response="strain")
    if sigma[0] != 0:
        raise ValueError("the history starts unstressed: stress[0] must be 0")
    max_terms, tolerance = _options(max_terms, tolerance)
    taus = _candidates(retardation_times, lambda: default_relaxation_times(t), "retardation_times")
    problem = _CreepTest(sigma, t, eps, fluidity, thread_count(threads))
    return replace(_run(problem, taus, max_terms, tolerance, 0.01, progress),
                   data=FitData("strain", t, (sigma, eps)))
