"""The numpy front end: stress histories of one Maxwell element."""

import numpy as np

from . import _library
from ._library import load_library
from ._validation import binary32, samples, thread_count

__all__ = ["stress"]

MAX_SAMPLES = 2**31 - 1


def _batch_shape(strain, time, viscosity, modulus):
    try:
        return np.broadcast_shapes(strain.shape[:-1], time.shape[:-1],
                                   viscosity.shape, modulus.shape)
    except ValueError:
        raise ValueError(
            f"leading axes do not broadcast: strain {strain.shape}, time {time.shape}, "
            f"viscosity {viscosity.shape}, modulus {modulus.shape} "
            "(the last axis of strain and time is the sample axis)") from None


def _sample_pair(name, values, time):
    """The sample arrays of a history (`name` and time), checked: one
    sample count, at least 1 and at most the library's int32."""
    values = samples(name, values)
    time = samples("time", time)
    n = values.shape[-1]
    if time.shape[-1] != n:
        raise ValueError(f"{name} and time must have the same number of samples "
                         f"(last axis), got {n} and {time.shape[-1]}")
    if n == 0:
        raise ValueError(f"{name} and time have an empty sample axis (last axis has length 0)")
    if n > MAX_SAMPLES:
        raise ValueError(f"{name} and time have {n} samples; at most 2**31 - 1 = {MAX_SAMPLES} "
                         f"fit the library's count")
    return values, time


def _as_library_array(a):
    """Native-endian, aligned float64 with a contiguous sample axis: what the
    library reads as double *.  Copied only when the caller's array is not so
    already (an unaligned view, e.g. from numpy.frombuffer at an odd offset,
    would be undefined behaviour there)."""
    return np.require(a, dtype=np.float64, requirements=["C", "A"])


def workers(threads):
    """At most this many threads, never more than the CPUs usable."""
    usable = _library._native.usable_cpus()
    return usable if threads is None else min(threads, usable)


def stress(strain, time, viscosity, modulus, *, threads=None, library=None):
    """Stress history of a Maxwell element under a sampled strain history.

    A spring `modulus` in series with a dashpot `viscosity`, driven by
    `strain` sampled at `time`, integrated by the trapezoidal rule from an
    unstressed start.  Bit-identical to calling the library directly.

    Parameters
    ----------
    strain, time : array_like of real numbers, shape (..., n)
        The last axis is the sample axis; n is the same for both, from 1 to
        2**31 - 1.  Times may be uneven, repeated or decreasing.
    viscosity, modulus : real number or array_like, shape (...)
        Rounded to binary32 exactly as the library takes them.  A finite
        value that would overflow to +-inf, or a non-zero value that would
        round to 0, is refused; +-inf and NaN given as such pass.
    threads : int, optional
        At most this many threads for a batch (capped at the usable CPUs);
        default: every CPU this process may run on.
    library : path-like, optional
        The shared library to use; see `load_library`.

    Returns
    -------
    ndarray of float64, shape broadcast(...) + (n,)
        All leading axes broadcast together, numpy-style.

    Raises
    ------
    TypeError
        Non-numeric data or constants, or a non-integer `threads`.
    ValueError
        Bad shapes, or constants outside binary32.
    MemoryError
        When the result cannot be allocated.

    Notes
    -----
    A single history comes back in the library's own array, without a copy;
    numpy releases it with the C++ runtime's operator delete[].  A batch is
    one call into the compiled core, on threads started for that call.  The
    GIL is released while the library runs.  NaN and infinities in the data
    propagate as IEEE 754 arithmetic gives them; their sign and payload are
    not part of the result's contract.

    Examples
    --------
    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 2.0, 5)
    >>> lvm.stress(0.01 * (t > 0), t, viscosity=2.0, modulus=4.0).round(6)
    array([0.      , 0.026667, 0.008889, 0.002963, 0.000988])
    """
    if threads is None and library is None:
        # The common case, one float64 history under two Python numbers,
        # goes straight to the compiled core, which declines anything else.
        lib = _library.found.get((None, _library.environment()))
        if lib is not None:
            result = lib.try_stress(strain, time, viscosity, modulus)
            if result is not None:
                return result

    strain, time = _sample_pair("strain", strain, time)
    n = strain.shape[-1]
    viscosity = binary32("viscosity", viscosity)
    modulus = binary32("modulus", modulus)
    if strain.ndim == time.ndim == 1 and viscosity.ndim == modulus.ndim == 0:
        batch = ()
    else:
        batch = _batch_shape(strain, time, viscosity, modulus)
    threads = thread_count(threads)
    lib = load_library(library)

    strain = _as_library_array(strain)
    time = _as_library_array(time)
    if not batch:
        # Everything is now the plain case: the core must take it.
        return lib.try_stress(strain, time, float(viscosity), float(modulus), strict=True)

    out = np.empty(batch + (n,), dtype=np.float64)
    if out.size:
        lib.stress_into(np.broadcast_to(strain, out.shape), np.broadcast_to(time, out.shape),
                        np.broadcast_to(viscosity, batch), np.broadcast_to(modulus, batch),
                        out, workers(threads))
    return out
