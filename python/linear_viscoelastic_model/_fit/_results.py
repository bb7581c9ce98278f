"""What a fit gives back: its result, the data it was made to, its
warnings, and the gates' constants; `assess_fit` scores a model on data
it was not fitted to."""

import math
from dataclasses import dataclass, field

import numpy as np

__all__ = ["FitResult", "FitData", "FitWarning", "assess_fit", "EXTRAPOLATION", "SPAN_MARGIN",
           "MaxwellFit"]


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
        history (relative RMS; where its noise grows with the response, the
        inverse of the noise's scale at each sample) and W = 1 / data for
        tabulated moduli or compliances (RMS relative error).
    worst_relative_error : float
        max |fit - data| / |data| over the points of tabulated data; for a
        measured history, max |fit - data| / max |data|.
    n_terms : int
        The model's number of exponential terms.
    tolerance : float
        The misfit the fit was asked to reach (with ``tolerance='auto'``,
        the one estimated from the data).
    tolerance_basis : str
        What set `tolerance`: 'given' (the caller), or, estimated with
        ``tolerance='auto'``, 'noise' (1.1 times the misfit the data's own
        noise leaves) or 'terms' (the misfit where more terms stop paying,
        `AUTO_PAY`, and at least `AUTO_DENSITY` terms a decade where the
        data change, where that is above the noise).  Missing an estimated
        tolerance says less than missing a given one.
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
    tolerance_basis: str = "given"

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
        from .._plot import plot_fit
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
        'instantaneous_modulus', 'term_outside_data' and, from master curves and cards, 'shift_constants',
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


# The term density 'auto' asks for at least, terms a decade where the data
# change.  An even comb of Debye peaks d decades apart leaves E'' between
# them at 0.90 of its peak for d = 1, 0.73 for 1.33, 0.39 for 2 and 0.22 for
# 2.5: three terms every four decades keep E'' within a quarter of a smooth
# curve, well inside the factor 2 a reader sees as a wiggle, with a quarter
# fewer terms than one a decade.
AUTO_DENSITY = 0.75


# How much a decade's data must change, in decades of the modulus (or
# compliance) per decade of time or frequency, to count as changing: a
# plateau (the glassy or rubbery end) needs no terms.
AUTO_FLAT = 0.01


# Where more terms stop paying, for 'auto': the fewest terms that no larger
# count beats by more than this fraction of the misfit above the noise a
# term.  On a smooth curve over tens of decades the elimination's misfit
# falls by a fifth or more a term while its terms sit more than a decade
# and a quarter apart, and by a tenth or less once they are about a decade
# apart, or once the misfit nears the noise or a floor no series follows.
AUTO_PAY = 0.15


# Within this factor of the noise, the elimination's path can flatten
# short of the noise only because its times sit on the candidates' grid
# (three a decade): 'auto' then tries a quarter more terms than where the
# path stops paying, refined, against the noise.  Far above it (smooth
# data, a floor no series follows), the terms stop paying for good.
AUTO_NEAR = 3.0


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
