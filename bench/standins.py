"""Every file of the shared stand-in generator, read with no option.

    PYTHONPATH=build/python /usr/bin/python3 bench/standins.py [--seeds 0-49] [--kinds ...]
        [--generator /work/shared/standins] [--out /tmp/standins] [--full-history-rows 200000]

Writes each draw's file, reads it with read_table and the roles the lvm
command for its kind asks for, and checks every value read against the
draw's data (SI) after the unit conversion the table reports, rounded as
the file writes them (to 1e-14 relative: the generator's own conversion to
SI multiplies, one rounding).  A history longer than
--full-history-rows is checked on its first rows only (the header's parse
and the units are what can go wrong; its full file takes 13 s to write).
Prints one line per refused or wrong file and the counts per kind; exit 1
when any file is refused or read wrong.
"""
import argparse
import os
import sys
import traceback

import numpy as np

import linear_viscoelastic_model as lvm

# The roles each lvm command asks for, by kind, and the draw's data key of
# each role.
KINDS = {
    "dma_isotherms": (["temperature", "frequency", "storage", "loss"], ["isotherm"]),
    "creep_isotherms": (["temperature", "time", "compliance"], ["isotherm"]),
    "relaxation_isotherms": (["temperature", "time", "modulus"], ["isotherm"]),
    "history": (["time", "strain", "stress"], []),
    "creep_test": (["time", "stress", "strain"], []),
    "dma_master": (["frequency", "storage", "loss"], []),
    "relaxation_master": (["time", "modulus"], []),
}
DATA_KEY = {"temperature": "T", "storage": "E1", "loss": "E2", "modulus": "E", "compliance": "J",
            "strain": "strain", "stress": "stress", "isotherm": "set"}


def data_key(kind, role):
    if role == "frequency":
        return "fred" if kind == "dma_master" else "f"
    if role == "time":
        return "tred" if kind == "relaxation_master" else "t"
    return DATA_KEY[role]


def in_si(table, role, values):
    """What read_table gives for `role`, in SI (K, Hz, Pa, 1/Pa)."""
    if role == "temperature":
        return values if table.kelvin else values + 273.15
    if role == "frequency":
        return values / (2 * np.pi) if table.angular else values
    return values  # moduli in Pa and compliances in 1/Pa already


def check(labdata, kind, seed, out, full_rows, keep=True):
    """'' when the draw's file reads right, else what went wrong."""
    d = labdata.draw(kind, seed)
    data = d.data
    n = len(next(iter(data.values())))
    if n > full_rows:  # the first rows of a long history: the same header and units
        data = {k: v[:full_rows] for k, v in data.items()}
        text = labdata._text(d._lay, data)
        path = os.path.join(out, kind, str(seed), d.name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)
    else:
        path = os.path.join(d.write(os.path.join(out, kind, str(seed))), d.name)
    needed, optional = KINDS[kind]
    try:
        table = lvm.read_table(path, needed, optional=optional)
    except ValueError as e:
        return f"refused: {e}"
    finally:
        if not keep:
            os.remove(path)
    problems = []
    roles = needed + [r for r in optional if r in table]
    for role in roles:
        got = in_si(table, role, np.asarray(table[role]))
        key = data_key(kind, role)
        column = next((c for c in d._lay["columns"] if c["quantity"] == key), None)
        if column is None:
            problems.append(f"{role}: read from {table.headers[role]!r}, which the file has not")
            continue
        want = labdata.from_unit(labdata._round(labdata.to_unit(data[key], column),
                                                column["format"]), column)
        if got.shape != want.shape:
            problems.append(f"{role}: {got.size} values, want {want.size}")
        elif not np.allclose(got, want, rtol=1e-14, atol=0):
            k = int(np.argmax(np.abs(got - want) / np.maximum(np.abs(want), 1e-300)))
            problems.append(f"{role} ({table.headers[role]!r} [{table.units[role]}]): row {k} "
                            f"{got[k]!r}, want {want[k]!r}")
    missing = [r for r in optional if r not in table and data_key(kind, r) in data
               and any(c["quantity"] == data_key(kind, r) for c in d._lay["columns"])]
    if missing:
        problems.append(f"optional {missing} in the file, not read")
    return "; ".join(problems)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", default="0-49")
    ap.add_argument("--kinds", nargs="*", default=list(KINDS))
    ap.add_argument("--generator", default="/work/shared/standins")
    ap.add_argument("--out", default="/tmp/standins")
    ap.add_argument("--full-history-rows", type=int, default=200000)
    ap.add_argument("--remove", action="store_true", help="remove each file once read (the "
                    "10^7-row histories take 450 MB each)")
    a = ap.parse_args(argv)
    sys.path.insert(0, a.generator)
    import labdata
    lo, _, hi = a.seeds.partition("-")
    seeds = range(int(lo), int(hi or lo) + 1)
    bad = 0
    for kind in a.kinds:
        failed = 0
        for seed in seeds:
            try:
                what = check(labdata, kind, seed, a.out, a.full_history_rows, keep=not a.remove)
            except Exception:  # a fault of the check itself: shown whole
                what = "error: " + traceback.format_exc()
            if what:
                failed += 1
                print(f"{kind} {seed}: {what}")
        bad += failed
        print(f"{kind}: {len(seeds) - failed} of {len(seeds)} read right", flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
