"""Writes python/linear_viscoelastic_model/data/isotherms.csv, the DMA data
set the package ships: 21 isotherms from -50 to 100 degC, 10 frequencies
each, from a known Prony series and WLF shift, as an instrument logs them
(temperatures drifting by tenths of a kelvin, 0.5 % noise, and the E'' floor
real instruments show at the ends of a sweep), with a units row.

    /usr/bin/python3 examples/make_isotherms.py
"""
import os

import numpy as np

import linear_viscoelastic_model as lvm

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "python", "linear_viscoelastic_model", "data", "isotherms.csv")

rng = np.random.default_rng(2026)
taus = np.logspace(-10, 6, 33)
weights = np.exp(-0.5 * ((np.log10(taus) + 3) / 3.5) ** 2)
model = lvm.GeneralizedMaxwell(weights * 2500 / weights.sum(), taus, 4.0)  # MPa, s
wlf = lvm.WLF(9.0, 105.0, 20.0)

rows = []
for T_set in np.arange(-50.0, 101.0, 7.5):
    for f in np.logspace(-1, 1.5, 10):
        T = T_set + rng.uniform(-0.3, 0.3)
        Ep, Epp = model.dynamic_moduli(2 * np.pi * f * float(wlf.shift_factor(T)), angular=True)
        Epp = max(float(Epp), 0.003 * float(Ep))  # the instrument's loss floor
        rows.append((T, f, Ep * (1 + 0.005 * rng.normal()), Epp * (1 + 0.005 * rng.normal())))

with open(OUT, "w") as out:
    out.write("temperature,frequency,storage,loss\ndegC,Hz,MPa,MPa\n")
    out.writelines(f"{T:.2f},{f:.5g},{Ep:.6g},{Epp:.6g}\n" for T, f, Ep, Epp in rows)
print(f"{len(rows)} rows written to {os.path.normpath(OUT)}")
