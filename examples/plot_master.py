"""Draw docs/master.png: the package's shipped DMA isotherms raw and shifted
onto the master curve at 20 degC with the fitted series, and log a_T against
T with each shift's standard error and the fitted WLF; isotherms their own
data leave undetermined are drawn open.

    /usr/bin/python3 examples/plot_master.py [OUTPUT.png]

Needs Debian's python3-numpy, python3-scipy and python3-matplotlib, and the
package installed (pip install .) or built in build/.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
import linear_viscoelastic_model as lvm  # noqa: E402


def main(out):
    table = lvm.read_table(lvm.data_file("isotherms.csv"),
                           ["temperature", "frequency", "storage", "loss"])
    T, f, Ep, Epp = (table[role] for role in table.roles)
    mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
    wlf = mc.fit_shift("wlf")
    fit = lvm.fit_dynamic_moduli(mc.x, *mc.moduli)
    # Every raw point through the series and the fitted WLF: what an FE code runs.
    predicted = fit.model.dynamic_moduli(2 * np.pi * f * wlf.shift_factor(T), angular=True)
    errors = [np.linalg.norm(p - m) / np.linalg.norm(m) for p, m in zip(predicted, (Ep, Epp))]

    fig, (raw, master, shift) = mc.plot(fit=fit, shift=wlf, units={
        "frequency": "Hz", "modulus": "MPa", "temperature": "degC"})
    TT = np.linspace(mc.isotherm_temperatures.min(), mc.isotherm_temperatures.max(), 200)
    shift.plot(TT, lvm.WLF(9.0, 105.0, 20.0).log10_shift(TT), ":", color="grey",
               label="WLF the data were made with")
    shift.legend(fontsize=8)
    fig.suptitle(f"Every raw point through the series and the fitted WLF: "
                 f"|dE'|/|E'| = {100 * errors[0]:.2f} %, |dE''|/|E''| = {100 * errors[1]:.1f} %",
                 fontsize=10)
    fig.subplots_adjust(top=0.86)
    fig.savefig(out, dpi=110)
    print(f"{out}: {fit.n_terms} terms, WLF C1 {wlf.c1:.3f} C2 {wlf.c2:.2f}, "
          f"raw E' {errors[0]:.4f} E'' {errors[1]:.4f}, {int((~mc.determined).sum())} flagged")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "master.png"))
