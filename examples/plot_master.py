"""Draw docs/master.png: the package's shipped DMA isotherms, the master
curve they shift onto at 20 degC with the fitted E' and E'', and log a_T
against T with the fitted WLF.

    /usr/bin/python3 examples/plot_master.py [OUTPUT.png]

Needs Debian's python3-numpy, python3-scipy and python3-matplotlib, and the
package installed (pip install .) or built in build/.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
import linear_viscoelastic_model as lvm  # noqa: E402


def main(out):
    T, f, Ep, Epp = lvm.read_table(lvm.data_file("isotherms.csv"), 4).T
    mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
    wlf = mc.fit_shift("wlf")
    fit = lvm.fit_dynamic_moduli(mc.x, *mc.moduli)
    predicted = fit.model.dynamic_moduli(2 * np.pi * f * wlf.shift_factor(T), angular=True)
    errors = [np.linalg.norm(p - m) / np.linalg.norm(m) for p, m in zip(predicted, (Ep, Epp))]

    fig, (raw, master, shift) = plt.subplots(1, 3, figsize=(15, 4.6))
    colours = plt.cm.coolwarm(np.linspace(0, 1, mc.isotherm_temperatures.size))
    for Tm, c in zip(mc.isotherm_temperatures, colours):
        on = np.abs(T - Tm) < 1.0
        raw.loglog(f[on], Ep[on], "o-", color=c, ms=3, lw=0.8)
        raw.loglog(f[on], Epp[on], "s--", color=c, ms=3, lw=0.8)
    raw.set(title="21 raw isotherms, -50 to 100 degC (o E', s E'')", xlabel="frequency (Hz)",
            ylabel="modulus (MPa)")

    cold = mc.temperature
    master.scatter(mc.x, mc.moduli[0], c=cold, cmap="coolwarm", s=8, label="E' shifted")
    master.scatter(mc.x, mc.moduli[1], c=cold, cmap="coolwarm", s=8, marker="s", label="E'' shifted")
    grid = np.geomspace(mc.x.min(), mc.x.max(), 400)
    a, b = fit.model.dynamic_moduli(2 * np.pi * grid, angular=True)
    master.loglog(grid, a, "k-", lw=1.2, label=f"fitted E' ({fit.n_terms} terms)")
    master.loglog(grid, b, "k--", lw=1.2, label="fitted E''")
    master.set(title="master curve at 20 degC", xlabel="reduced frequency f a_T (Hz)",
               ylabel="modulus (MPa)")
    master.legend(fontsize=8, loc="lower right")

    shift.plot(mc.isotherm_temperatures, mc.log10_shifts, "o", label="found, isotherm by isotherm")
    TT = np.linspace(mc.isotherm_temperatures.min(), mc.isotherm_temperatures.max(), 200)
    shift.plot(TT, wlf.log10_shift(TT), "k-",
               label=f"WLF fit: C1 {wlf.c1:.2f}, C2 {wlf.c2:.1f} K")
    shift.plot(TT, lvm.WLF(9.0, 105.0, 20.0).log10_shift(TT), ":", color="grey",
               label="WLF the data were made with")
    shift.set(title="shift factors", xlabel="temperature (degC)", ylabel="log10 a_T")
    shift.legend(fontsize=8)
    fig.suptitle(f"Every raw point predicted by the series and the WLF fit: "
                 f"|dE'|/|E'| = {100 * errors[0]:.2f} %, |dE''|/|E''| = {100 * errors[1]:.1f} %"
                 " (E'' floor at the glassy end included)", fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"{out}: {fit.n_terms} terms, WLF C1 {wlf.c1:.3f} C2 {wlf.c2:.2f}, "
          f"raw E' {errors[0]:.4f} E'' {errors[1]:.4f}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "master.png"))
