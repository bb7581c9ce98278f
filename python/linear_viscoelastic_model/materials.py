"""Materials with many relaxation times: the generalized Maxwell model
(Prony series), fitting it to measured histories, dynamic moduli and
time-temperature superposition.

Every stress history here comes from the library's one function: a branch
of modulus E_i and relaxation time tau_i is the library's response with
viscosity tau_i and modulus 1, scaled by E_i, so that tau_i enters exactly
as its binary32 value and a history is exact on any time grid.
"""

import csv
import math
import numbers
import os
from dataclasses import dataclass

import numpy as np

__all__ = ["GeneralizedMaxwell", "FitResult", "fit_generalized_maxwell", "fit_maxwell",
           "reduced_time", "GAS_CONSTANT"]

GAS_CONSTANT = 8.314462618  # J/(mol K)
_F32_MAX = float(np.finfo(np.float32).max)


def _stress_module():
    from . import stress  # the package's front end; imported late to avoid a cycle
    return stress


def _vector(name, values):
    """A 1-D float64 array of finite values, or ValueError naming `name`."""
    try:
        a = np.array(values, dtype=np.float64, ndmin=1)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be real numbers, got {values!r}") from None
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {a.shape}")
    bad = ~np.isfinite(a)
    if bad.any():
        raise ValueError(f"{name} must be finite, got {a[bad][0]!r} at index {np.flatnonzero(bad)[0]}")
    return a


def _binary32(name, a):
    """The binary32 values of positive `a`, which must neither overflow nor
    round to 0: they are relaxation times the library takes as binary32."""
    too_large = a > _F32_MAX
    if too_large.any():
        raise ValueError(f"{name} must fit binary32: {a[too_large][0]!r} is larger than {_F32_MAX:g}")
    narrow = a.astype(np.float32)
    vanished = narrow == 0
    if vanished.any():
        raise ValueError(f"{name} must fit binary32: {a[vanished][0]!r} rounds to 0")
    return narrow


class GeneralizedMaxwell:
    """An equilibrium spring E_inf in parallel with Maxwell branches
    (E_i, tau_i): relaxation modulus E(t) = E_inf + sum_i E_i exp(-t/tau_i).

    moduli, relaxation_times : 1-D, the same length (0 or more); E_i >= 0
        and tau_i > 0, all finite, tau_i within binary32's range.
    equilibrium_modulus : E_inf >= 0; 0 for a liquid.

    An immutable value: equal models compare equal and hash alike.  The
    closed forms use tau_i as given; stress() uses its binary32 value, as
    the library takes it (they differ by under 6e-8 relatively).
    """

    __slots__ = ("_moduli", "_relaxation_times", "_equilibrium_modulus", "_tau32")

    def __init__(self, moduli, relaxation_times, equilibrium_modulus=0.0):
        E = _vector("moduli", moduli)
        tau = _vector("relaxation_times", relaxation_times)
        if E.shape != tau.shape:
            raise ValueError(f"moduli and relaxation_times must have the same length, "
                             f"got {E.size} and {tau.size}")
        if (E < 0).any():
            raise ValueError(f"moduli must be >= 0, got {E[E < 0][0]!r}")
        if (tau <= 0).any():
            raise ValueError(f"relaxation_times must be > 0, got {tau[tau <= 0][0]!r}")
        tau32 = _binary32("relaxation_times", tau)
        if isinstance(equilibrium_modulus, bool) or not isinstance(equilibrium_modulus, numbers.Real):
            raise ValueError(f"equilibrium_modulus must be a real number, got {equilibrium_modulus!r}")
        E_inf = float(equilibrium_modulus)
        if not math.isfinite(E_inf) or E_inf < 0:
            raise ValueError(f"equilibrium_modulus must be finite and >= 0, got {E_inf!r}")
        for a in (E, tau, tau32):
            a.flags.writeable = False
        object.__setattr__(self, "_moduli", E)
        object.__setattr__(self, "_relaxation_times", tau)
        object.__setattr__(self, "_equilibrium_modulus", E_inf)
        object.__setattr__(self, "_tau32", tau32)

    def __setattr__(self, name, value):
        raise AttributeError("GeneralizedMaxwell is immutable")

    moduli = property(lambda self: self._moduli, doc="E_i, read-only float64 array")
    relaxation_times = property(lambda self: self._relaxation_times, doc="tau_i, read-only")
    equilibrium_modulus = property(lambda self: self._equilibrium_modulus, doc="E_inf")

    @property
    def instantaneous_modulus(self):
        """E_0 = E_inf + sum_i E_i, the modulus a sudden step meets."""
        return self._equilibrium_modulus + float(np.sum(self._moduli))

    @property
    def n_terms(self):
        return self._moduli.size

    def __repr__(self):
        return (f"GeneralizedMaxwell(moduli={self._moduli.tolist()!r}, "
                f"relaxation_times={self._relaxation_times.tolist()!r}, "
                f"equilibrium_modulus={self._equilibrium_modulus!r})")

    def _key(self):
        return (self._moduli.tobytes(), self._relaxation_times.tobytes(), self._equilibrium_modulus)

    def __eq__(self, other):
        if not isinstance(other, GeneralizedMaxwell):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    # --- responses -------------------------------------------------------

    def stress(self, strain, time, *, threads=None):
        """Stress history under the strain history `strain` sampled at `time`,
        from an unstressed start: E_inf * (strain - strain[0]) plus each
        branch's library response (viscosity tau_i, modulus 1) times E_i,
        summed in branch order after the equilibrium term.

        Shapes and broadcasting as for linear_viscoelastic_model.stress();
        all branches of all histories are one batch call on its workers.
        """
        stress = _stress_module()
        strain = np.asarray(strain)
        time = np.asarray(time)
        if self.n_terms and strain.ndim and time.ndim:
            # Branches as one more leading axis: (..., branches, n).
            branches = stress(np.expand_dims(strain, -2), np.expand_dims(time, -2),
                              self._tau32, 1.0, threads=threads)
            shape = branches.shape[:-2] + branches.shape[-1:]
        else:
            stress(strain, time, 1.0, 1.0, threads=threads)  # the same checks, for their errors
            shape = np.broadcast_shapes(strain.shape, time.shape)
        eps = np.broadcast_to(np.asarray(strain, dtype=np.float64), shape)
        total = self._equilibrium_modulus * (eps - eps[..., :1])
        term = np.empty(shape)
        for i, E_i in enumerate(self._moduli):
            np.multiply(E_i, branches[..., i, :], out=term)
            total += term
        return total

    def relaxation_modulus(self, t):
        """E(t) = E_inf + sum_i E_i exp(-t / tau_i), for any array of t."""
        t = np.asarray(t, dtype=np.float64)
        total = np.full(t.shape, self._equilibrium_modulus)
        for E_i, tau_i in zip(self._moduli, self._relaxation_times):
            total += E_i * np.exp(-t / tau_i)
        return total

    def _dynamic(self, omega):
        w = np.asarray(omega, dtype=np.float64)
        storage = np.full(w.shape, self._equilibrium_modulus)
        loss = np.zeros(w.shape)
        for E_i, tau_i in zip(self._moduli, self._relaxation_times):
            wt = w * tau_i
            storage += E_i * wt * wt / (1.0 + wt * wt)
            loss += E_i * wt / (1.0 + wt * wt)
        return storage, loss

    def storage_modulus(self, omega):
        """E'(w) = E_inf + sum_i E_i (w tau_i)^2 / (1 + (w tau_i)^2)."""
        return self._dynamic(omega)[0]

    def loss_modulus(self, omega):
        """E''(w) = sum_i E_i w tau_i / (1 + (w tau_i)^2)."""
        return self._dynamic(omega)[1]

    def tan_delta(self, omega):
        """E''(w) / E'(w), the loss tangent."""
        storage, loss = self._dynamic(omega)
        with np.errstate(divide="ignore", invalid="ignore"):
            return loss / storage

    # --- the forms other programs use ------------------------------------

    def normalized(self):
        """(E_0, g, tau) with g_i = E_i / E_0: the form finite-element codes
        take (E_inf is then E_0 * (1 - sum g))."""
        E0 = self.instantaneous_modulus
        if E0 <= 0:
            raise ValueError("the normalized form needs a positive instantaneous modulus")
        g = self._moduli / E0
        g.flags.writeable = False
        return E0, g, self._relaxation_times

    @classmethod
    def from_normalized(cls, instantaneous_modulus, g, relaxation_times):
        """The model with E_i = E_0 g_i and E_inf = E_0 (1 - sum g), which
        needs g_i >= 0 and sum g <= 1."""
        E0 = float(instantaneous_modulus)
        if not math.isfinite(E0) or E0 <= 0:
            raise ValueError(f"instantaneous_modulus must be finite and > 0, got {instantaneous_modulus!r}")
        g = _vector("g", g)
        if (g < 0).any():
            raise ValueError(f"g must be >= 0, got {g[g < 0][0]!r}")
        total = float(math.fsum(g))
        # A sum that exceeds 1 by rounding alone (from normalized()) is 1.
        if total > 1.0 + 4 * g.size * np.finfo(float).eps:
            raise ValueError(f"sum of g must be <= 1, got {total!r}")
        return cls(E0 * g, relaxation_times, max(0.0, E0 * (1.0 - total)))

    def to_csv(self, path):
        """Writes `modulus,relaxation_time` rows, one per branch, after the
        equilibrium modulus as a row whose relaxation time is empty.
        Numbers are in their shortest exact form."""
        with open(path, "w", newline="") as f:
            f.write(self.csv_text())

    def csv_text(self):
        """The CSV form as a string (see to_csv)."""
        rows = ["modulus,relaxation_time", f"{self._equilibrium_modulus!r},"]
        rows += [f"{E!r},{tau!r}" for E, tau in zip(self._moduli.tolist(),
                                                      self._relaxation_times.tolist())]
        return "\n".join(rows) + "\n"

    @classmethod
    def from_csv(cls, path):
        """Reads the form to_csv writes: the header, then rows of modulus and
        relaxation time; at most one row, with an empty relaxation time,
        gives the equilibrium modulus (0 without one).  Blank lines are
        skipped.  ValueError names the file and line of a fault."""
        name = os.fspath(path)
        with open(path, newline="") as f:
            lines = [(k, row) for k, row in enumerate(csv.reader(f), start=1) if any(c.strip() for c in row)]
        if not lines or [c.strip() for c in lines[0][1]] != ["modulus", "relaxation_time"]:
            where = f"{name}:{lines[0][0]}" if lines else name
            raise ValueError(f"{where}: expected the header 'modulus,relaxation_time'")
        moduli, times, equilibrium = [], [], None
        for k, row in lines[1:]:
            if len(row) != 2:
                raise ValueError(f"{name}:{k}: expected 2 columns (modulus,relaxation_time), found {len(row)}")
            try:
                E = float(row[0])
                tau = float(row[1]) if row[1].strip() else None
            except ValueError:
                raise ValueError(f"{name}:{k}: not a number: {','.join(row)[:60]!r}") from None
            if tau is None:
                if equilibrium is not None:
                    raise ValueError(f"{name}:{k}: a second equilibrium modulus (empty relaxation time)")
                equilibrium = E
            else:
                moduli.append(E)
                times.append(tau)
        try:
            return cls(moduli, times, 0.0 if equilibrium is None else equilibrium)
        except ValueError as e:
            raise ValueError(f"{name}: {e}") from None


# --- fitting --------------------------------------------------------------

@dataclass(frozen=True)
class FitResult:
    """What fit_generalized_maxwell found: the model, its relative RMS
    misfit ||stress_model - stress|| / ||stress|| on the given samples, and
    its number of branches."""
    model: GeneralizedMaxwell
    relative_rms: float
    n_terms: int


def _history(strain, time, stress):
    """The three measured arrays, checked, as float64."""
    arrays = []
    for name, values in (("strain", strain), ("time", time), ("stress", stress)):
        a = np.asarray(values)
        if a.dtype.kind not in "iuf":
            raise ValueError(f"{name} must hold real numbers, got dtype {a.dtype}")
        if a.ndim != 1:
            raise ValueError(f"{name} must be 1-D, got shape {a.shape}")
        arrays.append(a.astype(np.float64))
    eps, t, sigma = arrays
    if not eps.size == t.size == sigma.size:
        raise ValueError(f"strain, time and stress must have the same length, "
                         f"got {eps.size}, {t.size} and {sigma.size}")
    if eps.size < 3:
        raise ValueError(f"at least 3 samples are needed, got {eps.size}")
    for name, a in (("strain", eps), ("time", t), ("stress", sigma)):
        bad = ~np.isfinite(a)
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name} holds {a[k]!r} at sample {k}: the data must be finite")
    if not sigma.any():
        raise ValueError("stress is zero at every sample: there is nothing to fit")
    if (eps == eps[0]).all():
        raise ValueError("strain never changes: such a history says nothing about the material")
    if not (np.diff(t) > 0).any():
        raise ValueError("time never advances: the history needs at least one positive interval")
    return eps, t, sigma


def default_relaxation_times(time, per_decade=3):
    """Log-spaced candidates from the shortest positive interval of `time`
    to its whole duration, `per_decade` a decade, as binary32 values."""
    t = np.asarray(time, dtype=np.float64)
    dt = np.diff(t)
    shortest, span = float(dt[dt > 0].min()), float(t.max() - t.min())
    decades = max(math.log10(span / shortest), 0.0)
    count = max(2, int(math.ceil(decades * per_decade)) + 1)
    return np.geomspace(shortest, max(span, shortest), count).astype(np.float32).astype(np.float64)


def _optimize(name):
    """scipy.optimize's `name`, imported when a fit first needs it."""
    try:
        from scipy import optimize
    except ImportError as e:
        raise ImportError("fitting needs scipy (Debian: apt-get install python3-scipy)") from e
    return getattr(optimize, name)


class _Design:
    """The linear problem stress ~ E_inf (strain - strain[0]) + sum_i E_i b_i,
    its columns scaled to unit norm and reduced once by QR, so that every
    subset of terms is a small non-negative least-squares problem."""

    def __init__(self, eps, t, sigma, taus, equilibrium, threads):
        stress = _stress_module()
        columns = stress(eps, t, taus.astype(np.float32), 1.0, threads=threads)  # (terms, n)
        if equilibrium:
            columns = np.vstack([(eps - eps[0])[None, :], columns])
        self.equilibrium = equilibrium
        self.taus = taus
        norms = np.sqrt(np.einsum("ij,ij->i", columns, columns))
        norms[norms == 0] = 1.0  # a column that is all zero stays out of any fit
        self.norms = norms
        q, self.r = np.linalg.qr((columns / norms[:, None]).T)
        self.qt_sigma = q.T @ sigma
        self.nnls = _optimize("nnls")

    def solve(self, terms):
        """Non-negative coefficients (unscaled) over the column indices `terms`."""
        x = np.zeros(self.r.shape[1])
        if len(terms):
            sub, _ = self.nnls(self.r[:, terms], self.qt_sigma)
            x[terms] = sub
        return x / self.norms

    def misfit(self, x):
        """||A x - sigma||^2 up to the part no column reaches (a constant)."""
        return float(np.sum((self.r @ (x * self.norms) - self.qt_sigma) ** 2))

    def model(self, x):
        branch = x[1:] if self.equilibrium else x
        keep = branch > 0
        return GeneralizedMaxwell(branch[keep], self.taus[keep],
                                  float(x[0]) if self.equilibrium else 0.0)


def fit_generalized_maxwell(strain, time, stress, *, relaxation_times=None, max_terms=13,
                            tolerance=0.01, equilibrium=True, threads=None):
    """Fits a generalized Maxwell model to a measured history, as sampled:
    any time grid (uneven, with a finite ramp), any strain path.

    With candidate relaxation times fixed (by default three a decade from
    the shortest positive interval to the whole duration), the stress is
    linear in the moduli, so non-negative least squares on the library's
    unit responses gives a sparse set of non-negative terms.  Terms are then
    dropped one at a time, each time the one whose loss the rest make up
    best, and the result is the fewest terms, at most `max_terms`, whose
    relative RMS misfit is within `tolerance`; when none is, the best fit
    with `max_terms` terms or fewer.  No modulus is ever negative.

    equilibrium : fit an equilibrium modulus E_inf (a solid) or not (E_inf = 0).

    Returns a FitResult.  Bad data raise ValueError, before any work.
    """
    eps, t, sigma = _history(strain, time, stress)
    if isinstance(max_terms, bool) or not isinstance(max_terms, numbers.Integral) or max_terms < 1:
        raise ValueError(f"max_terms must be a positive integer, got {max_terms!r}")
    if isinstance(tolerance, bool) or not isinstance(tolerance, numbers.Real) \
            or not math.isfinite(tolerance) or tolerance < 0:
        raise ValueError(f"tolerance must be a finite number >= 0, got {tolerance!r}")
    if relaxation_times is None:
        taus = default_relaxation_times(t)
    else:
        taus = _vector("relaxation_times", relaxation_times)
        if taus.size == 0 or (taus <= 0).any():
            raise ValueError("relaxation_times must be one or more positive numbers")
        taus = np.unique(_binary32("relaxation_times", taus).astype(np.float64))

    design = _Design(eps, t, sigma, taus, bool(equilibrium), threads)
    offset = 1 if equilibrium else 0
    x = design.solve(np.arange(design.r.shape[1]))
    # Backward elimination over the branches NNLS kept (E_inf, when fitted,
    # always stays: it costs no relaxation time): the best fit for each
    # number of terms, from as many as NNLS kept down to one.
    best = {}
    support = [i for i in range(offset, x.size) if x[i] > 0]
    fixed = list(range(offset))
    while True:
        best[len(support)] = x
        if len(support) <= 1:
            break
        trials = []
        for drop in support:
            rest = fixed + [i for i in support if i != drop]
            trial = design.solve(np.array(rest))
            trials.append((design.misfit(trial), drop, trial))
        _, drop, x = min(trials, key=lambda trial: trial[0])
        support = [i for i in support if i != drop and x[i] > 0]
    norm = float(np.linalg.norm(sigma))

    def result(model):
        rms = float(np.linalg.norm(model.stress(eps, t, threads=threads) - sigma)) / norm
        return FitResult(model, rms, model.n_terms)

    # The fewest terms that reach the tolerance.  Each count's best subset
    # of the grid as it stands is cheap to assess; refining its relaxation
    # times costs a few dozen evaluations, so it is tried only on the counts
    # below the first that reaches the tolerance unrefined, from the top
    # down while it succeeds.  When no count reaches the tolerance, counts
    # are refined from the bottom up until more terms stop paying (noise).
    counts = sorted(k for k in best if k <= max_terms) or [max(best)]
    plain = {k: result(design.model(best[k])) for k in counts}
    reached = [k for k in counts if plain[k].relative_rms <= tolerance]

    def refined(k):
        fit = plain[k]
        if not fit.n_terms:
            return fit
        model = _refine(eps, t, sigma, fit.model, bool(equilibrium), threads)
        better = result(model) if model is not None else fit
        return better if better.relative_rms < fit.relative_rms else fit

    if reached:
        chosen = plain[reached[0]]
        for k in reversed([k for k in counts if k < reached[0]]):
            fit = refined(k)
            if fit.relative_rms > tolerance:
                break
            chosen = fit
        return chosen
    fits, stalled = [], 0
    for k in counts:
        fit = refined(k)
        if fit.relative_rms <= tolerance:
            return fit
        stalled = stalled + 1 if fits and fit.relative_rms > 0.98 * fits[-1].relative_rms else 0
        fits.append(fit)
        if stalled == 2:
            break
    return min(fits, key=lambda fit: fit.relative_rms)


def _refine(eps, t, sigma, model, equilibrium, threads):
    """The model's relaxation times moved to fit better, each modulus the
    non-negative least-squares best for the times tried (variable
    projection), within a decade beyond the span the times started in.
    None when the optimiser fails."""
    least_squares, nnls = _optimize("least_squares"), _optimize("nnls")
    stress = _stress_module()
    ramp = (eps - eps[0])[:, None]

    def solve(log_tau):
        taus = np.exp(log_tau).astype(np.float32)
        columns = stress(eps, t, taus, 1.0, threads=threads).T  # (n, terms)
        if equilibrium:
            columns = np.hstack([ramp, columns])
        scale = np.linalg.norm(columns, axis=0)
        scale[scale == 0] = 1.0
        # The same non-negative least squares, reduced by QR to a few rows.
        q, r = np.linalg.qr(columns / scale)
        x, _ = nnls(r, q.T @ sigma)
        return taus, x / scale, columns

    def residual(log_tau):
        _, x, columns = solve(log_tau)
        return columns @ x - sigma

    start = np.log(model.relaxation_times)
    lo, hi = start.min() - math.log(10.0), start.max() + math.log(10.0)
    try:
        # Tolerances far looser than the defaults: a misfit known to 1e-5 of
        # itself decides between term counts as well, at a fraction of the
        # evaluations, each of which runs the library over the whole history.
        found = least_squares(residual, np.clip(start, lo, hi), bounds=(lo, hi), diff_step=1e-4,
                              ftol=1e-5, xtol=1e-5, max_nfev=20 * (start.size + 1))
    except (ValueError, np.linalg.LinAlgError):
        return None
    taus, x, _ = solve(found.x)
    branch = x[1:] if equilibrium else x
    keep = branch > 0
    return GeneralizedMaxwell(branch[keep], taus[keep].astype(np.float64),
                              float(x[0]) if equilibrium else 0.0)


def fit_maxwell(strain, time, stress):
    """The single Maxwell element that best fits a measured history:
    (viscosity, modulus), the two binary32 values (as Python floats) that
    the library then takes.  The relaxation time is found by a bounded
    search on its logarithm, the modulus by least squares at each; then
    the binary32 neighbours of the result are tried with the library
    itself, and the best kept.  ValueError for bad data."""
    eps, t, sigma = _history(strain, time, stress)
    stress_of = _stress_module()
    dt = np.diff(t)
    lo, hi = float(dt[dt > 0].min()) / 10, float(t.max() - t.min()) * 10

    def modulus_for(b):
        bb = float(b @ b)
        return max(float(b @ sigma) / bb, 0.0) if bb > 0 else 0.0

    def misfit(log_tau):
        b = stress_of(eps, t, float(np.float32(math.exp(log_tau))), 1.0)
        E = modulus_for(b)
        return float(np.sum((E * b - sigma) ** 2))

    # A coarse scan, then a bounded scalar search around its best point.
    grid = np.linspace(math.log(lo), math.log(hi), 49)
    k = int(np.argmin([misfit(g) for g in grid]))
    best = _optimize("minimize_scalar")(
        misfit, bounds=(grid[max(k - 1, 0)], grid[min(k + 1, grid.size - 1)]), method="bounded",
        options={"xatol": 1e-10})
    tau = float(np.float32(math.exp(best.x)))
    E = float(np.float32(modulus_for(stress_of(eps, t, tau, 1.0))))

    # Polish in binary32 with the library's own arithmetic: the pair as it
    # will be used, and its neighbours.
    def error(eta, mod):
        return float(np.sum((stress_of(eps, t, eta, mod) - sigma) ** 2))

    eta = float(np.float32(tau * E))
    candidates = {(eta, E)}  # the pair itself, even when a zero keeps it out below
    for e in (np.nextafter(np.float32(eta), np.float32(0)), np.float32(eta),
              np.nextafter(np.float32(eta), np.float32(np.inf))):
        for m in (np.nextafter(np.float32(E), np.float32(0)), np.float32(E),
                  np.nextafter(np.float32(E), np.float32(np.inf))):
            if e > 0 and m > 0:
                candidates.add((float(e), float(m)))
    return min(sorted(candidates), key=lambda pair: error(*pair))


# --- time-temperature superposition ------------------------------------------

def reduced_time(time, temperature, *, wlf=None, arrhenius=None):
    """Reduced time xi(t) = integral of dt / a_T(T(t)) over a temperature
    history, by the trapezoidal rule over the samples, from xi = 0 at the
    first sample.  Give exactly one shift factor:

    wlf=(C1, C2, T_ref) : log10 a_T = -C1 (T - T_ref) / (C2 + T - T_ref)
    arrhenius=(Ea, T_ref) : ln a_T = (Ea / R) (1/T - 1/T_ref), Ea in J/mol,
        T and T_ref in kelvin, R = GAS_CONSTANT.

    time and temperature broadcast together; the last axis is the sample
    axis.  Feeding xi as the time argument of stress() gives the response
    at varying temperature: the library takes any time grid.
    """
    if (wlf is None) == (arrhenius is None):
        raise ValueError("give exactly one of wlf=(C1, C2, T_ref) and arrhenius=(Ea, T_ref)")
    t = np.asarray(time, dtype=np.float64)
    T = np.asarray(temperature, dtype=np.float64)
    try:
        t, T = np.broadcast_arrays(t, T)
    except ValueError:
        raise ValueError(f"time {t.shape} and temperature {T.shape} do not broadcast") from None
    if t.ndim == 0 or t.shape[-1] == 0:
        raise ValueError("time and temperature need a sample axis with at least one sample")
    for name, a in (("time", t), ("temperature", T)):
        if not np.isfinite(a).all():
            raise ValueError(f"{name} must be finite")
    if wlf is not None:
        C1, C2, T_ref = (float(v) for v in wlf)
        shifted = C2 + T - T_ref
        if (shifted <= 0).any():
            raise ValueError(f"WLF is undefined at temperatures at or below T_ref - C2 = {T_ref - C2!r}")
        log_inverse_shift = C1 * (T - T_ref) / shifted * math.log(10.0)  # ln(1 / a_T)
    else:
        Ea, T_ref = (float(v) for v in arrhenius)
        if (T <= 0).any() or T_ref <= 0:
            raise ValueError("Arrhenius needs temperatures in kelvin, above 0")
        log_inverse_shift = -(Ea / GAS_CONSTANT) * (1.0 / T - 1.0 / T_ref)
    rate = np.exp(log_inverse_shift)  # 1 / a_T
    steps = np.diff(t, axis=-1) * (rate[..., 1:] + rate[..., :-1]) / 2.0
    xi = np.zeros(t.shape)
    np.cumsum(steps, axis=-1, out=xi[..., 1:])
    return xi
