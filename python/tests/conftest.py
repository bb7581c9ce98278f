"""Shared helpers of the Python tests: models, bit comparison, lab-like
histories and files."""

import math
import os
import subprocess
import sys
import tempfile

import numpy as np

import linear_viscoelastic_model as lvm

SOLID = lvm.GeneralizedMaxwell([3.0, 2.0, 1.0, 0.5], [0.01, 0.3, 5.0, 100.0], 0.7)
LIQUID = lvm.GeneralizedMaxwell([4.0, 1.5], [0.2, 3.0])


def _bit_mismatches(a, b):
    """The flat indices where two float64 arrays of one shape differ in
    their bits (any NaN matching any NaN)."""
    same = (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))
    return np.flatnonzero(~same)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and _bit_mismatches(a, b).size == 0


def assert_same_bits(test, got, want):
    """same_bits, failing `test` with the first element that differs."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    test.assertEqual(got.shape, want.shape)
    bad = _bit_mismatches(got, want)
    if bad.size:
        i = bad[0]
        test.fail(f"element {i}: got {got.flat[i].hex()}, want {want.flat[i].hex()}")


def each_file(test, cases):
    """For (text, words) cases: a file holding the text, in a subtest."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bad.csv")
        for text, words in cases:
            with test.subTest(words=words):
                with open(path, "w") as f:
                    f.write(text)
                yield path, words


def uneven_grid(rng, first, last, n):
    """Log-spaced from 0 with 10 % jitter: dense early, sparse late."""
    t = np.concatenate([[0.0], np.geomspace(first, last, n)])
    t = np.sort(t * (1 + rng.uniform(-0.1, 0.1, t.size)))
    t[0] = 0.0
    return t


def measured(model, seed, noise=0.005, n=3000):
    """A relaxation test as a lab records it: a finite ramp to 1 % strain in
    5 ms, held, sampled on an uneven grid over seven decades, with noise."""
    rng = np.random.default_rng(seed)
    t = uneven_grid(rng, 1e-4, 1e3, n)
    strain = 0.01 * np.clip(t / 0.005, 0.0, 1.0)
    stress = model.stress(strain, t)
    return strain, t, stress * (1 + noise * rng.normal(size=t.size))


def numbers(text):
    """Every number on a card, in order: the small reader that parses them back."""
    out = []
    for token in text.replace(",", " ").split():
        try:
            out.append(float(token))
        except ValueError:
            pass
    return out


def glassy_isotherms(seed, noise=(0.003, 0.015), floor=0.004):
    """DMA isotherms as a lab's instrument gives them, cold end first: 21
    sweeps from -50 to 100 degC of 13 frequencies from 0.1 to 100 Hz, a
    glassy E' flat to its noise over the six coldest, an E'' floor at
    tan delta 0.004, each sweep's E'' 50 % high at its last point and, in
    the glass, 30 % low mid-sweep (artefacts at fixed instrument
    frequencies), temperatures drifting by tenths of a kelvin."""
    rng = np.random.default_rng(seed)
    taus = np.logspace(-16, 4, 61)
    lt = np.log10(taus)
    w = np.exp(-0.5 * ((lt - 2.5) / 1.6) ** 2) + 0.004 * np.exp(-0.5 * ((lt + 9) / 5) ** 2)
    model = lvm.GeneralizedMaxwell(w * 9500 / w.sum(), taus, 8.0)
    wlf = lvm.WLF(10.0, 150.0, 20.0)
    T_set = np.arange(-50.0, 101.0, 7.5)
    f = np.logspace(-1, 2, 13)
    rows = []
    for Ts in T_set:
        T = Ts + rng.uniform(-0.3, 0.3, f.size)
        Ep, Epp = model.dynamic_moduli(2 * np.pi * f * wlf.shift_factor(T), angular=True)
        Epp = np.maximum(Epp, floor * Ep) * np.where(f == f[-1], 1.5, 1.0)
        if Ts <= 10:
            Epp = Epp * np.where((f > 2) & (f < 6), 0.7, 1.0)
        rows.append((T, f, Ep * (1 + noise[0] * rng.normal(size=f.size)),
                     Epp * (1 + noise[1] * rng.normal(size=f.size))))
    T, ff, Ep, Epp = (np.concatenate(c) for c in zip(*rows))
    return T, ff, Ep, Epp, model, wlf, T_set


def creep_isotherms(seed, noise=0.2, n=25):
    """Creep isotherms J(t) of a polystyrene-like melt from its glass to
    flow: 10 temperatures from 97 to 141 degC, WLF C1 12.1 and C2 36 K at
    100 degC, each logged at n uneven times from 1 s to 3 h, temperatures
    drifting by tenths of a kelvin, relative noise (clipped at 3 sigma)."""
    rng = np.random.default_rng(seed)
    lam = np.logspace(-1, 9, 21)
    logJ = np.interp(np.log10(lam), [-1, 1, 3, 5, 9], [-10.5, -8.5, -6.6, -7.5, -8.0])
    model = lvm.GeneralizedKelvin(10 ** logJ, lam, glassy_compliance=1e-9, fluidity=1e-13)
    wlf = lvm.WLF(12.1, 36.0, 100.0)
    T_set = np.array([97.0, 100.0, 104.5, 109.0, 114.0, 119.0, 124.5, 130.0, 135.5, 141.0])
    T = np.repeat(T_set, n) + rng.uniform(-0.2, 0.2, T_set.size * n)
    t = np.concatenate([np.sort(10 ** rng.uniform(0, 4, n)) for _ in T_set])
    J = model.creep_compliance(t / wlf.shift_factor(T))
    J = J * (1 + noise * np.clip(rng.normal(size=J.size), -3, 3))
    return T, t, J, wlf, T_set


def reference(strain, time, viscosity, modulus):
    """The update step in plain Python floats (binary64, math.pow from libm),
    with tau the binary32 quotient."""
    with np.errstate(divide="ignore", invalid="ignore"):
        tau = float(np.float32(viscosity) / np.float32(modulus))
    E = float(np.float32(modulus))
    s = [0.0]
    for k in range(1, len(strain)):
        try:
            h = (time[k] - time[k - 1]) / (2.0 * tau)
        except ZeroDivisionError:
            h = math.nan if time[k] == time[k - 1] else math.copysign(math.inf, time[k] - time[k - 1])
        try:
            r = math.pow(1.0 + h, -1.0)
        except (ValueError, ZeroDivisionError):  # pow(+0, -1)
            r = math.inf
        except OverflowError:
            r = math.copysign(math.inf, 1.0 + h)
        s.append(r * ((1.0 - h) * s[-1] + E * (strain[k] - strain[k - 1])))
    return np.array(s)


def without(modules, code):
    """Runs `code` in a fresh interpreter in which `modules` cannot be
    imported (as on a machine without them); the finished process, its
    output as text."""
    hide = "".join(f"sys.modules[{m!r}] = None; " for m in modules)
    return subprocess.run([sys.executable, "-c", f"import sys; {hide}\n{code}"],
                          capture_output=True, text=True, timeout=60)
