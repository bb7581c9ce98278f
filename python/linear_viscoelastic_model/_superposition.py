"""The shifts of a master curve: log a_T of each isotherm, its standard
error, and whether the data determine it.

The shifts come in three steps.

1. Each pair of neighbouring isotherms is compared over its overlap in
   log-log, every modulus weighed by its own noise (the scatter of that
   isotherm's curve about a smooth cubic).  A modulus at an instrument's
   floor, or with artefacts at fixed instrument frequencies, scatters, and
   so counts for little; where the curves are flat, the comparison's
   curvature is small and the pair's shift has a large standard error.
2. The pairs' shifts are joined into one strictly falling log a_T, by
   least squares on the steps between neighbours, with a weak prior from a
   WLF fitted at the same time: a step the data do not determine takes the
   WLF's value.
3. The shifts are refined together with a smooth master curve (a cubic
   B-spline in log-log for each modulus) to minimise every raw point's
   weighted misfit.

An isotherm whose own comparisons leave its shift uncertain by more than
0.1 decade is flagged as not determined by the data; its shift follows the
shift function fitted to the others.

Each comparison lets the two isotherms sit higher or lower as a whole (a
clamp re-tightened, b_T), within a prior the pairs that can tell an offset
from a step measure: where the curves are straight, the two look alike,
and the step's error says so.  A step's error is the wider of its chi^2's
curvature and its profile, and the shifts' errors the larger of the pairs'
and the refinement's, and never below 0.02 decade (what isotherms a few
per cent apart leave), so that a determined shift lies within 3 of its
errors of the truth.
"""

import math
from dataclasses import dataclass

import numpy as np

from ._common import optimize, scipy_part
from ._shift import WLF

__all__ = ["Isotherm", "above_floor", "check_given", "find_shifts", "neighbour_mismatch",
           "SUPERPOSITION_LEVEL", "SUPERPOSITION_SIGMAS"]

# Scatter below this (in decades) is taken as this: printed data carry 5 or
# 6 digits, and no weight should be infinite.
_NOISE_FLOOR = 1e-4
# A comparison of neighbours that leaves their step uncertain by more
# than this (decades) is set aside; an isotherm with no other is flagged as
# not determined by its data.
_UNDETERMINED = 0.1
# The prior that ties each shift to the fitted WLF: weak beside any shift
# the data determine (decades).
_PRIOR = 0.5
# The smallest step between neighbouring isotherms' log a_T: log a_T falls
# strictly as T rises.
_STEP = 1e-3
# How far the refinement may move a step from its pair's, in the pair's
# standard errors: it brings every point of the isotherms to bear, but an
# isotherm at the end of the range can slide along a stretch of curve only
# its own points shape.
_REFINED = 2.0
# What no shift is known better than (decades), beyond the reference
# itself: isotherms sit up to a few per cent above or below each other (a
# clamp re-tightened, b_T over a step), which moves a shift by 0.02 decade
# where the curve's slope in log-log is 0.8; and the isotherms' curves bend
# between the points that fix the shift at T_ref.  Below it, a shift's
# error would be the fit's precision, not the shift's.
_RESOLUTION = 0.02
# Knot spacing of the smooth master curve, in decades.
_KNOT = 0.5
# How far (log10, decades) an isotherm may sit above or below its
# neighbour as a whole, beyond what its shift explains: a clamp
# re-tightened between isotherms moves every modulus by a few per cent, and
# so does b_T (T rho / T_ref rho_ref) over a temperature step.  Such an
# offset is taken as unknown, within this prior, when the shifts are found;
# where the curves are straight it is indistinguishable from a shift, and
# the shift's error then says so.
_VERTICAL = 0.01
# The bounds on that prior where the pairs measure it (`_vertical_scatter`):
# printed data and b_T over a small step leave 0.1 % at least.
_VERTICAL_LEAST = 0.0005
_VERTICAL_MOST = 0.03


def _smooth_fit(u, y, keep):
    """A quadratic in u through one isotherm's log modulus over the points
    kept (a line for three), and the scatter of those points about it: the
    residual RMS, in y's units.  The quadratic follows the curve's trend
    over the isotherm's few decades, not a point's artefact.  None where
    fewer than 3 points are kept."""
    u, y = u[keep], y[keep]
    if u.size < 3 or np.ptp(u) == 0:
        return None
    centre = float(u.mean())
    # A line through 3 points, a quadratic through more: either way one
    # degree of freedom at least is left to show the scatter.
    degree = min(2, u.size - 2)
    coefficients = np.polyfit(u - centre, y, degree)
    residual = y - np.polyval(coefficients, u - centre)
    scatter = math.sqrt(float(residual @ residual) / (u.size - degree - 1))
    return centre, coefficients, max(scatter, _NOISE_FLOOR)


class Isotherm:
    """One isotherm in log-log, sorted by x: u = log10 x, y[m] = log10 of
    each modulus, which points of it count (`keep[m]`), its smooth trend
    over them and their scatter sigma[m] about it (inf for a modulus with
    too few points that count), and the points' indices."""

    def __init__(self, x, logs, counts, index):
        order = np.argsort(x[index], kind="stable")
        self.index = index[order]
        self.u = np.log10(x[self.index])
        self.y = np.array([y[self.index] for y in logs])
        self.keep = np.array([c[self.index] for c in counts])
        self.centre, self.trend, self.sigma = [], [], []
        for row, keep in zip(self.y, self.keep):
            fit = _smooth_fit(self.u, row, keep)
            centre, trend, sigma = fit if fit else (0.0, np.zeros(1), math.inf)
            self.centre.append(centre)
            self.trend.append(trend)
            self.sigma.append(sigma)
        self.sigma = np.array(self.sigma)

    def smooth(self, m, u):
        return np.polyval(self.trend[m], u - self.centre[m])


# Neighbouring isotherms of a master curve that differ, where they overlap,
# by more than SUPERPOSITION_LEVEL (decades, mean over the overlap: a
# factor of 1.2) and by more than SUPERPOSITION_SIGMAS of that mean's
# standard error are not one curve: a clamp re-tightened or b_T leaves a
# few per cent, a geometry changed between isotherms or a wrong shift
# more, and every modulus a series fitted to them gives is off by half of
# it at least.
SUPERPOSITION_LEVEL = 0.08
SUPERPOSITION_SIGMAS = 4.0


def above_floor(storage, loss, *, lowest_loss=False):
    """Which E'' points carry shift information: those whose tan delta
    stands clear of the data's floor (twice its 5th percentile).  At the
    floor, E'' and tan delta follow the instrument, not the material: its
    artefacts sit at fixed frequencies, line up best unshifted, and would
    pull every glassy shift to 0.

    With `lowest_loss`, E'' within twice its own 5th percentile is at the
    floor too: where the specimen is soft, the instrument's force and phase
    resolution set E'' itself at its lowest values (a rubbery plateau's
    E'' scattering flat at the low-frequency end) while tan delta stays
    above the glassy end's.  The verdict judges residuals so; the shifts
    still weigh such E'' by its own scatter."""
    tan_delta = loss / storage
    floor = float(np.percentile(tan_delta, 5.0))
    above = tan_delta > 2.0 * floor
    if lowest_loss:
        above &= loss > 2.0 * float(np.percentile(loss, 5.0))
    return above


def _pair_costs(hot, cold, steps, sign, weights, vertical=_VERTICAL):
    """For each step d = log a_T(cold) - log a_T(hot): chi^2 per point of
    each isotherm's points about the other's smooth trend, over all the
    points of both, a point outside the overlap charged as a point inside
    would be on average (1 per modulus); and the number inside (the cost is
    inf where fewer than 4 are).  Points against a trend, not against
    points: an artefact at a fixed instrument frequency then costs the same
    at every step, and pulls no shift towards 0.  And the charge outside
    keeps a shift from being drawn to where the isotherms barely touch.

    At each step the colder isotherm may also sit higher or lower as a
    whole, by v (log10, every modulus alike), held to 0 by a prior of
    `vertical`: a clamp re-tightened, the density and T in b_T.  Where the
    curves are straight, a step and a vertical offset look alike, and the
    pair then leaves the step as uncertain as that says."""
    d = np.asarray(steps, dtype=float)[:, None]
    total = np.zeros(d.shape[0])
    count = np.zeros(d.shape[0])
    # The weighted sums that give the best offset v at each step: the
    # colder isotherm's residuals fall by v, the hotter's rise by it.
    moment = np.zeros(d.shape[0])
    mass = np.full(d.shape[0], 1.0 / vertical ** 2)
    every = 0
    # The colder isotherm's points on the hotter's trend, and the reverse.
    for points, trend, move, side in ((cold, hot, sign, 1.0), (hot, cold, -sign, -1.0)):
        u = points.u[None, :] + move * d
        inside = (u >= trend.u[0]) & (u <= trend.u[-1])
        count += inside.sum(axis=1)
        every += points.u.size
        for m, w in enumerate(weights):
            if w:
                r = (points.y[m][None, :] - trend.smooth(m, u)) * w
                kept = points.keep[m][None, :]
                on = inside & kept
                total += np.where(on, r * r, 0.0).sum(axis=1)
                total += np.where(~inside & kept, 1.0, 0.0).sum(axis=1)
                moment += side * w * np.where(on, r, 0.0).sum(axis=1)
                mass += w * w * on.sum(axis=1)
    total -= moment * moment / mass
    with np.errstate(invalid="ignore", divide="ignore"):
        cost = np.where(count >= 4, total / every, np.inf)
    return cost, count


def _trend_slope(isotherm, m, u):
    """The slope of an isotherm's trend at u, and its variance (from the
    trend's scatter and span): a slope within its own noise says nothing."""
    p = isotherm.trend[m]
    slope = np.polyval(np.polyder(p), u - isotherm.centre[m]) if p.size > 1 else 0.0 * u
    kept = isotherm.u[isotherm.keep[m]]
    n, span = kept.size, float(np.ptp(kept)) if kept.size else 0.0
    variance = 12.0 * isotherm.sigma[m] ** 2 / (n * span ** 2) if n and span > 0 else math.inf
    return slope, variance


def _step_error(hot, cold, d, sign, weights, best, vertical=_VERTICAL):
    """The standard error of a step (Gauss-Newton on chi^2, the vertical
    offset of `_pair_costs` marginalised): each point compared tells the
    step by the other trend's slope there, less that slope's own noise, and
    the offset by 1; where the slopes are all alike, the two cannot be told
    apart beyond the offset's prior.  Scaled by the reduced chi^2 where the
    isotherms disagree beyond their scatter."""
    step = mixed = 0.0
    offset = 1.0 / vertical ** 2
    for points, trend, move in ((cold, hot, sign), (hot, cold, -sign)):
        u = points.u + move * d
        inside = (u >= trend.u[0]) & (u <= trend.u[-1])
        for m, w in enumerate(weights):
            if w:
                use = inside & points.keep[m]
                slope, variance = _trend_slope(trend, m, u[use])
                step += float(np.sum(np.maximum(slope * slope - variance, 0.0))) * w * w
                mixed += float(np.sum(slope)) * sign * w * w
                offset += w * w * int(use.sum())
    information = step - mixed * mixed / offset
    rows = sum(1 for w in weights if w)
    if not information > 0:
        return math.inf
    return math.sqrt(max(1.0, best / rows) / information)


def _pair_step(hot, cold, sign, use, vertical=_VERTICAL):
    """The step d = log a_T(cold) - log a_T(hot) >= 0 that best lays the
    colder isotherm on the hotter, and its standard error (inf where the
    two share no range or their trends are flat)."""
    weights = [1.0 / math.hypot(a, b) if u and math.isfinite(a) and math.isfinite(b) else 0.0
               for u, a, b in zip(use, hot.sigma, cold.sigma)]
    if not any(weights):
        return math.nan, math.inf
    # The steps at which the ranges overlap at all.
    if sign > 0:
        low, high = hot.u[0] - cold.u[-1], hot.u[-1] - cold.u[0]
    else:
        low, high = cold.u[0] - hot.u[-1], cold.u[-1] - hot.u[0]
    low = max(low, 0.0)
    if not low < high:
        return math.nan, math.inf
    grid = np.arange(low, high + 0.01, 0.01)
    costs, counts = _pair_costs(hot, cold, grid, sign, weights, vertical)
    if not np.isfinite(costs).any():
        return math.nan, math.inf
    k = int(np.argmin(costs))
    d = float(grid[k])
    if 0 < k < grid.size - 1 and np.isfinite(costs[k - 1]) and np.isfinite(costs[k + 1]):
        found = optimize("minimize_scalar")(
            lambda s: float(_pair_costs(hot, cold, [s], sign, weights, vertical)[0][0]),
            bounds=(grid[k - 1], grid[k + 1]), method="bounded", options={"xatol": 1e-6})
        if found.fun <= costs[k]:
            d = float(found.x)
    every = hot.u.size + cold.u.size
    best = float(costs[k]) * every / counts[k]
    curvature = _step_error(hot, cold, d, sign, weights, best, vertical)
    return d, max(curvature, _profile_error(grid, costs * every, k, max(1.0, best / sum(
        1 for w in weights if w))))


def _profile_error(grid, chi2, k, scale):
    """The step's error from the profile of chi^2 itself: half the width
    of the run of steps around the best whose chi^2 (scaled by the reduced
    chi^2) stays within 4 of the least, halved again (2 sigma for a
    parabola).  The curvature at the least sees only the bottom; a cost
    that stays low over a decade, as between two flat isotherms, or that
    has a second valley, is wider than that says."""
    low = (chi2 - chi2[k]) / scale <= 4.0
    left = k
    while left > 0 and low[left - 1]:
        left -= 1
    right = k
    while right < grid.size - 1 and low[right + 1]:
        right += 1
    return (float(grid[right] - grid[left]) + 0.01) / 4.0


def _first_alone(hot, cold, sign, use, step, vertical=_VERTICAL):
    """The step on the first modulus alone (E'), and whether E' rejects the
    step the moduli gave together: its own chi^2 there exceeds its least by
    more than 4 (2 sigma, scaled by its reduced chi^2) while it determines
    a step of its own.  Then the other modulus has pulled the pair beyond
    what E' allows, as an E'' on an instrument floor or with an artefact at
    its last point does, and the pair takes E' alone's step."""
    first = [True] + [False] * (len(use) - 1)
    d, e = _pair_step(hot, cold, sign, first, vertical)
    if not (math.isfinite(d) and e <= _UNDETERMINED and math.isfinite(step)):
        return d, e, False
    w = 1.0 / math.hypot(hot.sigma[0], cold.sigma[0])
    costs, counts = _pair_costs(hot, cold, [step, d], sign, [w] + [0.0] * (len(use) - 1), vertical)
    if not np.isfinite(costs).all():
        return d, e, False
    every = hot.u.size + cold.u.size
    scale = max(1.0, float(costs[1]) * every / counts[1])
    return d, e, bool((costs[0] - costs[1]) * every / scale > 4.0)


def _pair_offset(hot, cold, d, sign, weights):
    """The vertical offset of the colder isotherm over the hotter at step
    d that the data alone give (no prior), and its variance with the step
    free too: small only where the moduli's slopes differ over the overlap
    (E' and E'' in the transition, or a curve that bends), so that a step
    and an offset can be told apart."""
    moment = mass = step = mixed = 0.0
    for points, trend, move, side in ((cold, hot, sign, 1.0), (hot, cold, -sign, -1.0)):
        u = points.u + move * d
        inside = (u >= trend.u[0]) & (u <= trend.u[-1])
        for m, w in enumerate(weights):
            if w:
                use = inside & points.keep[m]
                r = points.y[m][use] - trend.smooth(m, u[use])
                slope, variance = _trend_slope(trend, m, u[use])
                moment += side * w * w * float(r.sum())
                mass += w * w * int(use.sum())
                step += float(np.sum(np.maximum(slope * slope - variance, 0.0))) * w * w
                mixed += float(np.sum(slope)) * sign * w * w
    if not (mass > 0 and step > 0):
        return math.nan, math.inf
    information = mass - mixed * mixed / step
    return moment / mass, (1.0 / information if information > 0 else math.inf)


def _vertical_scatter(curves, sign, use):
    """How far the isotherms sit above or below their neighbours as a
    whole, from the pairs whose data tell an offset from a step (its
    variance there below `_VERTICAL` / 2 squared): the root of the mean of
    their offsets' squares less their variances, between `_VERTICAL_LEAST`
    and `_VERTICAL_MOST`.  Where no pair tells, `_VERTICAL`."""
    found = []
    for hot, cold in zip(curves[1:], curves[:-1]):
        weights = [1.0 / math.hypot(a, b) if u and math.isfinite(a) and math.isfinite(b) else 0.0
                   for u, a, b in zip(use, hot.sigma, cold.sigma)]
        if not any(weights):
            continue
        d, e = _pair_step(hot, cold, sign, use)
        if not (math.isfinite(d) and e <= _UNDETERMINED):
            continue
        v, variance = _pair_offset(hot, cold, d, sign, weights)
        if math.isfinite(v) and variance < (_VERTICAL / 2.0) ** 2:
            found.append(v * v - variance)
    if len(found) < 2:
        return _VERTICAL
    return min(max(math.sqrt(max(float(np.mean(found)), 0.0)), _VERTICAL_LEAST), _VERTICAL_MOST)


@dataclass(frozen=True)
class Mismatch:
    """How far one isotherm of a master curve sits above its hotter
    neighbour where the two overlap: `mean` of log10 (colder / hotter) for
    one modulus, its standard error, and the points compared."""
    cold: int
    hot: int
    modulus: int
    mean: float
    error: float
    points: int


def neighbour_mismatch(x, moduli, point_isotherm, count):
    """Each neighbouring pair's `Mismatch` for each modulus, on a master
    curve (x reduced): every point of each isotherm inside the other's
    range, against the straight line through the other's two points around
    it in log-log (unbiased where a quadratic over the isotherm would miss
    a knee), E'' on an instrument's floor left out.  Pairs that share fewer
    than 4 points are left out."""
    x = np.asarray(x, dtype=np.float64)
    logs = [np.log10(np.asarray(m, dtype=np.float64)) for m in moduli]
    keep = [np.ones(x.size, dtype=bool) for _ in logs]
    if len(logs) >= 2:
        keep[1] = above_floor(np.asarray(moduli[0]), np.asarray(moduli[1]))
    point_isotherm = np.asarray(point_isotherm)
    u = np.log10(x)
    out = []
    for k in range(count - 1):
        cold, hot = point_isotherm == k, point_isotherm == k + 1
        for m, y in enumerate(logs):
            a, b = cold & keep[m], hot & keep[m]
            if a.sum() < 2 or b.sum() < 2:
                continue
            ua, ya, ub, yb = u[a], y[a], u[b], y[b]
            oa, ob = np.argsort(ua, kind="stable"), np.argsort(ub, kind="stable")
            ua, ya, ub, yb = ua[oa], ya[oa], ub[ob], yb[ob]
            inside_a = (ua >= ub[0]) & (ua <= ub[-1])
            inside_b = (ub >= ua[0]) & (ub <= ua[-1])
            r = np.concatenate([ya[inside_a] - np.interp(ua[inside_a], ub, yb),
                                np.interp(ub[inside_b], ua, ya) - yb[inside_b]])
            if r.size < 4:
                continue
            error = float(np.std(r, ddof=1)) / math.sqrt(r.size)
            out.append(Mismatch(k, k + 1, m, float(np.mean(r)), error, int(r.size)))
    return out


# --- joining the steps ------------------------------------------------------------

def _wlf_start(T, s, Tr):
    """C1, C2 to start from; generic values where the chain gives none."""
    floor = Tr - float(T.min()) + 1.0
    try:
        w = WLF.fit(T, s, Tr)
        c1, c2 = w.c1, w.c2
    except (ValueError, np.linalg.LinAlgError):
        c1, c2 = 10.0, max(100.0, floor + 50.0)
    if not (math.isfinite(c1) and math.isfinite(c2) and c1 > 0 and c2 > floor):
        c1, c2 = 10.0, max(100.0, floor + 50.0)
    return c1, c2


def _shifts_from_steps(p, K):
    """log a_T of each isotherm from [a0, step_1 .. step_{K-1}]: a0 the
    coldest's, each step the fall to the next."""
    return p[0] - np.concatenate([[0.0], np.cumsum(p[1:K])])


class _Join:
    """The parameters [C1, C2, a0, steps...] and their bounds."""

    def __init__(self, means, Tr, given):
        self.means, self.Tr, self.K = means, Tr, means.size
        self.given = given  # index -> log a_T
        self.floor = Tr - float(means.min()) + 0.5
        self.reference = _reference_weights(means, Tr)

    def shifts(self, p):
        return _shifts_from_steps(p[2:], self.K)

    def prior(self, p):
        """Each shift against the WLF, and the given shifts held."""
        s = self.shifts(p)
        c1, c2 = p[0], p[1]
        d = self.means - self.Tr
        out = [(s - (-c1 * d / (c2 + d))) / _PRIOR]
        if self.given:
            # The given shifts held, and the others still relative to
            # T_ref itself (log a_T = 0 there), as without any given.
            k = np.array(list(self.given))
            out.append((s[k] - np.array([self.given[i] for i in k])) / 1e-4)
            out.append([float(self.reference @ s) / 1e-4])
        return np.concatenate(out)

    def bounds(self):
        lo = [0.0, self.floor, -np.inf] + [_STEP] * (self.K - 1)
        hi = [np.inf] * (self.K + 2)
        return np.array(lo), np.array(hi)

    def start(self, steps):
        """From the pairs' steps (nan where a pair gave none)."""
        gaps = np.asarray(steps, dtype=float)
        dT = np.diff(self.means)
        known = np.isfinite(gaps)
        rate = float(np.median(gaps[known] / dT[known])) if known.any() else 0.1
        gaps = np.where(known, gaps, rate * dT)
        gaps = np.maximum(gaps, 2 * _STEP)
        s = _shifts_from_steps(np.concatenate([[0.0], gaps]), self.K)
        s -= float(_reference_weights(self.means, self.Tr) @ s)
        c1, c2 = _wlf_start(self.means, s, self.Tr)
        p = np.concatenate([[c1, c2, s[0]], gaps])
        lo, hi = self.bounds()
        return np.clip(p, lo + 1e-12, hi)


def _solve(residuals, p, bounds, loss="linear"):
    return optimize("least_squares")(residuals, p, bounds=bounds, x_scale="jac", method="trf",
                                     loss=loss, f_scale=2.0, max_nfev=200 * p.size)


def _errors(found, join):
    """The shifts' covariance from the solution's Jacobian, scaled by the
    reduced chi^2 where the fit is worse than the data's scatter."""
    J = found.jac
    n, p = J.shape
    chi2 = 2.0 * float(found.cost)
    dof = max(n - p, 1)
    try:
        cov = np.linalg.pinv(J.T @ J) * max(1.0, chi2 / dof)
    except np.linalg.LinAlgError:
        return np.full((join.K, join.K), np.inf)
    # s = A q with q = [a0, steps]: a0 - cumulative steps.
    K = join.K
    A = np.zeros((K, p))
    A[:, 2] = 1.0
    for k in range(1, K):
        A[k, 3:3 + k] = -1.0
    return A @ cov @ A.T


# --- the smooth master curve ------------------------------------------------------

class _Smooth:
    """A cubic B-spline in log-log for each modulus, fitted to the shifted
    points by weighted least squares with a small curvature penalty (which
    holds it where no isotherm reaches)."""

    def __init__(self, low, high):
        BSpline = scipy_part("interpolate", "BSpline")
        n = max(2, int(math.ceil((high - low) / _KNOT)))
        inner = np.linspace(low, high, n + 1)
        self.knots = np.concatenate([[low] * 3, inner, [high] * 3])
        self.size = self.knots.size - 4
        self.design = lambda u: BSpline.design_matrix(u, self.knots, 3).toarray()
        D = np.diff(np.eye(self.size), 2, axis=0)
        self.penalty = 1e-3 * D
        self.penalty_normal = self.penalty.T @ self.penalty

    def residuals(self, u, y, w):
        """Weighted residuals of each modulus row of y at u."""
        B = self.design(u)
        out = []
        for row, wr in zip(y, w):
            out.append((B @ self._coefficients(B, row, wr) - row) * wr)
        return np.concatenate(out)

    def _coefficients(self, B, row, wr):
        """The spline's coefficients by the normal equations, by Cholesky:
        a few dozen coefficients, solved thousands of times in a
        refinement's differences, where an SVD of the whole design took
        nine tenths of the time.  The curvature penalty keeps them
        positive definite wherever two coefficients see data; else least
        squares as before."""
        Bw = B * wr[:, None]
        normal = Bw.T @ Bw + self.penalty_normal
        try:
            factor = scipy_part("linalg", "cho_factor")(normal, check_finite=False)
            solve = scipy_part("linalg", "cho_solve")
            return solve(factor, Bw.T @ (row * wr), check_finite=False)
        except np.linalg.LinAlgError:
            A = np.vstack([Bw, self.penalty])
            b = np.concatenate([row * wr, np.zeros(self.penalty.shape[0])])
            return np.linalg.lstsq(A, b, rcond=None)[0]


def _refine(curves, sign, use, join, p, alone, vertical=_VERTICAL, pairs=None, limits=None):
    """The shifts refined with a smooth master curve through every point
    that counts of the isotherms given (None for one set aside), each
    isotherm free to sit higher or lower as a whole (`vertical` a step
    between neighbours, 0 at T_ref): the parameters are `join`'s, then
    each isotherm's log10 offset.  The pairs' steps (`pairs`, their
    residuals) still count: the curve alone would let an isotherm at the
    end of the range slide outwards, onto a stretch of curve that only its
    own points shape, where it disagrees with nothing.  For the same
    reason each step stays within `limits` (`_REFINED` of its pair's errors
    either side)."""
    parts = [(k, c) for k, c in enumerate(curves) if c is not None]
    u = np.concatenate([c.u for _, c in parts])
    which = np.concatenate([np.full(c.u.size, k) for k, c in parts])
    y, w = [], []
    for m, on in enumerate(use):
        weights = [np.where(c.keep[m], 1.0 / c.sigma[m], 0.0)
                   if on and np.isfinite(c.sigma[m]) and not (m and alone[k])
                   else np.zeros(c.u.size) for k, c in parts]
        if on and any(wk.any() for wk in weights):
            y.append(np.concatenate([c.y[m] for _, c in parts]))
            w.append(np.concatenate(weights))
    y, w = np.array(y), np.array(w)
    s0 = join.shifts(p)
    reduced = u + sign * s0[which]
    smooth = _Smooth(float(reduced.min()) - 1.0, float(reduced.max()) + 1.0)
    K, n = join.K, p.size
    level = join.reference

    def residuals(q):
        s, v = join.shifts(q[:n]), q[n:]
        return np.concatenate([smooth.residuals(u + sign * s[which], y - v[which], w),
                               join.prior(q[:n]), np.diff(v) / vertical,
                               [float(level @ v) / 1e-4], pairs(q[:n])])

    lo, hi = join.bounds()
    if limits is not None:
        lo, hi = np.maximum(lo, limits[0]), np.minimum(hi, limits[1])
    bounds = (np.concatenate([lo, np.full(K, -np.inf)]), np.concatenate([hi, np.full(K, np.inf)]))
    p = np.clip(p, lo, hi)
    # A robust loss: a point several times its isotherm's scatter off the
    # curve (a sweep's last point, a slipped clamp) counts as less.
    return _solve(residuals, np.concatenate([p, np.zeros(K)]), bounds, loss="soft_l1")


# --- the whole method -------------------------------------------------------------

def check_given(held, means, Tr, keys):
    """Refuses given shifts that the free ones could not join: log a_T
    falls as T rises, through 0 at T_ref, so a given shift above a colder
    one, or on the wrong side of 0, would leave the fit to break the order
    (or the data) somewhere between them, silently; and where the isotherms
    around T_ref are all given, they must put 0 there themselves."""
    reference = _reference_weights(means, Tr)
    around = np.flatnonzero(reference)
    if all(int(k) in held for k in around):
        at = float(sum(reference[k] * held[int(k)] for k in around))
        if abs(at) > 1e-9:
            raise ValueError(f"the shifts given put log10 a_T at the reference temperature "
                             f"{Tr:g} at {at:.4g}, not 0")
    points = sorted([(float(means[k]), v, f"shifts[{keys[k]!r}] = {v:g}") for k, v in held.items()]
                    + [(float(Tr), 0.0, "0 at the reference temperature")])
    for (T1, s1, what1), (T2, s2, what2) in zip(points, points[1:]):
        if T2 > T1 and not s2 < s1:
            raise ValueError(f"{what1} (at {T1:.4g}) and {what2} (at {T2:.4g}): log10 a_T must "
                             "fall as the temperature rises")


def find_shifts(curves, means, Tr, sign, use, held, refine, place=None):
    """log a_T of every isotherm, their standard errors, and which the data
    determine.  `place(T, log10_shift, errors)` gives the shift function
    that the undetermined isotherms are placed on (a WLF without it)."""
    K = means.size
    vertical = _vertical_scatter(curves, sign, use)
    steps, errors = np.full(K - 1, np.nan), np.full(K - 1, np.inf)
    alone = np.zeros(K, dtype=bool)  # isotherms shifted on the first modulus alone
    for k in range(K - 1):
        steps[k], errors[k] = _pair_step(curves[k + 1], curves[k], sign, use, vertical)
        if sum(use) > 1 and use[0]:
            d, e, rejected = _first_alone(curves[k + 1], curves[k], sign, use, steps[k], vertical)
            if rejected:
                steps[k], errors[k] = d, e
                alone[k:k + 2] = True
    if all(not math.isfinite(e) for e in errors) and len(held) < K - 1:
        raise ValueError("no two neighbouring isotherms share a range: give their shifts "
                         "(shifts=) or measure overlapping isotherms")
    # An isotherm is determined where at least one comparison with a
    # neighbour fixes its shift; a comparison between two determined
    # isotherms counts with its error, however large; the others are set
    # aside, and their isotherms' shifts come from the WLF fitted to the rest.
    good = errors <= _UNDETERMINED
    determined = np.zeros(K, dtype=bool)
    determined[:-1] |= good
    determined[1:] |= good
    for k in held:
        determined[k] = True
    linked = determined[:-1] & determined[1:] & np.isfinite(steps) & np.isfinite(errors)
    measured = np.where(np.isfinite(errors), errors, np.inf)  # every pair's own error
    compared = steps  # and its own step (steps is masked into a new array below)
    steps = np.where(linked, steps, np.nan)
    errors = np.where(linked, errors, np.inf)

    join = _Join(means, Tr, held)
    p = join.start(steps)
    finite = np.isfinite(steps) & np.isfinite(errors)

    def pairs(q):
        return (q[3:][finite] - steps[finite]) / errors[finite]

    def residuals(q):
        return np.concatenate([pairs(q), join.prior(q)])

    found = _solve(residuals, p, join.bounds())
    # The pairs' own covariance, kept beside the refinement's: the pairs'
    # errors come from the profile of their chi^2 and see a cost that is
    # flatter than its curvature says; the refinement's from every point.
    covs = [_errors(found, join)]
    if refine:
        try:
            refined = _refine([c if d else None for c, d in zip(curves, determined)],
                              sign, use, join, found.x, alone, vertical, pairs,
                              _limits(join, steps, errors))
            if refined.success or refined.cost < found.cost:
                found = refined
                covs.append(_errors(found, join))
        except (ValueError, np.linalg.LinAlgError):
            pass
    s = join.shifts(found.x)
    if not held:
        weight = _reference_weights(means, Tr)
        s = s - float(weight @ s)
        B = np.eye(K) - np.outer(np.ones(K), weight)
        variance = np.max([np.diag(B @ c @ B.T) for c in covs], axis=0)
        # A step the data leave open (the prior's and the WLF's) is as
        # uncertain as it is large, or as its pair's comparison says where
        # that says less: every shift whose link to T_ref crosses one
        # carries that, not only the prior's half decade.
        gaps = np.where(linked, 0.0, np.minimum(np.diff(-s) ** 2, measured ** 2))
        S = np.zeros((K, K - 1))
        for k in range(1, K):
            S[k, :k] = -1.0
        M = B @ S
        variance = variance + (M * M) @ gaps
    else:
        variance = np.max([np.diag(c) for c in covs], axis=0)
        for k, v in held.items():
            s[k] = v
    errors = np.sqrt(np.maximum(variance, 0.0) + _RESOLUTION ** 2 * (np.abs(s) > 0))
    for k in held:
        errors[k] = 0.0
    s = _on_wlf(s, errors, determined, means, Tr, place)
    if not held:
        s = _zero_placed(s, errors, determined, means, Tr, place, (compared, measured))
    return s, errors, determined


def _limits(join, steps, errors):
    """Bounds on the refinement's parameters: each step with a pair's
    comparison within `_REFINED` of that pair's errors."""
    lo, hi = join.bounds()
    lo, hi = lo.copy(), hi.copy()
    known = np.isfinite(steps) & np.isfinite(errors)
    lo[3:][known] = np.maximum(lo[3:][known], steps[known] - _REFINED * errors[known])
    hi[3:][known] = steps[known] + _REFINED * errors[known]
    return lo, hi


def _on_wlf(s, errors, determined, means, Tr, place=None):
    """The isotherms the data leave undetermined moved onto the WLF fitted
    to the determined ones, weighed by their errors: the joint solution
    only holds them within the prior's half decade of its own WLF, which
    the refinement bends towards the hot end, and the cold end is where an
    FE deck extrapolates.  Their errors stay those of the prior, since the
    data say nothing more; log a_T stays strictly falling."""
    if determined.all() or determined.sum() < 3:
        return s
    try:
        e = np.maximum(errors[determined], _STEP)
        wlf = _fitter(place, Tr)(means[determined], s[determined], e)
    except ValueError:
        return s
    out = s.copy()
    K = s.size
    # The isotherm that stands for T_ref itself (outside the isotherms'
    # range) keeps its 0.
    anchor = (_reference_weights(means, Tr) == 1.0) & (not means[0] <= Tr <= means[-1])
    for k in np.flatnonzero(~determined)[::-1]:  # hot to cold: each bound by the one after
        try:
            v = float(wlf.log10_shift(means[k]))
        except ValueError:  # beyond the fitted WLF's pole
            continue
        if not math.isfinite(v) or anchor[k]:
            continue
        if k + 1 < K:
            v = max(v, out[k + 1] + _STEP)
        if k > 0 and determined[k - 1]:
            v = min(v, out[k - 1] - _STEP)
        out[k] = v
    return out


def _fitter(place, Tr):
    """`place`, or a WLF through 0 at T_ref: the shift function that
    flagged isotherms are placed on, fitted as f(T, log10_shift, errors)."""
    return place or (lambda T, y, e: WLF.fit(T, y, Tr, errors=e))


def _zero_placed(s, errors, determined, means, Tr, place=None, pairs=None):
    """The shifts with T_ref's zero where an isotherm placed on the shift
    function takes part in it (T_ref between a flagged isotherm and a
    determined one).  The joint solution counted every shift from a zero
    resting on that isotherm's stale value: each determined shift stood
    0.3 decade off on stand-in relaxation isotherms.  The zero then comes
    from the pair's own comparison (`pairs`: each pair's step and error),
    where it gives a step within `_PRIOR`; else from the shift function
    through the determined shifts, free to move them all by one constant.
    The flagged isotherms are placed again from there."""
    weight = _reference_weights(means, Tr)
    # (Outside the isotherms' range the nearest isotherm stands for T_ref
    # and keeps its 0.)
    inside = means[0] <= Tr <= means[-1]
    if not inside or not np.any(weight[~determined]) or determined.sum() < 3:
        return s
    k = int(np.clip(np.searchsorted(means, Tr) - 1, 0, means.size - 2))
    if pairs is not None and determined[k] != determined[k + 1]:
        # However uncertain the pair's step, only the flagged isotherm's
        # share of the zero carries it: with s_k = s_k+1 + step and
        # w_k s_k + w_k+1 s_k+1 = 0, the determined one sits at -w_k step
        # (hotter) or w_k+1 step (colder).
        step, error = pairs[0][k], pairs[1][k]
        if math.isfinite(step) and error <= _PRIOR:
            d = k + 1 if determined[k + 1] else k
            target = -weight[k] * step if d == k + 1 else weight[k + 1] * step
            return _on_wlf(np.where(determined, s + (target - s[d]), s), errors, determined,
                           means, Tr, place)
    T, y = means[determined], s[determined]
    e = np.maximum(errors[determined], _STEP)
    fit = _fitter(place, Tr)

    def misfit(c):
        try:
            return float(np.sum(((fit(T, y - c, e).log10_shift(T) - (y - c)) / e) ** 2))
        except (ValueError, np.linalg.LinAlgError):
            return math.inf

    reach = max(1.0, 3.0 * float(np.max(e)))
    found = optimize("minimize_scalar")(misfit, bounds=(-reach, reach), method="bounded",
                                        options={"xatol": 1e-4})
    if not (math.isfinite(found.fun) and found.fun <= misfit(0.0)):
        return s
    return _on_wlf(s - float(found.x), errors, determined, means, Tr, place)


def _reference_weights(means, Tr):
    """w such that w @ s is the shift at T_ref itself: interpolated between
    the isotherms on either side of it, or the nearest isotherm's, outside
    their range."""
    K = means.size
    if not means[0] <= Tr <= means[-1]:
        return np.eye(K)[int(np.argmin(np.abs(means - Tr)))]
    return np.array([np.interp(Tr, means, np.eye(K)[k]) for k in range(K)])
