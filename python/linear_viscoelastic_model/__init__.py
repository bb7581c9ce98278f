"""Maxwell-element stress histories from numpy, through linear_viscoelastic_model.so.

    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 2.0, 201)
    >>> sigma = lvm.stress(0.01 * (t > 0), t, viscosity=2.0, modulus=4.0)

The module binds the shared library's one function through its compiled
core, _native, and adds numpy broadcasting, batches computed on threads, and
input checking.  Results are bit-identical to calling the library directly.
"""

import math
import operator
import os
import struct
import sysconfig
import threading

import numpy as np

try:
    from . import _native
except ImportError as e:  # the closed forms below still work without it
    _native = None
    _native_missing = e

__all__ = ["stress", "load_library", "LIBRARY_ENV", "GeneralizedMaxwell", "FitResult",
           "fit_generalized_maxwell", "fit_maxwell", "reduced_time"]

LIBRARY_ENV = "LINEAR_VISCOELASTIC_MODEL_LIBRARY"
_FILE = "linear_viscoelastic_model.so"
_MAX_SAMPLES = 2**31 - 1
_F32 = np.finfo(np.float32)
_BINARY32 = struct.Struct("f")

# The package is assembled in the build tree, as build/python/<package>; the
# library is built two levels up, in build/.
_here = os.path.dirname(os.path.abspath(__file__))
_build_root = os.path.dirname(os.path.dirname(_here))


def _library_dirs():
    """Where `cmake --install` puts the library under the usual prefixes:
    lib/, and on Debian the multiarch lib/<triplet>/ for the prefix /usr."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    subdirs = ["lib"] + ([os.path.join("lib", multiarch)] if multiarch else [])
    return [os.path.join(prefix, sub) for prefix in ("/usr/local", "/usr") for sub in subdirs]


def _candidates(library):
    if library is not None:
        return [os.fspath(library)]
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [env]
    return [os.path.join(d, _FILE) for d in [_build_root] + _library_dirs()]


# os.environ.get costs a microsecond or more (it raises and catches KeyError
# when the variable is unset), as much as the rest of a small call; the
# mapping behind os.environ, which it keeps up to date, answers at once.
_environ = getattr(os.environ, "_data", None)
if _environ is not None and os.name == "posix":
    _ENV_KEY = os.fsencode(LIBRARY_ENV)
    _environment = lambda: _environ.get(_ENV_KEY)  # noqa: E731
else:
    _environment = lambda: os.environ.get(LIBRARY_ENV)  # noqa: E731

_found = {}  # (library argument, _environment()) -> _native.Library
_loaded = {}  # real path -> _native.Library
_loaded_lock = threading.Lock()


def load_library(library=None):
    """Load and bind the shared library; return the handle used by stress().

    Looks, in order, at `library` (a path, which is then the only place
    looked at), else the environment variable LINEAR_VISCOELASTIC_MODEL_LIBRARY
    (likewise the only place when set), else the build tree this package was
    built in, then lib/ and Debian's multiarch lib/<triplet>/ under /usr/local
    and /usr.  Raises FileNotFoundError naming every place looked at when none
    holds the library.
    """
    if _native is None:
        raise ImportError("the package's compiled core, _native, is missing: build the project "
                          "(cmake --build build) and put build/python on PYTHONPATH") \
            from _native_missing
    # Repeated calls with the same request skip the file system.
    request = (None if library is None else os.fspath(library), _environment())
    found = _found.get(request)
    if found is not None:
        return found
    places = _candidates(library)
    for path in places:
        if os.path.isfile(path):
            path = os.path.realpath(path)
            with _loaded_lock:
                if path not in _loaded:
                    _loaded[path] = _native.Library(path)
                _found[request] = _loaded[path]
                return _loaded[path]
    if library is None and request[1]:
        raise FileNotFoundError(f"{LIBRARY_ENV} names {places[0]}, which is not a file")
    raise FileNotFoundError(
        f"{_FILE} not found; looked at: " + ", ".join(places)
        + f" (pass library=PATH or set {LIBRARY_ENV})")


def _samples(name, value):
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    if a.ndim == 0:
        raise ValueError(f"{name} must have a sample axis (the last axis), got a scalar")
    return a


def _does_not_fit(name, why, got):
    return ValueError(f"{name} does not fit binary32: {why} (got {got})")


def _constant(name, value):
    # The library takes binary32.  Rounding to it is part of the contract,
    # but a finite value that becomes +-inf, or a non-zero one that becomes
    # 0, would silently compute something else (tau = 0 or inf): refuse.
    too_large = f"|{name}| > {float(_F32.max):g}"
    if isinstance(value, (float, int)) and not isinstance(value, bool):
        # A Python number, the common case, without numpy's array machinery.
        try:
            wide = float(value)
        except OverflowError:
            raise _does_not_fit(name, too_large, "an integer beyond binary64") from None
        narrow = _BINARY32.unpack(_BINARY32.pack(wide))[0]
        if math.isinf(narrow) and not math.isinf(wide):
            raise _does_not_fit(name, too_large, repr(value))
        if wide != 0 and narrow == 0:
            raise _does_not_fit(name, "it rounds to 0", repr(value))
        return np.float32(narrow)
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be a real number or an array of them, got dtype {a.dtype}")
    wide = a.astype(np.float64)
    with np.errstate(over="ignore", under="ignore"):
        narrow = wide.astype(np.float32)
    overflow = np.isfinite(wide) & ~np.isfinite(narrow)
    if overflow.any():
        raise _does_not_fit(name, too_large, repr(wide[overflow].flat[0]))
    underflow = (wide != 0) & (narrow == 0)
    if underflow.any():
        raise _does_not_fit(name, "it rounds to 0", repr(wide[underflow].flat[0]))
    return narrow


def _batch_shape(strain, time, viscosity, modulus):
    try:
        return np.broadcast_shapes(strain.shape[:-1], time.shape[:-1],
                                   viscosity.shape, modulus.shape)
    except ValueError:
        raise ValueError(
            f"leading axes do not broadcast: strain {strain.shape}, time {time.shape}, "
            f"viscosity {viscosity.shape}, modulus {modulus.shape} "
            "(the last axis of strain and time is the sample axis)") from None


def _thread_count(threads):
    """threads= as a positive int (any integral number, not a bool), or None."""
    if threads is None:
        return None
    try:
        count = None if isinstance(threads, bool) else operator.index(threads)
    except TypeError:
        count = None
    if count is None or count < 1:
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    return min(count, 1 << 16)


def stress(strain, time, viscosity, modulus, *, threads=None, library=None):
    """Stress history of a Maxwell element (spring `modulus` in series with
    dashpot `viscosity`) driven by the strain history `strain` sampled at
    `time`, integrated with the trapezoidal rule from an unstressed start.

    strain, time : array-like of real numbers, shape (..., n)
        The last axis is the sample axis; n must be the same for both, at
        least 1 and at most 2**31 - 1.  Times may be uneven, repeated or
        decreasing.
    viscosity, modulus : real number or array-like, shape (...)
        Rounded to binary32 (numpy.float32) exactly as the library takes
        them.  A finite value that would overflow to +-inf, or a non-zero
        value that would round to 0, raises ValueError; +-inf and NaN given
        as such are passed on.
    threads : int, optional
        At most this many threads for a batch; default: every CPU this
        process may run on.  Small batches use fewer.
    library : path, optional
        The shared library to use; see load_library() for the search.

    All leading axes of the four arguments broadcast together numpy-style:
    many histories sharing one time vector, or one history under arrays of
    constants (a parameter sweep).  Returns a float64 array of shape
    broadcast(...) + (n,).

    A single history comes back in the library's own array, without a copy;
    numpy releases it with the C++ runtime's operator delete[] when the
    array dies.  A batch is one call into the compiled core, which runs the
    histories on threads started for that call (so it is safe after fork and
    from concurrent callers), copies each into the stacked result and
    releases it at once.  The GIL is released while the library runs.

    NaN and infinities in the data are not errors: they propagate exactly
    as the library's IEEE 754 arithmetic gives them.  Bad shapes raise
    ValueError and non-numeric data TypeError, naming the argument, before
    anything is computed.  Running out of memory raises MemoryError.
    """
    if threads is None:
        # The common case, one float64 history under two Python numbers,
        # goes straight to the compiled core, which declines anything else.
        lib = _found.get((None, _environment())) if library is None else None
        if lib is not None:
            result = lib.try_stress(strain, time, viscosity, modulus)
            if result is not None:
                return result

    strain = _samples("strain", strain)
    time = _samples("time", time)
    n = strain.shape[-1]
    if time.shape[-1] != n:
        raise ValueError(f"strain and time must have the same number of samples "
                         f"(last axis), got {n} and {time.shape[-1]}")
    if n == 0:
        raise ValueError("strain and time have an empty sample axis (last axis has length 0)")
    if n > _MAX_SAMPLES:
        raise ValueError(f"strain and time have {n} samples; at most 2**31 - 1 = {_MAX_SAMPLES} "
                         f"fit the library's count")
    viscosity = _constant("viscosity", viscosity)
    modulus = _constant("modulus", modulus)
    if strain.ndim == time.ndim == 1 and viscosity.ndim == modulus.ndim == 0:
        batch = ()
    else:
        batch = _batch_shape(strain, time, viscosity, modulus)
    threads = _thread_count(threads)
    lib = load_library(library)

    # Native-endian float64 with a contiguous sample axis, copied only if
    # the caller's arrays are not so already.
    strain = np.ascontiguousarray(strain, dtype=np.float64)
    time = np.ascontiguousarray(time, dtype=np.float64)
    if not batch:
        return lib.try_stress(strain, time, float(viscosity), float(modulus))

    out = np.empty(batch + (n,), dtype=np.float64)
    if out.size:
        lib.stress_into(np.broadcast_to(strain, out.shape), np.broadcast_to(time, out.shape),
                        np.broadcast_to(viscosity, batch), np.broadcast_to(modulus, batch),
                        out, threads or _native.usable_cpus())
    return out


from .materials import (FitResult, GeneralizedMaxwell, fit_generalized_maxwell,  # noqa: E402
                        fit_maxwell, reduced_time)
