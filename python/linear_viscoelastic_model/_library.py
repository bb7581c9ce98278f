"""Finding and loading linear_viscoelastic_model.so (and scipy, the one
optional dependency, when a fit or a root first needs it).

The package's compiled core, _native, binds the library at run time by
path, as every caller does.  The places looked at, in order:

1. ``library=`` when given (then the only place);
2. the environment variable LINEAR_VISCOELASTIC_MODEL_LIBRARY when set
   (likewise the only place);
3. beside this file: where the wheel, ``pip install`` and ``cmake --install``
   put it, so that an installed package needs no variable;
4. the build tree's lib/ directory, for the package as assembled in build/;
5. lib/ and Debian's multiarch lib/<triplet>/ under /usr/local and /usr.
"""

import functools
import os
import sysconfig
import threading

try:
    from . import _native
except ImportError as e:  # the closed forms still work without it
    _native = None
    _native_missing = e

__all__ = ["load_library", "loaded_library", "compiled_core", "usable_cpus", "LIBRARY_ENV"]

LIBRARY_ENV = "LINEAR_VISCOELASTIC_MODEL_LIBRARY"
FILE = "linear_viscoelastic_model.so"

_here = os.path.dirname(os.path.abspath(__file__))
# Assembled in the build tree as build/python/<package>; the library is
# built in build/lib.
_build_lib = os.path.join(os.path.dirname(os.path.dirname(_here)), "lib")


def _system_dirs():
    multiarch = sysconfig.get_config_var("MULTIARCH")
    subdirs = ["lib"] + ([os.path.join("lib", multiarch)] if multiarch else [])
    return [os.path.join(prefix, sub) for prefix in ("/usr/local", "/usr") for sub in subdirs]


def _candidates(library, env):
    if library is not None:
        return [os.fspath(library)]
    if env:
        return [os.fsdecode(env)]
    return [os.path.join(d, FILE) for d in [_here, _build_lib] + _system_dirs()]


# os.environ.get costs a microsecond or more (it raises and catches KeyError
# when the variable is unset), as much as the rest of a small call; C's
# environment, which os.environ keeps up to date on POSIX, answers in 0.1.
if _native is not None and os.name == "posix":
    environment = _native.reader_of_variable(LIBRARY_ENV)
else:
    environment = functools.partial(os.environ.get, LIBRARY_ENV)

found = {}  # (library argument, environment()) -> _native.Library
_loaded = {}  # real path -> _native.Library
_loaded_lock = threading.Lock()


def compiled_core():
    """The package's compiled core, _native, or ImportError saying how to
    get it."""
    if _native is None:
        raise ImportError("the package's compiled core, _native, is missing: reinstall the "
                          "package (pip install .) or build the project") from _native_missing
    return _native


def usable_cpus():
    """The CPUs this process may run on (taskset and cgroups can make them
    fewer than the machine has)."""
    return compiled_core().usable_cpus()


def loaded_library():
    """The handle `load_library()` gives, if it has been found before under
    the same environment, else None: no file system, for the fast path."""
    return found.get((None, environment()))


def load_library(library=None):
    """Load and bind the shared library; return the handle `stress` uses.

    Parameters
    ----------
    library : path-like, optional
        The library file to use, and then the only place looked at.

    Returns
    -------
    handle : _native.Library
        The bound library; its ``path`` is the file loaded.

    Raises
    ------
    FileNotFoundError
        When no place holds the library; the message names every place
        looked at.
    ImportError
        When the package's compiled core is missing.

    Notes
    -----
    Without `library`, the environment variable
    ``LINEAR_VISCOELASTIC_MODEL_LIBRARY`` is the only place looked at when
    set; else the directory of this package, the build tree, and lib/ under
    /usr/local and /usr.  Repeated calls with the same request skip the file
    system.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> lvm.load_library().path.endswith("linear_viscoelastic_model.so")
    True
    """
    core = compiled_core()
    env = environment()
    request = (None if library is None else os.fspath(library), env)
    handle = found.get(request)
    if handle is not None:
        return handle
    places = _candidates(library, env)
    for path in places:
        if os.path.isfile(path):
            path = os.path.realpath(path)
            with _loaded_lock:
                if path not in _loaded:
                    _loaded[path] = core.Library(path)
                found[request] = _loaded[path]
                return _loaded[path]
    if library is None and env:
        raise FileNotFoundError(f"{LIBRARY_ENV} names {places[0]}, which is not a file")
    raise FileNotFoundError(f"{FILE} not found; looked at: " + ", ".join(places)
                            + f" (pass library=PATH or set {LIBRARY_ENV})")
