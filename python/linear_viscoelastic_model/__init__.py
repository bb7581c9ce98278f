"""Maxwell-element stress histories from numpy, through linear_viscoelastic_model.so.

    >>> import numpy as np, linear_viscoelastic_model as lvm
    >>> t = np.linspace(0.0, 2.0, 201)
    >>> sigma = lvm.stress(0.01 * (t > 0), t, viscosity=2.0, modulus=4.0)

The module binds the shared library's one function with ctypes and adds
numpy broadcasting, a thread pool for batches, and input checking.  Results
are bit-identical to calling the library directly.
"""

import ctypes
import ctypes.util
import itertools
import math
import os
import struct
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

__all__ = ["stress", "load_library", "LIBRARY_ENV"]

LIBRARY_ENV = "LINEAR_VISCOELASTIC_MODEL_LIBRARY"
_FILE = "linear_viscoelastic_model.so"
_MAX_SAMPLES = 2**31 - 1
_F32 = np.finfo(np.float32)
_BINARY32 = struct.Struct("f")

_here = os.path.dirname(os.path.abspath(__file__))
_source_root = os.path.dirname(os.path.dirname(_here))


class _Library:
    """The bound function and the C++ runtime's operator delete[]."""

    def __init__(self, path):
        self.path = path
        self._dll = ctypes.CDLL(path)
        fn = self._dll.linear_viscoelastic_model
        fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                       ctypes.c_float, ctypes.c_float]
        fn.restype = ctypes.c_void_p
        self.model = fn
        # operator delete[](void *) under the Itanium C++ ABI; the library
        # already depends on libstdc++, so this loads nothing new.
        release = ctypes.CDLL(ctypes.util.find_library("stdc++") or "libstdc++.so.6")._ZdaPv
        release.argtypes = [ctypes.c_void_p]
        release.restype = None
        self.release = release


_loaded = {}  # real path -> _Library
_found = {}   # (library argument, environment variable) -> _Library
_loaded_lock = threading.Lock()


def _candidates(library):
    if library is not None:
        return [os.fspath(library)]
    found = []
    env = os.environ.get(LIBRARY_ENV)
    if env:
        found.append(env)
    found.append(os.path.join(_source_root, "build", _FILE))  # source checkout
    for prefix in ("/usr/local", "/usr"):  # cmake --install's default prefix, then the system's
        found.append(os.path.join(prefix, "lib", _FILE))
    return found


def load_library(library=None):
    """Load and bind the shared library; return the handle used by stress().

    Looks, in order, at `library` (a path, which is then the only place
    looked at), the environment variable LINEAR_VISCOELASTIC_MODEL_LIBRARY,
    the build tree of this source checkout (build/), and the install
    prefixes /usr/local/lib and /usr/lib.  Raises FileNotFoundError naming
    every place looked at when none holds the library.
    """
    # Repeated calls with the same request skip the file system.
    request = (None if library is None else os.fspath(library), os.environ.get(LIBRARY_ENV))
    found = _found.get(request)
    if found is not None:
        return found
    places = _candidates(library)
    for path in places:
        if os.path.isfile(path):
            path = os.path.realpath(path)
            with _loaded_lock:
                if path not in _loaded:
                    _loaded[path] = _Library(path)
                _found[request] = _loaded[path]
                return _loaded[path]
    raise FileNotFoundError(
        f"{_FILE} not found; looked at: " + ", ".join(places)
        + f" (pass library=PATH or set {LIBRARY_ENV})")


_shared_pool = None
_shared_pool_lock = threading.Lock()


def _pool(workers):
    """A thread pool with at least `workers` threads, kept between calls:
    starting threads would cost more than a small batch's computation."""
    global _shared_pool
    with _shared_pool_lock:
        if _shared_pool is None or _shared_pool._max_workers < workers:
            old = _shared_pool
            _shared_pool = ThreadPoolExecutor(max_workers=max(workers, os.cpu_count() or 1),
                                              thread_name_prefix="linear_viscoelastic_model")
            if old is not None:
                old.shutdown(wait=False)
        return _shared_pool


class _Owned:
    """Base object of a result array: the library's own buffer, released
    with operator delete[] when the last numpy view of it dies."""

    __slots__ = ("__array_interface__", "_address", "_release")

    def __init__(self, address, n, release):
        self._address = address
        self._release = release
        self.__array_interface__ = {"shape": (n,), "typestr": "<f8",
                                    "data": (address, False), "version": 3}

    def __del__(self):
        self._release(self._address)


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


def _address(a):
    return a.__array_interface__["data"][0]


def _row_addresses(a, batch_shape):
    """Start address of every history of `a` broadcast to batch_shape, in C order."""
    v = np.broadcast_to(a, batch_shape + a.shape[-1:])
    base = _address(v)
    index = np.indices(batch_shape).reshape(len(batch_shape), -1)
    return base + np.asarray(v.strides[:-1], dtype=np.intp) @ index


def _batch_shape(strain, time, viscosity, modulus):
    try:
        return np.broadcast_shapes(strain.shape[:-1], time.shape[:-1],
                                   viscosity.shape, modulus.shape)
    except ValueError:
        raise ValueError(
            f"leading axes do not broadcast: strain {strain.shape}, time {time.shape}, "
            f"viscosity {viscosity.shape}, modulus {modulus.shape} "
            "(the last axis of strain and time is the sample axis)") from None


def _compute_row(lib, strain_address, time_address, n, viscosity, modulus):
    return lib.model(strain_address, time_address, n, viscosity, modulus)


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
        Worker threads for a batch; default os.cpu_count().
    library : path, optional
        The shared library to use; see load_library() for the search.

    All leading axes of the four arguments broadcast together numpy-style:
    many histories sharing one time vector, or one history under arrays of
    constants (a parameter sweep).  Returns a float64 array of shape
    broadcast(...) + (n,).

    A single history comes back in the library's own array, without a copy;
    numpy releases it with the C++ runtime's operator delete[] when the
    array dies.  A batch is computed history by history on a thread pool
    (the foreign call runs without the GIL), each history moved into the
    stacked result and released at once.

    NaN and infinities in the data are not errors: they propagate exactly
    as the library's IEEE 754 arithmetic gives them.  Bad shapes raise
    ValueError and non-numeric data TypeError, naming the argument, before
    anything is computed.  Running out of memory inside the library raises
    a C++ exception that ctypes cannot catch: the process aborts.
    """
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
        batch = ()  # the common case, without numpy's broadcasting machinery
    else:
        batch = _batch_shape(strain, time, viscosity, modulus)
    if threads is not None and (not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    lib = load_library(library)

    strain = np.ascontiguousarray(strain, dtype=np.float64)
    time = np.ascontiguousarray(time, dtype=np.float64)
    if not batch:
        address = _compute_row(lib, _address(strain), _address(time), n,
                               float(viscosity), float(modulus))
        return np.asarray(_Owned(address, n, lib.release))

    eps_at = _row_addresses(strain, batch)
    t_at = _row_addresses(time, batch)
    eta = np.broadcast_to(viscosity, batch).ravel()
    E = np.broadcast_to(modulus, batch).ravel()
    out = np.empty(batch + (n,), dtype=np.float64)
    rows = out.size // n
    if rows == 0:
        return out
    out_at = _address(out)
    nbytes = n * 8

    def one(i):
        address = _compute_row(lib, int(eps_at[i]), int(t_at[i]), n, float(eta[i]), float(E[i]))
        try:
            ctypes.memmove(out_at + i * nbytes, address, nbytes)
        finally:
            lib.release(address)

    workers = min(rows, threads or os.cpu_count() or 1)
    if workers == 1:
        for i in range(rows):
            one(i)
        return out
    # `workers` tasks on the shared pool take rows from one counter until
    # none are left (next() on it is atomic under the GIL).
    rows_left = itertools.count()

    def work():
        while (i := next(rows_left)) < rows:
            one(i)

    for task in [_pool(workers).submit(work) for _ in range(workers)]:
        task.result()
    return out
