"""Files: the model's CSV form, the package's data files, and cards for
finite-element codes."""

import math
import os

import numpy as np

from ._shift import WLF
from ._validation import integer, real

__all__ = ["abaqus_card", "ansys_card", "lsdyna_card", "data_file"]


def data_file(name):
    """The path of a data file the package ships, e.g. ``'isotherms.csv'``.

    Examples
    --------
    >>> import os, linear_viscoelastic_model as lvm
    >>> os.path.isfile(lvm.data_file("isotherms.csv"))
    True
    """
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"the package ships no data file {name!r}")
    return path


def _printable(text, limit=60):
    """`text` cut and with control characters and quotes escaped, safe to
    print in a message."""
    return repr(text[:limit])


def _decode(raw, name):
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise ValueError(f"{name}:{line}: not UTF-8 text (byte 0x{raw[e.start]:02x})") from None


def read_model_csv(cls, path):
    """The model that GeneralizedMaxwell.to_csv wrote; ValueError names the
    file and line of a fault."""
    name = os.fspath(path)
    try:
        with open(path, "rb") as f:
            text = _decode(f.read(), name)
    except OSError as e:
        raise ValueError(f"{name}: cannot read: {e.strerror}") from None
    lines = [(k, line) for k, line in enumerate(text.splitlines(), start=1) if line.strip()]
    if not lines or [c.strip() for c in lines[0][1].split(",")] != ["modulus", "relaxation_time"]:
        where = f"{name}:{lines[0][0]}" if lines else name
        raise ValueError(f"{where}: expected the header 'modulus,relaxation_time'")
    moduli, times, equilibrium = [], [], None
    for k, line in lines[1:]:
        row = line.split(",")
        if len(row) != 2:
            raise ValueError(f"{name}:{k}: expected 2 columns (modulus,relaxation_time), "
                             f"found {len(row)}")
        try:
            E = float(row[0])
            tau = float(row[1]) if row[1].strip() else None
        except ValueError:
            raise ValueError(f"{name}:{k}: not a number: {_printable(line)}") from None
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


# --- finite-element cards -------------------------------------------------------
#
# The model is a tensile E(t) or a shear G(t); the codes want shear and bulk.
# With a constant Poisson ratio nu, G(t) = E(t) / (2 (1 + nu)) and
# K(t) = E(t) / (3 (1 - 2 nu)): the normalised shear and bulk terms are equal,
# g_i = k_i = E_i / E_0.

def _elastic(model, kind, poisson_ratio):
    """(E_0, G_0, K_0, g, tau) under the constant-Poisson convention."""
    if kind not in ("tensile", "shear"):
        raise ValueError(f"kind must be 'tensile' (the model is E(t)) or 'shear' (G(t)), "
                         f"got {kind!r}")
    nu = real("poisson_ratio", poisson_ratio)
    if not -1.0 < nu < 0.5:
        raise ValueError(f"poisson_ratio must be in (-1, 0.5), got {nu!r}")
    M0, g, tau = model.normalized()
    E0 = M0 if kind == "tensile" else 2.0 * (1.0 + nu) * M0
    return E0, E0 / (2.0 * (1.0 + nu)), E0 / (3.0 * (1.0 - 2.0 * nu)), g, tau, nu


def _comment(marker, units):
    """The card's first line, saying its unit system, where one is known: a
    comment in the code's own syntax."""
    if units is None:
        return []
    if not isinstance(units, str):
        raise TypeError(f"units must be a str, got {type(units).__name__}")
    if "\n" in units or "\r" in units:
        raise ValueError("units must be one line")
    return [f"{marker} units: {units}"]


def _wlf(shift, code):
    if shift is None:
        return None
    if not isinstance(shift, WLF):
        raise ValueError(f"the {code} card takes a WLF shift function, got {type(shift).__name__}")
    return shift


def abaqus_card(model, *, kind, poisson_ratio, shift=None, units=None):
    """An Abaqus material block for a Prony series.

    Layout (Abaqus Keywords Reference): ``*ELASTIC, MODULI=INSTANTANEOUS``
    with one data line ``E, nu``; ``*VISCOELASTIC, TIME=PRONY`` with one data
    line per term, ``g_i, k_i, tau_i``; and with a WLF shift,
    ``*TRS, DEFINITION=WLF`` with one data line ``theta_0, C1, C2``.

    Parameters
    ----------
    model : GeneralizedMaxwell
    kind : {'tensile', 'shear'}
        Whether the model is E(t) or G(t).
    poisson_ratio : float
        The constant Poisson ratio (g_i = k_i).
    shift : WLF, optional
    units : str, optional
        The unit system the model's numbers are in (e.g. ``'MPa, s'``),
        written as a first comment line (``**``).

    Returns
    -------
    str

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> m = lvm.GeneralizedMaxwell([3.0], [0.5], 1.0)
    >>> print(m.to_abaqus(kind="tensile", poisson_ratio=0.3), end="")
    *ELASTIC, MODULI=INSTANTANEOUS
    4.0, 0.3
    *VISCOELASTIC, TIME=PRONY
    0.75, 0.75, 0.5
    """
    E0, _, _, g, tau, nu = _elastic(model, kind, poisson_ratio)
    shift = _wlf(shift, "Abaqus")
    lines = _comment("**", units)
    lines += ["*ELASTIC, MODULI=INSTANTANEOUS", f"{E0!r}, {nu!r}", "*VISCOELASTIC, TIME=PRONY"]
    lines += [f"{gi!r}, {gi!r}, {ti!r}" for gi, ti in zip(g.tolist(), tau.tolist())]
    if shift is not None:
        lines += ["*TRS, DEFINITION=WLF",
                  f"{shift.reference_temperature!r}, {shift.c1!r}, {shift.c2!r}"]
    return "\n".join(lines) + "\n"


def ansys_card(model, *, kind, poisson_ratio, shift=None, material=1, units=None):
    """ANSYS Mechanical APDL commands for a Prony series.

    Layout (Mechanical APDL Command Reference, TB and TBDATA): ``MP,EX`` and
    ``MP,PRXY`` (instantaneous moduli); ``TB,PRONY,mat,1,N,SHEAR`` and
    ``TB,PRONY,mat,1,N,BULK``, each followed by ``TBDATA,start,a1,t1,a2,t2,
    a3,t3`` with the pairs (a_i, tau_i), six values a command; and with a
    WLF shift, ``TB,SHIFT,mat,1,3,WLF`` and ``TBDATA,1,Tr,C1,C2``.  `units`,
    if given, is a first comment line (``!``).

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> m = lvm.GeneralizedMaxwell([3.0], [0.5], 1.0)
    >>> print(m.to_ansys(kind="tensile", poisson_ratio=0.3), end="")
    MP,EX,1,4.0
    MP,PRXY,1,0.3
    TB,PRONY,1,1,1,SHEAR
    TBDATA,1,0.75,0.5
    TB,PRONY,1,1,1,BULK
    TBDATA,1,0.75,0.5
    """
    E0, _, _, g, tau, nu = _elastic(model, kind, poisson_ratio)
    shift = _wlf(shift, "ANSYS")
    mat = integer("material", material, minimum=1)
    pairs = [v for gi, ti in zip(g.tolist(), tau.tolist()) for v in (gi, ti)]
    lines = _comment("!", units) + [f"MP,EX,{mat},{E0!r}", f"MP,PRXY,{mat},{nu!r}"]
    for part in ("SHEAR", "BULK"):
        lines.append(f"TB,PRONY,{mat},1,{g.size},{part}")
        for start in range(0, len(pairs), 6):
            lines.append(f"TBDATA,{start + 1}," + ",".join(repr(v) for v in pairs[start:start + 6]))
    if shift is not None:
        lines += [f"TB,SHIFT,{mat},1,3,WLF",
                  f"TBDATA,1,{shift.reference_temperature!r},{shift.c1!r},{shift.c2!r}"]
    return "\n".join(lines) + "\n"


LSDYNA_MAX_TERMS = 6


def _field(value, width=10):
    """A number right-aligned in `width` columns, with as many significant
    digits as fit in width - 1 (a blank keeps fields apart to the eye)."""
    if value == 0:
        return f"{'0.':>{width}}"
    for digits in range(width - 1, 0, -1):
        text = f"{value:.{digits}g}"
        if "e" in text:
            mantissa, exponent = text.split("e")
            text = f"{mantissa}e{int(exponent)}"
        elif "." not in text:
            text += "."
        if len(text) < width:
            return f"{text:>{width}}"
    raise ValueError(f"{value!r} does not fit a {width}-column field")


def lsdyna_card(model, *, kind, poisson_ratio, shift=None, material=1, density=0.0,
                units=None):
    """An LS-DYNA ``*MAT_GENERAL_VISCOELASTIC`` (MAT_076) keyword.

    Layout (LS-DYNA Keyword User's Manual, Vol. II), 8 fields of 10
    columns a card: card 1 ``MID, RO, BULK, PCF, EF, TREF, A, B``; card 2
    ``LCID, NT, BSTART, TRAMP, LCIDK, NTK, BSTARTK, TRAMPK`` (blank: the
    terms follow); then one card per term, at most 6, ``GI, BETAI, KI,
    BETAKI`` with the shear and bulk moduli G_i, K_i and decay constants
    beta_i = 1 / tau_i.  The equilibrium modulus is a term with beta 0.
    BULK is the instantaneous bulk modulus.  A WLF shift gives TREF, with
    A = -C1 ln 10 and B = C2 (LS-DYNA's shift is in natural logarithm);
    TREF = 0 would turn the shift off, so a reference of 0 is refused.
    `units`, if given, is a first comment line (``$``).

    Numbers carry as many significant digits as 9 columns hold (4 or more
    with an exponent, 7 or more without), a blank before each.

    Raises
    ------
    ValueError
        For more than 6 terms (the card's limit), saying to fit with that
        max_terms.

    Examples
    --------
    >>> import linear_viscoelastic_model as lvm
    >>> m = lvm.GeneralizedMaxwell([3.0], [0.5], 1.0)
    >>> print(m.to_lsdyna(kind="shear", poisson_ratio=0.3), end="")
    *MAT_GENERAL_VISCOELASTIC
    $      MID        RO      BULK       PCF        EF      TREF         A         B
             1        0. 8.6666667        0.        0.        0.        0.        0.
    $     LCID        NT    BSTART     TRAMP     LCIDK       NTK   BSTARTK   TRAMPK
    <BLANKLINE>
    $       GI     BETAI        KI    BETAKI
            3.        2.       6.5        2.
            1.        0. 2.1666667        0.
    """
    E0, G0, K0, g, tau, nu = _elastic(model, kind, poisson_ratio)
    shift = _wlf(shift, "LS-DYNA")
    mid = integer("material", material, minimum=1)
    ro = real("density", density, minimum=0.0)
    G_terms = [(G0 * gi, 1.0 / ti) for gi, ti in zip(g.tolist(), tau.tolist())]
    K_terms = [(K0 * gi, 1.0 / ti) for gi, ti in zip(g.tolist(), tau.tolist())]
    rest = max(0.0, 1.0 - math.fsum(g))
    if rest > 0:
        G_terms.append((G0 * rest, 0.0))
        K_terms.append((K0 * rest, 0.0))
    if len(G_terms) > LSDYNA_MAX_TERMS:
        raise ValueError(f"*MAT_GENERAL_VISCOELASTIC takes at most {LSDYNA_MAX_TERMS} terms and "
                         f"this model needs {len(G_terms)}"
                         f"{' (its equilibrium modulus is one)' if rest > 0 else ''}: "
                         f"fit with max_terms={LSDYNA_MAX_TERMS - (1 if rest > 0 else 0)}")
    tref = a = b = 0.0
    if shift is not None:
        if shift.reference_temperature == 0:
            raise ValueError("LS-DYNA reads TREF = 0 as no shift: give the reference "
                             "temperature in a scale where it is not 0 (e.g. kelvin)")
        tref, a, b = shift.reference_temperature, -shift.c1 * math.log(10.0), shift.c2
    f = _field
    lines = _comment("$", units) + ["*MAT_GENERAL_VISCOELASTIC",
             "$      MID        RO      BULK       PCF        EF      TREF         A         B",
             f"{mid:>10}{f(ro)}{f(K0)}{f(0.0)}{f(0.0)}{f(tref)}{f(a)}{f(b)}",
             "$     LCID        NT    BSTART     TRAMP     LCIDK       NTK   BSTARTK   TRAMPK",
             "",
             "$       GI     BETAI        KI    BETAKI"]
    lines += [f"{f(G)}{f(beta)}{f(K)}{f(beta)}" for (G, beta), (K, _) in zip(G_terms, K_terms)]
    return "\n".join(lines) + "\n"
