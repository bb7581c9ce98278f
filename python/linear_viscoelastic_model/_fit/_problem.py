"""A fitting problem: what the engine asks of one (`Problem`, and the two
forms' halves of it), the rows reduced a block at a time to R of their QR,
non-negative least squares on the reduced problem, and the candidate times
and options every front end shares."""

import math

import numpy as np

from .._common import optimize, workers
from .._library import compiled_core
from .._model import GeneralizedKelvin, GeneralizedMaxwell
from .._validation import F32_MAX, binary32, integer, real, vector

F32_TINY = float(np.finfo(np.float32).smallest_subnormal)


def norm(a):
    """||a||, safe against underflow and overflow of the squares."""
    scale = float(np.max(np.abs(a))) if a.size else 0.0
    return 0.0 if scale == 0 else scale * float(np.linalg.norm(a / scale))


# Rows of the design matrix reduced at a time: the QR of [R; next block]
# has the same R as the QR of every row at once, so memory beyond the data
# stays O(columns^2 + columns * block).
BLOCK = 1 << 14


def _qr_r(blocks, width):
    r = np.zeros((0, width))
    for block in blocks:
        r = np.linalg.qr(np.vstack([r, block]), mode="r")
    if r.shape[0] < width:  # fewer rows than columns: pad, R stays exact
        r = np.vstack([r, np.zeros((width - r.shape[0], width))])
    signs = np.where(np.diag(r) < 0, -1.0, 1.0)
    return r * signs[:, None]


def _gram_r(blocks, width, threads):
    """(R, whole): R from the Cholesky factor of the blocks' Gram matrix,
    whole when its digits suffice; R of the columns alone (the target's
    column and row not whole) when the target is so close to the columns
    (a near-exact fit) that its residual, a difference of squares here,
    would keep too few digits for the refinement to compare fits by; None
    when the scaled columns themselves are nearly dependent.  The compiled
    core forms the Gram matrix, on up to `threads` threads (Debian's
    reference BLAS takes several times as long, on one); a block whose
    columns are contiguous (built transposed) goes to it without a copy."""
    G = np.zeros((width, width))
    core = compiled_core()
    n_workers = workers(threads)
    for block in blocks:
        core.gram_add(np.ascontiguousarray(block.T), G, n_workers)
    norms = np.sqrt(np.diag(G))
    if not (norms > 0).all() or not np.isfinite(norms).all():
        return None, False
    try:
        L = np.linalg.cholesky(G / np.outer(norms, norms))
    except np.linalg.LinAlgError:
        return None, False
    # A diagonal of d loses digits in proportion to 1/d^2: 1e-4 keeps 8.
    diagonal = np.diag(L)
    if np.min(diagonal[:-1], initial=1.0) < 1e-4:
        return None, False
    return L.T * norms[None, :], diagonal[-1] >= 1e-4


def reduce_rows(make_blocks, width, threads=None):
    """R of the QR of the rows that `make_blocks()` yields, each (rows,
    width), the last column the target, with the signs of its rows made
    those of its diagonal (so that R is a continuous function of the data,
    which finite differences need).

    The Gram matrix first: a fraction of a QR's time, and as good as the
    QR while the scaled columns stay apart (candidate times three a decade
    leave 9 digits or more).  Where only the target is too close to the
    columns, a second pass takes the first's least-squares fit off it,
    which leaves the residual (`_gram_r` says); the QR where the columns
    themselves are too close."""
    r, whole = _gram_r(make_blocks(), width, threads)
    if r is not None and not whole:
        x = np.linalg.solve(r[:-1, :-1], r[:-1, -1])

        def less_fit():
            for block in make_blocks():
                block[:, -1] -= block[:, :-1] @ x
                yield block

        again, whole = _gram_r(less_fit(), width, threads)
        if again is not None and whole:
            again[:-1, -1] += r[:-1, :-1] @ x
            return again
        r = None
    return _qr_r(make_blocks(), width) if r is None else r


class Problem:
    """A fit's columns and target: what the engine asks of every problem.

    A problem is a data class (`Table` or `Measured`) and a form
    (`MaxwellTerms` or `KelvinTerms`) together, built by one constructor
    chain: the concrete class's ``__init__`` calls the data class's, which
    takes its data and calls this one with `free` and `threads`.

    The data (given by the data class):
      `target`, the weighted data; `size`, their count; `span`, the range
      of times they cover; `shortest` and `longest`, the times a term may
      take; `columns(taus)`, the weighted design matrix (size, fixed +
      len(taus)), or, for many rows, `blocks(taus)` yielding [design |
      target] a block of rows at a time; `noise_misfit()`, the misfit the
      data's own noise leaves.
    The form (given by `MaxwellTerms` or `KelvinTerms`):
      `untimed`, the columns every fit has that need no time, to which
      `free` adds one (E_inf in the relaxation form, the fluidity in the
      retardation form); `build(taus, x)`, the model from times and
      coefficients.
    And, from both: `predict(model)`, the model on the data's grid;
    `assess(model)`, (misfit, worst relative error);
    `extrapolation(model)`, warnings about the model beyond the data.
    """

    untimed = 0
    progress = None  # a callable taking a short text, set by run
    stage = ""

    def __init__(self, free, threads=None):
        self.free = bool(free)
        self.threads = threads
        # The columns that need no time come first in every design matrix.
        self.fixed = self.untimed + self.free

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

    # Whether the data show a series' dips between its terms (dynamic data:
    # E''), and the depth of a model's deepest dip, as a factor.
    shows_dips = False

    def dip(self, model):
        return 1.0

    def changing_decades(self):
        """How many decades of the data's span the data change over (0 where
        the form does not say: a history's response is no curve of time)."""
        return 0

    def reduced(self, taus, ahead=None, h=None, guess=None):
        """(R, Q^T target, rho): the least-squares problem over `taus`
        reduced to its square part and the residual no column reaches.

        With `ahead` (times) and `h` (log(ahead / taus)), the columns of
        `taus` are followed by their forward differences in log tau,
        (column(ahead) - column(taus)) / h (0 where h is 0).  Taken before
        the reduction, the differences keep the columns well apart, so the
        Gram matrix reduces them where the columns at `ahead` themselves,
        a per cent from those at `taus`, would leave it too few digits.

        `guess`, coefficients of the first columns (the fixed ones and
        `taus`'s, perhaps their differences) near the fit's, is taken off
        the target before the reduction, and Q^T target given back whole
        (rho is the same).  Near an exact fit, the target less the guess
        is no longer close to the columns, so the Gram matrix keeps the
        digits of rho, where the target itself would leave it none and
        send the reduction to the QR."""
        f, k = self.fixed, taus.size
        step = None if ahead is None else np.where(h != 0, h, np.inf)  # 0 makes a zero column

        def reduced_blocks():
            for block in self.blocks(taus if step is None else np.concatenate([taus, ahead])):
                if step is not None:
                    block[:, f + k:f + 2 * k] -= block[:, f:f + k]
                    block[:, f + k:f + 2 * k] /= step
                if guess is not None:
                    block[:, -1] -= block[:, :guess.size] @ guess
                yield block

        width = f + (k if step is None else 2 * k)
        r = reduce_rows(reduced_blocks, width + 1, self.threads)
        qt_y = r[:width, width] if guess is None else r[:width, width] + r[:width, :guess.size] @ guess
        return r[:width, :width], qt_y, abs(r[width, width])

    def solve(self, taus):
        """Non-negative coefficients for fixed times, by least squares on
        the reduced problem (a few numbers)."""
        r, qt_y, _ = self.reduced(taus)
        return nnls(r, qt_y)


def nnls(r, y):
    """min ||r x - y|| over x >= 0, on r's columns scaled to norm 1."""
    scale = np.linalg.norm(r, axis=0)
    scale[scale == 0] = 1.0
    x, _ = optimize("nnls")(r / scale, y, maxiter=50 * r.shape[1])
    return x / scale


def library_times(taus):
    """Times as the library takes them: binary32 values, in float64."""
    return np.clip(taus, F32_TINY, F32_MAX).astype(np.float32).astype(np.float64)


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
    """Relaxation form: E_inf needs no time (fitted when free); the
    coefficients are in units of `unit`."""

    unit = 1.0

    def build(self, taus, x):
        branch = x[self.fixed:] * self.unit
        keep = np.flatnonzero(branch > 0)
        keep = keep[np.argsort(taus[keep], kind="stable")]  # refined times may cross
        return GeneralizedMaxwell(branch[keep], taus[keep],
                                  float(x[0] * self.unit) if self.fixed else 0.0)


class KelvinTerms(Problem):
    """Retardation form: the glassy compliance (and the fluidity, when
    free) need no time; each lambda_j has its own column."""

    unit = 1.0  # the coefficients' unit
    untimed = 1  # J_g

    def build(self, taus, x):
        x = x * self.unit
        J = x[self.fixed:]
        keep = np.flatnonzero(J > 0)
        keep = keep[np.argsort(taus[keep], kind="stable")]  # refined times may cross
        # A fit that finds no glassy compliance has none worth the name; the
        # model needs J_g > 0, so it gets a negligible one.
        Jg = float(x[0]) if x[0] > 0 else 1e-12 * max(float(np.sum(J)), 1e-300)
        return GeneralizedKelvin(J[keep], taus[keep], Jg, float(x[1]) if self.free else 0.0)
