"""Files: lab tables as they come, the model's CSV form, and cards for
finite-element codes."""

import csv
import io
import math
import os
import re
import sys

import numpy as np

from ._shift import WLF
from ._validation import integer, real

__all__ = ["read_table", "abaqus_card", "ansys_card", "lsdyna_card", "data_file"]

_NUMBER = re.compile(r"^[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|inf|nan|infinity)$",
                     re.IGNORECASE)
_DECIMAL_COMMA = re.compile(r"^[+-]?\d+,\d+([eE][+-]?\d+)?$")
_DELIMITERS = {",": "','", ";": "';'", "\t": "tab"}
MAX_LINE = 1 << 20  # bytes: a longer line is not a lab table's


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


def _unquote(field):
    field = field.strip()
    if len(field) >= 2 and field[0] == field[-1] == '"':
        field = field[1:-1].strip()
    return field


def _is_number(field):
    return bool(_NUMBER.match(field))


def _detect(line):
    for d in ("\t", ";", ","):
        if d in line:
            return d
    return ","


def read_table(path, columns, *, delimiter=None, name=None):
    """Read a numeric table from a lab file, by the package's one reading rule.

    The rule: UTF-8, with or without a byte-order mark; blank lines and lines
    starting with ``#`` skipped; the separator ``,``, ``;`` or tab, taken
    from the first line (header or data) unless given; an optional header
    line and, under it, an optional units row (any line whose fields are not
    all numbers); fields may be quoted; trailing separators are ignored.
    A decimal comma is refused, with a message that says so.

    Parameters
    ----------
    path : path-like or file object
        ``'-'`` reads standard input.
    columns : int or sequence of str
        The number of columns, or their names (for messages).
    delimiter : str, optional
    name : str, optional
        The file's name in messages.

    Returns
    -------
    ndarray, shape (rows, columns)

    Raises
    ------
    ValueError
        Naming the file and line of the first fault.

    Examples
    --------
    >>> import io, linear_viscoelastic_model as lvm
    >>> text = "\\ufefftime;modulus\\ns;MPa\\n1;2.5\\n2;2.0;\\n"
    >>> lvm.read_table(io.StringIO(text), ["time", "modulus"]).tolist()
    [[1.0, 2.5], [2.0, 2.0]]
    """
    names = [f"column {k + 1}" for k in range(columns)] if isinstance(columns, int) \
        else list(columns)
    count = len(names)
    if delimiter is not None and delimiter not in _DELIMITERS:
        raise ValueError(f"the delimiter must be ',', ';' or a tab, got {delimiter!r}")
    if isinstance(path, (str, bytes, os.PathLike)):
        name = name or ("<stdin>" if path == "-" else os.fspath(path))
        try:
            raw = sys.stdin.buffer if path == "-" else open(path, "rb")
        except OSError as e:
            raise ValueError(f"{name}: cannot read: {e.strerror}") from None
        with raw:
            return _read_lines(_lines_of(raw, name), name, count, names, delimiter)
    name = name or getattr(path, "name", "<input>")
    if isinstance(path, io.TextIOBase):
        return _read_lines(enumerate(path, start=1), name, count, names, delimiter)
    return _read_lines(_lines_of(path, name), name, count, names, delimiter)


def _lines_of(binary, name):
    """(number, line) of a binary stream decoded as UTF-8, one line at a
    time: a file of millions of rows is never held as text at once, and a
    byte that is not UTF-8 is named with its line."""
    number = 0
    try:
        # readline with a bound: a line of gigabytes (or /dev/zero) is
        # refused after MAX_LINE bytes, not read whole.
        while raw := binary.readline(MAX_LINE + 2):
            number += 1
            if len(raw) > MAX_LINE + 1:
                raise ValueError(f"{name}:{number}: line longer than {MAX_LINE} characters")
            if number == 1 and raw.startswith(b"\xef\xbb\xbf"):
                raw = raw[3:]
            try:
                yield number, raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise ValueError(f"{name}:{number}: not UTF-8 text "
                                 f"(byte 0x{raw[e.start]:02x})") from None
    except OSError as e:
        raise ValueError(f"{name}: cannot read: {e.strerror}") from None


def _read_lines(lines, name, count, names, delimiter):
    from array import array
    values = array("d")
    header, units_seen, sep, rows = None, False, delimiter, 0
    for number, line in lines:
        if number == 1:
            line = line.lstrip("\ufeff")
        if len(line) > MAX_LINE:
            raise ValueError(f"{name}:{number}: line longer than {MAX_LINE} characters")
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if sep is None:
            sep = _detect(stripped)
        if '"' in stripped:
            fields = [_unquote(f) for f in next(csv.reader([stripped], delimiter=sep))]
        else:
            fields = [f.strip() for f in stripped.split(sep)]
        while fields and fields[-1] == "":
            fields.pop()  # trailing separators
        if len(fields) == count:
            try:
                values.extend([float(f) for f in fields])
                rows += 1
                continue
            except ValueError:
                pass
        # The header is the first line in which no field is a number (a line
        # like "x,1" is data, and an error); a units row is a second such
        # line with as many fields, right under it.
        numbers = [f for f in fields if _is_number(f)]
        if not numbers and not rows and (header is None or
                                         (not units_seen and len(fields) == len(header))):
            comma = [f for f in fields if _DECIMAL_COMMA.match(f)]
            if comma and sep != ",":
                raise ValueError(f"{name}:{number}: {_printable(comma[0])} has a decimal comma; "
                                 "write decimals with '.'")
            if header is None:
                header = fields
            else:
                units_seen = True
            continue
        if len(fields) != count:
            raise ValueError(_column_message(name, number, fields, count, names, sep, stripped))
        bad = next(f for f in fields if not _is_number(f))
        k = fields.index(bad)
        if _DECIMAL_COMMA.match(bad):
            raise ValueError(f"{name}:{number}: {_printable(bad)} has a decimal comma; "
                             "write decimals with '.'")
        raise ValueError(f"{name}:{number}: column {k + 1} ({names[k]}) is not a number: "
                         f"{_printable(bad)}")
    if not rows:
        raise ValueError(f"{name}: no data: the file is empty or holds only a header")
    # A copy of exactly the rows (the array they were read into keeps spare
    # capacity as it grows), column by column in memory, so that each
    # column is a contiguous array a fit can take without another copy.
    return np.asfortranarray(np.frombuffer(values, dtype=np.float64).reshape(rows, count))


def _decode(raw, name):
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise ValueError(f"{name}:{line}: not UTF-8 text (byte 0x{raw[e.start]:02x})") from None


def _column_message(name, number, fields, count, names, sep, line):
    found = f"found {len(fields)} column{'s' if len(fields) != 1 else ''}"
    hint = ""
    if len(fields) < count:
        for other in _DELIMITERS:
            if other != sep and len(line.split(other)) == count:
                hint = f": is the separator {_DELIMITERS[other]}?"
                break
        if not hint and sep == "," and len(fields) > count:
            hint = ": a decimal comma?"
    elif len(fields) > count and sep == ",":
        hint = ": is ',' a decimal comma? write decimals with '.'"
    return f"{name}:{number}: expected {count} columns ({','.join(names)}), {found}{hint}"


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


def _wlf(shift, code):
    if shift is None:
        return None
    if not isinstance(shift, WLF):
        raise ValueError(f"the {code} card takes a WLF shift function, got {type(shift).__name__}")
    return shift


def abaqus_card(model, *, kind, poisson_ratio, shift=None):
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
    lines = ["*ELASTIC, MODULI=INSTANTANEOUS", f"{E0!r}, {nu!r}", "*VISCOELASTIC, TIME=PRONY"]
    lines += [f"{gi!r}, {gi!r}, {ti!r}" for gi, ti in zip(g.tolist(), tau.tolist())]
    if shift is not None:
        lines += ["*TRS, DEFINITION=WLF",
                  f"{shift.reference_temperature!r}, {shift.c1!r}, {shift.c2!r}"]
    return "\n".join(lines) + "\n"


def ansys_card(model, *, kind, poisson_ratio, shift=None, material=1):
    """ANSYS Mechanical APDL commands for a Prony series.

    Layout (Mechanical APDL Command Reference, TB and TBDATA): ``MP,EX`` and
    ``MP,PRXY`` (instantaneous moduli); ``TB,PRONY,mat,1,N,SHEAR`` and
    ``TB,PRONY,mat,1,N,BULK``, each followed by ``TBDATA,start,a1,t1,a2,t2,
    a3,t3`` with the pairs (a_i, tau_i), six values a command; and with a
    WLF shift, ``TB,SHIFT,mat,1,3,WLF`` and ``TBDATA,1,Tr,C1,C2``.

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
    lines = [f"MP,EX,{mat},{E0!r}", f"MP,PRXY,{mat},{nu!r}"]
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


def lsdyna_card(model, *, kind, poisson_ratio, shift=None, material=1, density=0.0):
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
    lines = ["*MAT_GENERAL_VISCOELASTIC",
             "$      MID        RO      BULK       PCF        EF      TREF         A         B",
             f"{mid:>10}{f(ro)}{f(K0)}{f(0.0)}{f(0.0)}{f(tref)}{f(a)}{f(b)}",
             "$     LCID        NT    BSTART     TRAMP     LCIDK       NTK   BSTARTK   TRAMPK",
             "",
             "$       GI     BETAI        KI    BETAKI"]
    lines += [f"{f(G)}{f(beta)}{f(K)}{f(beta)}" for (G, beta), (K, _) in zip(G_terms, K_terms)]
    return "\n".join(lines) + "\n"
