"""Argument checks shared by every public function of the package.

One rule per kind of argument, so that every entry point refuses the same
values with the same exception: TypeError for a wrong type (a string, a
bool, an object), ValueError for a wrong value (out of range, wrong shape).

The binary32 rule here is mirrored by the compiled core's fast path
(plain_constant in _native.cpp): a finite value that rounds to +-inf in
binary32, or a non-zero value that rounds to 0, is refused; +-inf and NaN
given as such, and +-0, pass.  A value between F32 max and F32 max + 1/2 ulp
rounds to F32 max and is accepted.
"""

import math
import numbers
import operator
import struct

import numpy as np

F32_MAX = float(np.finfo(np.float32).max)
_BINARY32 = struct.Struct("f")


def _real_array(name, value):
    """`value` as a numpy array of real numbers, or TypeError naming `name`."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be real numbers, got {type(value).__name__}")
    try:
        a = np.asarray(value)
    except ValueError:
        # numpy's own message for a ragged list does not name the argument.
        raise ValueError(f"{name} must be a rectangular array of numbers "
                         "(its rows have different lengths)") from None
    if a.dtype.kind == "b" or a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    return a


def samples(name, value):
    """A sample array (last axis = samples) of real numbers, its dtype as
    given (a float64 array is not copied); a scalar is refused."""
    a = _real_array(name, value)
    if a.ndim == 0:
        raise ValueError(f"{name} must have a sample axis (the last axis), got a scalar")
    return a


def _does_not_fit(name, why, got):
    return ValueError(f"{name} does not fit binary32: {why} (got {got})")


def binary32(name, value):
    """The binary32 value of a real number or array of them (numpy.float32),
    refusing a finite value that would overflow to +-inf and a non-zero one
    that would round to 0: the library would silently compute something
    else (tau = 0 or inf)."""
    too_large = f"|{name}| > {F32_MAX:g}"
    if isinstance(value, (float, int)) and not isinstance(value, bool):
        # A Python number, the common case, without numpy's array machinery.
        try:
            wide = float(value)
        except OverflowError:
            raise _does_not_fit(name, too_large, "an integer beyond binary64") from None
        narrow = _BINARY32.unpack(_BINARY32.pack(wide))[0] if math.isfinite(wide) and \
            abs(wide) <= F32_MAX else _narrow_scalar(wide)
        if math.isinf(narrow) and not math.isinf(wide):
            raise _does_not_fit(name, too_large, repr(value))
        if wide != 0 and narrow == 0:
            raise _does_not_fit(name, "it rounds to 0", repr(value))
        return np.float32(narrow)
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a real number, got bool")
    a = _real_array(name, value)
    # long double first compares in its own precision: 1e-400 is not 0 there
    # but would be in float64, and so would skip the rounds-to-0 check.
    if a.dtype.kind == "f" and a.dtype.itemsize > 8:
        nonzero = a != 0
        tiny = nonzero & (np.abs(a) < np.finfo(np.float64).tiny)
        if tiny.any():
            raise _does_not_fit(name, "it rounds to 0", repr(a[tiny].flat[0]))
    with np.errstate(over="ignore", under="ignore"):
        wide = a.astype(np.float64)
        narrow = wide.astype(np.float32)
    overflow = ~np.isinf(a) & np.isinf(narrow) if a.dtype.kind == "f" else np.isinf(narrow)
    if overflow.any():
        raise _does_not_fit(name, too_large, repr(a[overflow].flat[0]))
    underflow = (a != 0) & (narrow == 0)
    if underflow.any():
        raise _does_not_fit(name, "it rounds to 0", repr(a[underflow].flat[0]))
    return narrow


def _narrow_scalar(wide):
    with np.errstate(over="ignore"):
        return float(np.float32(wide))


def thread_count(threads):
    """threads= as a positive int (any integral number, not a bool), or None."""
    if threads is None:
        return None
    if isinstance(threads, bool):
        raise TypeError("threads must be an integer, got bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, got {type(threads).__name__}") from None
    if count < 1:
        raise ValueError(f"threads must be a positive integer, got {count}")
    return count


def real(name, value, *, minimum=None, strict=False, finite=True):
    """A Python float from a real number, TypeError for any other type."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    x = float(value)
    if finite and not math.isfinite(x):
        raise ValueError(f"{name} must be finite, got {x!r}")
    if minimum is not None and (x < minimum or (strict and x == minimum)):
        raise ValueError(f"{name} must be {'>' if strict else '>='} {minimum}, got {x!r}")
    return x


def integer(name, value, *, minimum=None):
    """A Python int from an integral number (not a bool)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    k = int(value)
    if minimum is not None and k < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {k}")
    return k


def vector(name, values, *, finite=True, copy=True):
    """A 1-D float64 array of (finite) real numbers: a copy, or with
    copy=False the caller's own array where it is one already (for callers
    that neither keep nor change it)."""
    a = _real_array(name, values)
    if a.ndim == 0:
        a = a.reshape(1)
    if a.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {a.shape}")
    a = a.astype(np.float64, copy=copy)
    if finite:
        bad = ~np.isfinite(a)
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{name} must be finite, got {a[k]!r} at index {k}")
    return a


def positive_times(name, values):
    """A vector of times > 0, and its binary32 values (the library's)."""
    tau = vector(name, values)
    if (tau <= 0).any():
        raise ValueError(f"{name} must be > 0, got {tau[tau <= 0][0]!r}")
    return tau, binary32(name, tau)


def nonnegative(name, values):
    """A vector of values >= 0 (moduli, compliances, weights)."""
    a = vector(name, values)
    if (a < 0).any():
        raise ValueError(f"{name} must be >= 0, got {a[a < 0][0]!r}")
    return a


def angular_frequency(frequency, angular):
    """w in rad/s from a frequency in Hz, or as given with angular=True."""
    if not isinstance(angular, (bool, np.bool_)):
        raise TypeError(f"angular must be True or False, got {type(angular).__name__}")
    f = np.asarray(frequency, dtype=np.float64)
    return f if angular else 2.0 * np.pi * f
