"""What both forms of a Prony series share: immutability, equality and
hashing by value, the CSV form, and the spectrum's plot."""

from ._formats import CSV_FORMS, read_model_csv

__all__ = ["Series", "frozen"]


def frozen(*arrays):
    """Makes the arrays a series holds read-only: a series is a value."""
    for a in arrays:
        a.flags.writeable = False


class Series:
    """What both forms share: immutability, equality and hashing by value.

    A form gives its terms as `_coefficients` and `_times` (arrays), its
    value as `_key()` (a hashable tuple), and the terms that need no time
    as `_untimed()`, in the order CSV_FORMS names them.
    """

    __slots__ = ()

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    @property
    def n_terms(self):
        """Number of exponential terms."""
        return self._times.size

    def to_csv(self, path):
        """Write the model to `path` in its CSV form; see `csv_text`.

        Examples
        --------
        >>> import os, tempfile, linear_viscoelastic_model as lvm
        >>> path = os.path.join(tempfile.mkdtemp(), "terms.csv")
        >>> m = lvm.GeneralizedMaxwell([2.0], [0.5], 1.0)
        >>> m.to_csv(path)
        >>> lvm.GeneralizedMaxwell.from_csv(path) == m
        True
        >>> k = lvm.GeneralizedKelvin([0.5], [2.0], 0.1, fluidity=0.01)
        >>> k.to_csv(path)
        >>> lvm.GeneralizedKelvin.from_csv(path) == k
        True
        """
        with open(path, "w", newline="") as f:
            f.write(self.csv_text())

    def csv_text(self):
        """The CSV form: a header, the terms that need no time on rows of
        their own (the equilibrium modulus with an empty relaxation time;
        the glassy compliance with an empty retardation time and the
        fluidity with time inf, the dashpot's), then one row per term,
        every number in its shortest exact form.

        Examples
        --------
        >>> import linear_viscoelastic_model as lvm
        >>> print(lvm.GeneralizedMaxwell([2.0], [0.5], 1.0).csv_text(), end="")
        modulus,relaxation_time
        1.0,
        2.0,0.5
        >>> print(lvm.GeneralizedKelvin([0.5], [2.0], 0.1).csv_text(), end="")
        compliance,retardation_time
        0.1,
        0.0,inf
        0.5,2.0
        """
        header, untimed = CSV_FORMS[type(self).__name__]
        rows = [",".join(header)]
        rows += [f"{v!r},{t}" for v, (t, _) in zip(self._untimed(), untimed)]
        rows += [f"{c!r},{tau!r}" for c, tau in zip(self._coefficients.tolist(),
                                                    self._times.tolist())]
        return "\n".join(rows) + "\n"

    @classmethod
    def from_csv(cls, path):
        """Read the form `to_csv` writes; ValueError names the file and line.

        Examples
        --------
        See `to_csv`.
        """
        coefficients, times, untimed = read_model_csv(cls, path)
        try:
            return cls(coefficients, times, *untimed)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None

    def plot_spectrum(self, ax=None, *, units=None):
        """Each term's modulus (relaxation form) or compliance (retardation
        form) against its time, with the equilibrium modulus or glassy
        compliance; needs matplotlib.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            Default a new figure.
        units : dict, optional
            'time' and 'modulus' (or 'compliance') units for the labels.

        Returns
        -------
        (Figure, Axes)

        Examples
        --------
        >>> import linear_viscoelastic_model as lvm
        >>> m = lvm.GeneralizedMaxwell([3.0, 1.0], [0.1, 10.0], 0.5)
        >>> fig, ax = m.plot_spectrum(units={"time": "s", "modulus": "MPa"})
        >>> ax.get_xlabel()
        'relaxation time (s)'
        """
        from ._plot import plot_spectrum
        return plot_spectrum(self, ax, units=units)
