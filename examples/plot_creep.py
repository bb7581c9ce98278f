"""Draw docs/creep.png: a creep test as a lab records it (a loading ramp,
an uneven logger, noise) with the fitted retardation series; and the same
material's E(t) and J(t) on one plot with the residual of the identity
int_0^t E(t - s) dJ(s) = 1.

    /usr/bin/python3 examples/plot_creep.py [OUTPUT.png]
"""
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
import linear_viscoelastic_model as lvm  # noqa: E402

# A polymer-like solid, MPa and s.
MATERIAL = lvm.GeneralizedMaxwell([300.0, 200.0, 120.0, 60.0], [0.02, 0.5, 8.0, 150.0], 40.0)


def identity_residual(model, t):
    """int_0^t E(t - s) dJ(s) - 1 in closed form over the retardation form."""
    r = model.retardation()
    out = []
    for ti in t:
        total = r.glassy_compliance * float(model.relaxation_modulus(ti))
        for J, lam in zip(r.compliances, r.retardation_times):
            part = model.equilibrium_modulus * lam * -math.expm1(-ti / lam)
            for E, tau in zip(model.moduli, model.relaxation_times):
                k = 1 / tau - 1 / lam
                part += E * (math.exp(-ti / lam) - math.exp(-ti / tau)) / k
            total += J / lam * part
        out.append(total - 1.0)
    return np.array(out)


def main(out):
    rng = np.random.default_rng(4)
    t = np.concatenate([[0.0], np.geomspace(1e-3, 1200.0, 900)])
    t = np.sort(t * (1 + rng.uniform(-0.05, 0.05, t.size)))
    t[0] = 0.0
    stress = 2.0 * np.clip(t / 0.05, 0.0, 1.0)  # 2 MPa, reached in 50 ms
    strain = MATERIAL.strain(stress, t) * (1 + 0.003 * rng.normal(size=t.size))
    fit = lvm.fit_creep_test(stress, t, strain, tolerance=0.004)

    fig, (test, forms) = plt.subplots(1, 2, figsize=(12, 4.6))
    test.semilogx(t[1:], 100 * strain[1:], ".", ms=3, color="grey", label="measured (0.3 % noise)")
    test.semilogx(t[1:], 100 * fit.model.strain(stress, t)[1:], "k-",
                  label=f"fitted: {fit.n_terms} retardation terms, misfit {100 * fit.misfit:.2f} %")
    test.set(title="creep test: 2 MPa in 50 ms, held 20 min", xlabel="time (s)",
             ylabel="strain (%)")
    test.legend(fontsize=8)

    grid = np.geomspace(1e-4, 1e4, 300)
    forms.loglog(grid, MATERIAL.relaxation_modulus(grid), "b-", label="E(t) (MPa)")
    forms.loglog(grid, 1e3 * MATERIAL.creep_compliance(grid), "r-", label="J(t) (1/GPa)")
    forms.loglog(grid, 1e3 * fit.model.creep_compliance(grid), "k:", label="J(t) of the fit")
    forms.set(xlabel="time (s)", title="one material, both forms (exact interconversion)")
    twin = forms.twinx()
    residual = np.abs(identity_residual(MATERIAL, grid))
    twin.semilogy(grid, np.maximum(residual, 1e-17), "g.", ms=2)
    twin.set_ylabel("|int E dJ - 1|", color="g")
    twin.set_ylim(1e-17, 1e-8)
    forms.legend(fontsize=8, loc="center left")
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    print(f"{out}: {fit.n_terms} terms, misfit {fit.misfit:.4f}, identity residual "
          f"{residual.max():.2e} at worst")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "creep.png"))
