"""Time-temperature superposition: shift functions, reduced time and
master curves from isotherms."""

import math
from dataclasses import dataclass

import numpy as np

from ._library import optimize
from ._validation import real, vector

__all__ = ["WLF", "Arrhenius", "PolynomialShift", "reduced_time", "master_curve", "MasterCurve",
           "GAS_CONSTANT"]

GAS_CONSTANT = 8.314462618  # J/(mol K)


class _Shift:
    """What every shift function has: log10 a_T over an array of T."""

    def shift_factor(self, temperature):
        """a_T = 10 ** log10_shift(T)."""
        return 10.0 ** self.log10_shift(temperature)


@dataclass(frozen=True)
class WLF(_Shift):
    """Williams-Landel-Ferry: log10 a_T = -C1 (T - T_ref) / (C2 + T - T_ref).

    Parameters
    ----------
    c1, c2 : float
        C2 in the temperature's unit (kelvin or degrees Celsius alike).
    reference_temperature : float

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> float(lvm.WLF(17.44, 51.6, 100.0).log10_shift(100.0))
    -0.0
    """
    c1: float
    c2: float
    reference_temperature: float

    def __post_init__(self):
        for name in ("c1", "c2", "reference_temperature"):
            object.__setattr__(self, name, real(name, getattr(self, name)))

    def log10_shift(self, temperature):
        """log10 a_T; ValueError at or below T_ref - C2, where WLF has its pole.

        Examples
        --------
        >>> import linear_viscoelastic_model as lvm
        >>> float(lvm.WLF(9.0, 100.0, 20.0).log10_shift(120.0))
        -4.5
        """
        d = np.asarray(temperature, dtype=np.float64) - self.reference_temperature
        if (self.c2 + d <= 0).any():
            raise ValueError(f"WLF is undefined at or below T_ref - C2 = "
                             f"{self.reference_temperature - self.c2!r}")
        return -self.c1 * d / (self.c2 + d)

    @classmethod
    def fit(cls, temperature, log10_shift, reference_temperature):
        """C1 and C2 by least squares on log10 a_T, T_ref given.

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.linspace(-20.0, 60.0, 9)
        >>> w = lvm.WLF.fit(T, lvm.WLF(9.0, 100.0, 20.0).log10_shift(T), 20.0)
        >>> round(w.c1, 6), round(w.c2, 4)
        (9.0, 100.0)
        """
        T, y = _pairs(temperature, log10_shift)
        Tr = real("reference_temperature", reference_temperature)
        d = T - Tr
        use = np.abs(y) > 1e-12
        if use.sum() < 2:
            raise ValueError("fitting WLF needs at least 2 temperatures away from the reference")
        # d / y = -(C2 + d) / C1 is linear in d: a start for least squares.
        slope, intercept = np.polyfit(d[use], d[use] / y[use], 1)
        c1 = -1.0 / slope if slope else 10.0
        c2 = intercept * -c1
        if not (math.isfinite(c1) and math.isfinite(c2)) or c2 <= -d.min():
            c1, c2 = 10.0, max(50.0, 1.0 - d.min())
        least_squares = optimize("least_squares")

        def residual(p):
            return -p[0] * d / (p[1] + d) - y

        found = least_squares(residual, [c1, c2], bounds=([-np.inf, -d.min() + 1e-9],
                                                           [np.inf, np.inf]))
        return cls(float(found.x[0]), float(found.x[1]), Tr)


@dataclass(frozen=True)
class Arrhenius(_Shift):
    """log10 a_T = Ea / (R ln 10) (1/T - 1/T_ref), T in kelvin.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> round(float(lvm.Arrhenius(1e5, 300.0).log10_shift(300.0)), 12)
    0.0
    """
    activation_energy: float
    reference_temperature: float

    def __post_init__(self):
        object.__setattr__(self, "activation_energy", real("activation_energy",
                                                           self.activation_energy))
        object.__setattr__(self, "reference_temperature",
                           real("reference_temperature", self.reference_temperature,
                                minimum=0.0, strict=True))

    def log10_shift(self, temperature):
        """log10 a_T; ValueError for T <= 0 (kelvin).

        Examples
        --------
        >>> import linear_viscoelastic_model as lvm
        >>> round(float(lvm.Arrhenius(1e5, 300.0).log10_shift(310.0)), 4)
        -0.5617
        """
        T = np.asarray(temperature, dtype=np.float64)
        if (T <= 0).any():
            raise ValueError("Arrhenius needs temperatures in kelvin, above 0")
        return self.activation_energy / (GAS_CONSTANT * math.log(10.0)) * (
            1.0 / T - 1.0 / self.reference_temperature)

    @classmethod
    def fit(cls, temperature, log10_shift, reference_temperature):
        """Ea by least squares (log10 a_T is linear in 1/T - 1/T_ref).

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.linspace(280.0, 340.0, 7)
        >>> round(lvm.Arrhenius.fit(T, lvm.Arrhenius(1e5, 300.0).log10_shift(T), 300.0)
        ...       .activation_energy)
        100000
        """
        T, y = _pairs(temperature, log10_shift)
        Tr = real("reference_temperature", reference_temperature, minimum=0.0, strict=True)
        if (T <= 0).any():
            raise ValueError("Arrhenius needs temperatures in kelvin, above 0")
        u = (1.0 / T - 1.0 / Tr) / (GAS_CONSTANT * math.log(10.0))
        if not (u @ u) > 0:
            raise ValueError("fitting Arrhenius needs a temperature away from the reference")
        return cls(float(u @ y / (u @ u)), Tr)


@dataclass(frozen=True)
class PolynomialShift(_Shift):
    """log10 a_T = sum_k c_k (T - T_ref)^k, k = 1 .. len(coefficients).

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> float(lvm.PolynomialShift((-0.1, 0.001), 20.0).log10_shift(30.0))
    -0.9
    """
    coefficients: tuple
    reference_temperature: float

    def __post_init__(self):
        c = tuple(float(v) for v in vector("coefficients", self.coefficients))
        object.__setattr__(self, "coefficients", c)
        object.__setattr__(self, "reference_temperature",
                           real("reference_temperature", self.reference_temperature))

    def log10_shift(self, temperature):
        """log10 a_T = sum_k c_k (T - T_ref)^k.

        Examples
        --------
        >>> import linear_viscoelastic_model as lvm
        >>> float(lvm.PolynomialShift((-0.1,), 20.0).log10_shift(40.0))
        -2.0
        """
        d = np.asarray(temperature, dtype=np.float64) - self.reference_temperature
        total = np.zeros(d.shape)
        for k, c in enumerate(self.coefficients, start=1):
            total += c * d ** k
        return total

    @classmethod
    def fit(cls, temperature, log10_shift, reference_temperature, degree=2):
        """The coefficients by least squares.

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> T = np.linspace(0.0, 40.0, 5)
        >>> p = lvm.PolynomialShift.fit(T, -0.1 * (T - 20.0), 20.0, degree=1)
        >>> [round(c, 12) for c in p.coefficients]
        [-0.1]
        """
        T, y = _pairs(temperature, log10_shift)
        Tr = real("reference_temperature", reference_temperature)
        d = T - Tr
        A = np.stack([d ** k for k in range(1, degree + 1)], axis=1)
        c, *_ = np.linalg.lstsq(A, y, rcond=None)
        return cls(tuple(float(v) for v in c), Tr)


def _pairs(temperature, log10_shift):
    T = vector("temperature", temperature)
    y = vector("log10_shift", log10_shift)
    if T.shape != y.shape:
        raise ValueError("temperature and log10_shift must have the same length")
    return T, y


def reduced_time(time, temperature, *, shift=None, wlf=None, arrhenius=None):
    """Reduced time xi(t) = integral of dt / a_T(T(t)) over a temperature history.

    By the trapezoidal rule over the samples, from xi = 0 at the first
    sample.  Feeding xi as the time argument of `stress` gives the response
    at varying temperature.

    Parameters
    ----------
    time, temperature : array_like, shape (..., n)
        Broadcast together; the last axis is the sample axis.
    shift : WLF, Arrhenius or PolynomialShift, optional
        The shift function.  Or, as in earlier releases,
        ``wlf=(C1, C2, T_ref)`` or ``arrhenius=(Ea, T_ref)``; give exactly one.

    Returns
    -------
    ndarray

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> lvm.reduced_time([0.0, 1.0, 2.0], 20.0, shift=lvm.WLF(9.0, 100.0, 20.0)).tolist()
    [0.0, 1.0, 2.0]
    """
    given = [s for s in (shift, wlf, arrhenius) if s is not None]
    if len(given) != 1:
        raise ValueError("give exactly one of shift=, wlf=(C1, C2, T_ref) and arrhenius=(Ea, T_ref)")
    if wlf is not None:
        shift = WLF(*wlf)
    elif arrhenius is not None:
        shift = Arrhenius(*arrhenius)
    elif not isinstance(shift, _Shift):
        raise TypeError(f"shift must be a WLF, Arrhenius or PolynomialShift, got "
                        f"{type(shift).__name__}")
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
    rate = 10.0 ** -shift.log10_shift(T)  # 1 / a_T
    steps = np.diff(t, axis=-1) * (rate[..., 1:] + rate[..., :-1]) / 2.0
    xi = np.zeros(t.shape)
    np.cumsum(steps, axis=-1, out=xi[..., 1:])
    return xi


# --- master curves ---------------------------------------------------------------

@dataclass(frozen=True)
class MasterCurve:
    """Isotherms shifted onto one curve at the reference temperature.

    Attributes
    ----------
    x : ndarray
        Reduced frequency (f a_T) or reduced time (t / a_T), every point,
        sorted ascending.
    moduli : tuple of ndarray
        The moduli given, in the same order as `x`.
    temperature : ndarray
        Each point's measured temperature.
    isotherm_temperatures : ndarray
        Mean temperature of each isotherm, ascending.
    log10_shifts : ndarray
        log10 a_T of each isotherm (0 at the reference isotherm).
    reference_temperature : float
    domain : str
        'frequency' or 'time'.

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

    def fit_shift(self, kind="wlf", **options):
        """A shift function fitted to (isotherm_temperatures, log10_shifts).

        kind is 'wlf', 'arrhenius' (temperatures in kelvin) or 'polynomial'
        (``degree=`` in options).

        Examples
        --------
        >>> import numpy as np, linear_viscoelastic_model as lvm
        >>> mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), np.array([0.0, 10.0, 30.0]),
        ...                      lvm.WLF(9.0, 100.0, 20.0).log10_shift([0.0, 10.0, 30.0]), 20.0,
        ...                      "frequency")
        >>> w = mc.fit_shift("wlf")
        >>> round(w.c1, 6), round(w.c2, 4)
        (9.0, 100.0)
        """
        cls = {"wlf": WLF, "arrhenius": Arrhenius, "polynomial": PolynomialShift}.get(kind)
        if cls is None:
            raise ValueError(f"kind must be 'wlf', 'arrhenius' or 'polynomial', got {kind!r}")
        return cls.fit(self.isotherm_temperatures, self.log10_shifts,
                       self.reference_temperature, **options)


def _isotherms(T, label, tolerance):
    """Index arrays, one per isotherm, ordered by mean temperature."""
    if label is not None:
        label = np.asarray(label)
        if label.shape != T.shape:
            raise ValueError("isotherm must give one label per point")
        groups = [np.flatnonzero(label == v) for v in np.unique(label)]
    else:
        order = np.argsort(T, kind="stable")
        breaks = np.flatnonzero(np.diff(T[order]) > tolerance) + 1
        groups = np.split(order, breaks)
    return sorted(groups, key=lambda g: float(np.mean(T[g])))


def _curves(x, moduli, idx):
    """log x and the log curves of one isotherm, sorted by x; with two
    moduli (E', E''), tan delta as well, which needs no vertical shift and
    keeps its slope where E' is flat (the glassy region)."""
    order = idx[np.argsort(x[idx])]
    logs = [np.log10(m[order]) for m in moduli]
    if len(moduli) == 2:
        logs.append(logs[1] - logs[0])
    return np.log10(x[order]), np.array(logs)


def _mismatch(a, b, s):
    """Mean squared distance between curves b shifted by s along log x and
    curves a, over their overlap (each side's points interpolated on the
    other); inf when they share fewer than 2 points."""
    xa, ya = a
    xb, yb = b[0] + s, b[1]
    total, count = 0.0, 0
    for (x1, y1), (x2, y2) in (((xa, ya), (xb, yb)), ((xb, yb), (xa, ya))):
        inside = (x1 >= x2[0]) & (x1 <= x2[-1])
        if inside.sum() < 1:
            continue
        for row in range(y1.shape[0]):
            diff = np.interp(x1[inside], x2, y2[row]) - y1[row][inside]
            total += float(diff @ diff)
            count += int(inside.sum())
    return total / count if count >= 4 else math.inf


def _best_shift(anchor, curve, sign, colder, start):
    """The shift of `curve` onto `anchor` (already shifted): a scan over 30
    decades on the side that keeps log a_T falling as T rises (a colder
    isotherm moves to higher reduced frequency), then a bounded search
    around the best point."""
    direction = sign if colder else -sign
    grid = np.sort(start + direction * np.arange(0.0, 30.0001, 0.05))
    costs = np.array([_mismatch(anchor, curve, s) for s in grid])
    if not np.isfinite(costs).any():
        raise ValueError("an isotherm shares no range with its neighbour: give its shift "
                         "(shifts=) or measure overlapping isotherms")
    k = int(np.argmin(costs))
    found = optimize("minimize_scalar")(lambda s: _mismatch(anchor, curve, s),
                                         bounds=(grid[max(k - 1, 0)], grid[min(k + 1, grid.size - 1)]),
                                         method="bounded", options={"xatol": 1e-6})
    s = float(found.x) if found.fun <= costs[k] else float(grid[k])
    return sign * s


def master_curve(temperature, x, *moduli, reference_temperature, domain="frequency",
                 isotherm=None, shifts=None, temperature_tolerance=1.0):
    """Shift isotherms horizontally onto one master curve.

    Parameters
    ----------
    temperature : array_like, shape (n,)
        Each point's measured temperature.
    x : array_like, shape (n,)
        Frequency (``domain='frequency'``) or time (``domain='time'``), > 0.
    *moduli : array_like, shape (n,)
        One or more moduli at those points, > 0: E' and E'' for DMA, E(t)
        for relaxation.  Every modulus given is used for the shifts.
    reference_temperature : float
    domain : {'frequency', 'time'}
    isotherm : array_like, shape (n,), optional
        A label per point; without it, points whose temperatures agree to
        within `temperature_tolerance` (logged temperatures drift by tenths
        of a kelvin) form one isotherm.
    shifts : dict, optional
        log10 a_T to use for some isotherms, by label (or, without labels,
        by index in order of temperature); the others are found.

    Returns
    -------
    MasterCurve

    Notes
    -----
    Each isotherm is shifted onto its neighbour nearer the reference, outward
    from the isotherm nearest the reference temperature (shift 0).  The
    shift minimises the mean squared distance between log moduli over the
    overlap (at least 4 points); with E' and E'', tan delta counts as well,
    which keeps a slope where E' is flat and a shift of E' alone is
    ill-conditioned (the glassy region).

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
    >>> np.round(mc.log10_shifts, 2).tolist()
    [1.0, 0.0, -0.82]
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
    if domain not in ("frequency", "time"):
        raise ValueError(f"domain must be 'frequency' or 'time', got {domain!r}")
    sign = 1.0 if domain == "frequency" else -1.0
    groups = _isotherms(T, isotherm, real("temperature_tolerance", temperature_tolerance,
                                         minimum=0.0))
    keys = [np.asarray(isotherm)[g[0]].item() for g in groups] if isotherm is not None \
        else list(range(len(groups)))
    given = dict(shifts or {})
    unknown = set(given) - set(keys)
    if unknown:
        raise ValueError(f"shifts names isotherms that are not there: {sorted(unknown)!r}")
    means = np.array([float(np.mean(T[g])) for g in groups])
    curves = [_curves(xs, mods, g) for g in groups]
    ref = int(np.argmin(np.abs(means - Tr)))
    log_shift = np.full(len(groups), np.nan)
    log_shift[ref] = float(given.get(keys[ref], 0.0))
    # Outward from the reference: each isotherm onto its shifted neighbour.
    for order in (range(ref + 1, len(groups)), range(ref - 1, -1, -1)):
        for k in order:
            if keys[k] in given:
                log_shift[k] = float(given[keys[k]])
                continue
            n = k - 1 if k > ref else k + 1
            anchor = (curves[n][0] + sign * log_shift[n], curves[n][1])
            log_shift[k] = _best_shift(anchor, curves[k], sign, k < ref, sign * log_shift[n])
    if not given:
        # Shifts so far are relative to the isotherm nearest T_ref; make them
        # relative to T_ref itself, interpolating between the isotherms on
        # either side of it.
        inside = means[0] <= Tr <= means[-1] and len(means) > 1
        log_shift -= float(np.interp(Tr, means, log_shift)) if inside else 0.0
    point_shift = np.empty(T.size)
    for g, s in zip(groups, log_shift):
        point_shift[g] = s
    reduced = xs * 10.0 ** (sign * point_shift)
    order = np.argsort(reduced, kind="stable")
    return MasterCurve(reduced[order], tuple(m[order] for m in mods), T[order], means,
                       log_shift, Tr, domain)
