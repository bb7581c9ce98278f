"""Draw docs/fit.png: a generalized Maxwell model fitted to a relaxation
test as a lab records it (a finite ramp, noise, an uneven grid), and the
dynamic moduli of the fit beside those of the material.

    /usr/bin/python3 examples/plot_fit.py [OUTPUT.png]

Needs Debian's python3-numpy, python3-scipy and python3-matplotlib, and the
project built in build/, which assembles the Python package in build/python.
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

# A polymer-like solid, MPa and s: four relaxation times over four decades.
MATERIAL = lvm.GeneralizedMaxwell([300.0, 200.0, 120.0, 60.0], [0.02, 0.5, 8.0, 150.0], 40.0)


def relaxation_test(seed=3):
    """Ramp to 1 % strain in 50 ms, hold for 20 minutes; a logger that
    samples fast at first and slower later, with jitter; 0.5 % noise."""
    rng = np.random.default_rng(seed)
    t = np.concatenate([np.linspace(0.0, 0.05, 26)[:-1], np.geomspace(0.05, 1200.0, 600)])
    t[1:-1] += rng.uniform(-0.2, 0.2, t.size - 2) * np.diff(t)[:-1].clip(max=1.0) * 0.5
    t = np.sort(t)
    strain = 0.01 * np.clip(t / 0.05, 0.0, 1.0)
    stress = MATERIAL.stress(strain, t)
    return t, strain, stress * (1 + 0.005 * rng.normal(size=t.size))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "fit.png")
    t, strain, measured = relaxation_test()
    fit = lvm.fit_generalized_maxwell(strain, t, measured)
    model = fit.model
    print(model)
    print(f"{fit.n_terms} terms, relative RMS {fit.misfit:.4f}")

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    left.semilogx(t[1:], measured[1:], ".", ms=3, color="0.55", label="measured (ramp, noise, uneven grid)")
    left.semilogx(t[1:], model.stress(strain, t)[1:], "-", color="C0", lw=1.6,
                  label=f"fitted: {fit.n_terms} terms, RMS {100 * fit.misfit:.2f} %")
    left.set_xlabel("time (s)")
    left.set_ylabel("stress (MPa)")
    left.set_title("Relaxation test and fitted model")
    left.legend(frameon=False, fontsize=9)

    omega = np.geomspace(1e-4, 1e3, 300)
    # The material's curves wide and pale, the fit's thin on top of them.
    for m, width, alpha, name in ((MATERIAL, 6, 0.3, "material"), (model, 1.4, 1.0, "fitted")):
        right.loglog(omega, m.storage_modulus(omega, angular=True), color="C0", lw=width, alpha=alpha,
                     label=f"E' {name}")
        right.loglog(omega, m.loss_modulus(omega, angular=True), color="C3", lw=width, alpha=alpha,
                     label=f"E'' {name}")
    right.set_xlabel("angular frequency ω (rad/s)")
    right.set_ylabel("modulus (MPa)")
    right.set_title("Dynamic moduli from the fit")
    right.legend(frameon=False, fontsize=9, ncol=2)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
