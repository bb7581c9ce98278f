"""The numpy front end: stress histories of one Maxwell element."""

import numpy as np

from ._common import batch_shape, library_array, sample_pair, workers
from ._library import load_library, loaded_library
from ._validation import binary32, thread_count

__all__ = ["stress"]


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
        lib = loaded_library()
        if lib is not None:
            result = lib.try_stress(strain, time, viscosity, modulus)
            if result is not None:
                return result

    strain, time = sample_pair("strain", strain, time)
    n = strain.shape[-1]
    viscosity = binary32("viscosity", viscosity)
    modulus = binary32("modulus", modulus)
    if strain.ndim == time.ndim == 1 and viscosity.ndim == modulus.ndim == 0:
        batch = ()
    else:
        batch = batch_shape(strain, time, viscosity, modulus)
    threads = thread_count(threads)
    lib = load_library(library)

    strain = library_array(strain)
    time = library_array(time)
    if not batch:
        # Everything is now the plain case: the core must take it.
        return lib.try_stress(strain, time, float(viscosity), float(modulus), strict=True)

    out = np.empty(batch + (n,), dtype=np.float64)
    if out.size:
        lib.stress_into(np.broadcast_to(strain, out.shape), np.broadcast_to(time, out.shape),
                        np.broadcast_to(viscosity, batch), np.broadcast_to(modulus, batch),
                        out, workers(threads))
    return out
