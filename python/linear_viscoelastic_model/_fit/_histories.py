"""Measured histories as fitting problems: a strain (or stress) history
and its response, whose columns are the library's unit responses, streamed
a block of rows at a time."""

import math

import numpy as np

from .._common import flow, workers
from .._library import compiled_core
from .._validation import F32_MAX, vector
from ._problem import BLOCK, F32_TINY, KelvinTerms, MaxwellTerms, norm
from ._noise import median_sigma, neighbour_levels, neighbour_residuals, noise_scale, trimmed_rms
from ._results import SPAN_MARGIN


def history(first, second, third, names):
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


def check_history(eps, t, sigma, drive="strain", response="stress"):
    if not sigma.any():
        raise ValueError(f"{response} is zero at every sample: there is nothing to fit")
    if (eps == eps[0]).all():
        raise ValueError(f"{drive} never changes: such a history says nothing about the material")
    if not (np.diff(t) > 0).any():
        raise ValueError("time never advances: the history needs at least one positive interval")


def unit_response_blocks(drive, t, taus, threads, rows=lambda done, total: None):
    """(rows, u) for each block of a history's rows in turn: u[i] the
    library's unit responses to `drive` for taus[i] over those rows (the
    core runs the library's recurrence, carrying each state across blocks,
    so that no whole response is ever held)."""
    core = compiled_core()
    tau32 = np.ascontiguousarray(taus, dtype=np.float32)
    state = np.zeros(tau32.size)
    n_workers = workers(threads)
    # Several blocks per call: each call hands its branches to the pool
    # once, and waits for them once.
    chunk = 8 * BLOCK
    for first in range(0, t.size, chunk):
        u = np.empty((tau32.size, min(chunk, t.size - first)))
        core.advance_unit_responses(drive, t, tau32, state, first, u, n_workers)
        rows(first + u.shape[1], t.size)
        for j in range(0, u.shape[1], BLOCK):
            yield slice(first + j, first + min(j + BLOCK, u.shape[1])), u[:, j:j + BLOCK]


class Measured:
    """A measured history: the drive and the response, the target scaled
    to max |response| = 1 (so that no square under- or overflows) and
    weighted by the noise's own scale, and the misfit of a model's
    `predict` in that weighting with its worst error relative to
    max |response|.

    Where the noise grows with the response (a gain's, relative), the
    samples are weighed by the inverse of its scale: least squares that
    weigh all alike let the large late samples, the noisiest, set the
    early ones' fit, where the glassy compliance (or modulus) is measured
    most precisely.  Where it is a sensor's floor (absolute), all weigh
    alike."""

    def __init__(self, free, drive, t, response, threads):
        super().__init__(free, threads)
        self.drive, self.t, self.response = drive, t, response
        self.scale = float(np.max(np.abs(response)))
        self.w, self.noise = noise_weights(t, response / self.scale)
        self.target = self.w * response / self.scale
        self.norm = norm(self.w * response)
        self.size = t.size
        dt = np.diff(t)
        shortest, span = float(dt[dt > 0].min()), float(t.max() - t.min())
        self.span = shortest, span
        margin = 10.0 ** SPAN_MARGIN
        self.shortest = max(shortest / margin, F32_TINY)
        self.longest = min(span * margin, F32_MAX)

    def blocks(self, taus):
        for rows, block in self.unweighted_blocks(taus):
            block *= self.w[rows, None]
            yield block

    def noise_misfit(self):
        """The misfit that the response's own scatter leaves: its noise (the
        scatter about the curve through each point's neighbours, in time)
        in the fit's weighting, over the weighted response's RMS.  Weighed,
        from the noise's scale at each sample that the weights came from
        (the residuals of the weighted samples would count a loading kink,
        weighed up with the small early samples, as noise)."""
        if self.noise is not None:
            return norm(self.w * self.noise) / norm(self.target)
        sigma = trimmed_rms(neighbour_residuals(self.t, self.target))
        return sigma * math.sqrt(self.t.size) / norm(self.target)

    def extrapolation(self, model):
        return ()

    def assess(self, model):
        error = self.predict(model) - self.response
        return norm(self.w * error) / self.norm, float(np.max(np.abs(error))) / self.scale


# The smallest weight, against the largest, that noise_weights gives: the
# noise of a sample at rest (a relative noise's 0) is at least a
# thousandth of the largest sample's.
_WEIGHT_RANGE = 1e3

# The samples (in their order) whose mean level sets each one's weight.
_LEVEL_SAMPLES = 11

# The least relative noise that weighs the samples: below it the data are
# as good as exact (binary32 times alone leave 6e-8), and the residuals
# the noise is estimated from are the curve's own bends.
_RELATIVE_LEAST = 1e-5


def noise_weights(t, y):
    """(weights, noise): weights proportional to 1 / the noise's scale at
    each sample (`y` scaled to max |y| = 1), the largest 1, and that scale;
    all 1 and None where the noise is absolute (its relative part smaller
    than its absolute one at the median sample), and for a history too
    short or too clean to tell."""
    a, b = noise_scale(t, y)
    if not (b > _RELATIVE_LEAST and b * float(np.median(np.abs(y))) > a):
        return np.ones(t.size), None
    # The level from a moving mean of the neighbours: from each sample's own
    # value, the weighted sample would carry no noise at all (w y = 1 / b).
    level = np.convolve(np.abs(y), np.full(_LEVEL_SAMPLES, 1.0 / _LEVEL_SAMPLES), "same")
    scale = np.sqrt(max(a, b / _WEIGHT_RANGE) ** 2 + (b * level) ** 2)
    # The relative noise again, from the larger half of the samples alone:
    # the smaller ones' residuals carry the fast early bends (a loading
    # ramp, a short retardation time) that the neighbours do not follow.
    values, r = neighbour_levels(t, y)
    upper = np.abs(values) >= np.median(np.abs(values))
    relative = median_sigma(r[upper] / np.abs(values[upper]))
    return scale.min() / scale, relative * level


class MaxwellHistory(Measured, MaxwellTerms):
    def __init__(self, eps, t, sigma, equilibrium, threads):
        super().__init__(equilibrium, eps, t, sigma, threads)
        self.unit = self.scale  # the target is the stress over its largest

    def unweighted_blocks(self, taus):
        eps = self.drive
        target = self.response / self.scale
        for rows, u in unit_response_blocks(eps, self.t, taus, self.threads, self.rows):
            ramp = [eps[rows] - eps[0]] if self.fixed else []
            yield rows, np.vstack(ramp + [u, target[rows]]).T

    def predict(self, model):
        return model.stress(self.drive, self.t, threads=self.threads)


class CreepHistory(Measured, KelvinTerms):
    def __init__(self, sigma, t, eps, fluidity, threads):
        super().__init__(fluidity, sigma, t, eps, threads)
        # The strain per unit fluidity: the trapezoidal integral of stress,
        # as GeneralizedKelvin.strain takes it.
        self.flow_column = flow(sigma, t) if self.free else None

    def unweighted_blocks(self, taus):
        # Columns: stress (J_g), flow (fluidity), then each element, whose
        # strain per unit J_j is stress less the library's unit response.
        sigma = self.drive
        target = self.response / self.scale
        for rows, u in unit_response_blocks(sigma, self.t, taus, self.threads, self.rows):
            parts = [sigma[rows]] + ([self.flow_column[rows]] if self.free else [])
            yield rows, np.vstack([p / self.scale for p in parts] +
                                  [(sigma[rows] - u) / self.scale, target[rows]]).T

    def predict(self, model):
        return model.strain(self.drive, self.t, threads=self.threads)
