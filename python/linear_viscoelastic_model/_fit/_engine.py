"""The fitting engine: with the relaxation (or retardation) times fixed,
the data are linear in the moduli (or compliances), so non-negative least
squares on fixed candidate times gives a sparse set of non-negative terms;
backward elimination then finds the best subset of each size, and the
times of the sizes that matter are refined (variable projection: each
trial set of times gets its own non-negative least-squares coefficients).

A problem is a `Problem` subclass (its protocol is documented there); the
engine reduces its rows a block at a time, so that no step holds the whole
design matrix.  `run` is the one entry point of the front ends."""

import math

import numpy as np

from .._common import optimize
from .._model import GeneralizedKelvin, GeneralizedMaxwell
from .._validation import F32_MAX, binary32, integer, real, vector
from ._results import AUTO_FLOOR, AUTO_PLATEAU, SPAN_MARGIN, FitResult, FitWarning

F32_TINY = float(np.finfo(np.float32).smallest_subnormal)


def norm(a):
    """||a||, safe against underflow and overflow of the squares."""
    scale = float(np.max(np.abs(a))) if a.size else 0.0
    return 0.0 if scale == 0 else scale * float(np.linalg.norm(a / scale))


# Rows of the design matrix reduced at a time: the QR of [R; next block]
# has the same R as the QR of every row at once, so memory beyond the data
# stays O(columns^2 + columns * block).
BLOCK = 1 << 14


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


def reduce_rows(make_blocks, width):
    """R of the QR of the rows that `make_blocks()` yields, each (rows,
    width), with the signs of its rows made those of its diagonal (so that R
    is a continuous function of the data, which finite differences need)."""
    r = _gram_r(make_blocks(), width) if width <= _GRAM_WIDTH else None
    return _qr_r(make_blocks(), width) if r is None else r


class Problem:
    """A fit's columns and target: what the engine asks of every problem.

    The data (given by a subclass, `Table` or `Measured`):
      `target`, the weighted data; `size`, their count; `span`, the range
      of times they cover; `shortest` and `longest`, the times a term may
      take; `columns(taus)`, the weighted design matrix (size, fixed +
      len(taus)), or, for many rows, `blocks(taus)` yielding [design |
      target] a block of rows at a time; `noise_misfit()`, the misfit the
      data's own noise leaves.
    The form (given by `MaxwellTerms` or `KelvinTerms`):
      `fixed`, the number of columns that need no time; `build(taus, x)`,
      the model from times and coefficients.
    And, from both: `predict(model)`, the model on the data's grid;
    `assess(model)`, (misfit, worst relative error);
    `extrapolation(model)`, warnings about the model beyond the data.
    """

    fixed = 1
    progress = None  # a callable taking a short text, set by run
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
        r = reduce_rows(lambda: self.blocks(taus), width + 1)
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
        self.taus = library_times(np.exp(log_tau))
        ahead = library_times(self.taus * math.exp(log_step))
        top = ahead == self.taus  # binary32's largest: step down instead
        ahead[top] = library_times(self.taus[top] * math.exp(-log_step))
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
    scale = norm(problem.target)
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


def library_times(taus):
    """Times as the library takes them: binary32 values, in float64."""
    return np.clip(taus, F32_TINY, F32_MAX).astype(np.float32).astype(np.float64)


def run(problem, taus, max_terms, tolerance, most, progress=None):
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
    scale = norm(problem.target)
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
    return library_times(np.geomspace(shortest, span, count))


def candidates(given, default, name="relaxation_times"):
    if given is None:
        return default()
    taus = vector(name, given)
    if taus.size == 0 or (taus <= 0).any():
        raise ValueError(f"{name} must be one or more positive numbers")
    return binary32(name, taus).astype(np.float64)


def options(max_terms, tolerance):
    # 'auto': estimated from the data's noise; any other string is refused
    # as the wrong type, by real().
    if isinstance(tolerance, str) and tolerance == "auto":
        return integer("max_terms", max_terms, minimum=1), tolerance
    return (integer("max_terms", max_terms, minimum=1),
            real("tolerance", tolerance, minimum=0.0))


class MaxwellTerms(Problem):
    """Relaxation form: E_inf needs no time (when fitted); the coefficients
    are in units of `unit`."""

    unit = 1.0

    def build(self, taus, x):
        branch = x[self.fixed:] * self.unit
        keep = np.flatnonzero(branch > 0)
        keep = keep[np.argsort(taus[keep], kind="stable")]  # refined times may cross
        return GeneralizedMaxwell(branch[keep], taus[keep],
                                  float(x[0] * self.unit) if self.fixed else 0.0)


class KelvinTerms(Problem):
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
