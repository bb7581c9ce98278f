"""Draw docs/responses.png: three responses of a Maxwell material computed
by the library, beside what they should be.

    /usr/bin/python3 examples/plot_responses.py [OUTPUT.png]

Needs Debian's python3-numpy and python3-matplotlib, and the project built
in build/, which assembles the Python package in build/python.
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

ETA, E = 2.0, 4.0      # MPa s, MPa
TAU = ETA / E          # 0.5 s
EPS0 = 0.01            # 1 % strain


def step_history(dt, t_end):
    """Strain 0 at t = 0, then EPS0 from the same instant on: an ideal step."""
    t = np.concatenate([[0.0], np.arange(0.0, t_end + dt / 2, dt)])
    eps = np.full(t.shape, EPS0)
    eps[0] = 0.0
    return t, eps


def relaxation(ax):
    t_fine = np.linspace(0.0, 3.0, 400)
    ax.plot(t_fine, E * EPS0 * np.exp(-t_fine / TAU), color="0.2", lw=2.5, alpha=0.35,
            label=r"closed form $E\varepsilon_0 e^{-t/\tau}$")
    for dt, marker in [(0.25, "o"), (0.1, "s")]:
        t, eps = step_history(dt, 3.0)
        s = lvm.stress(eps, t, ETA, E)
        ax.plot(t[1:], s[1:], marker, ms=4.5, mfc="none", label=rf"library, $\Delta t$ = {dt} s")
    ax.set(title="Stress relaxation after a 1 % strain step", xlabel="time  t  [s]",
           ylabel=r"stress  $\sigma$  [MPa]")
    ax.legend()


def hysteresis(ax):
    for wt in (0.1, 1.0, 10.0):
        w = wt / TAU
        period = 2 * np.pi / w
        t = np.linspace(0.0, 8 * period, 8 * 2000 + 1)     # 2000 steps per cycle
        eps = EPS0 * np.sin(w * t)
        s = lvm.stress(eps, t, ETA, E)
        last = t >= 7 * period                              # one cycle, transient gone
        loss = wt / (1 + wt**2)                             # E'' / E
        ax.plot(100 * eps[last], s[last] / (E * EPS0),
                label=rf"$\omega\tau$ = {wt:g}:  $E''/E$ = {loss:.2f}")
    ax.set(title="Hysteresis under sinusoidal strain, steady state",
           xlabel=r"strain  $\varepsilon$  [%]", ylabel=r"stress / $E\varepsilon_0$  [–]")
    ax.axhline(0, color="0.8", lw=0.8, zorder=0)
    ax.axvline(0, color="0.8", lw=0.8, zorder=0)
    ax.legend(loc="upper left")


def alternating(ax):
    t, eps = step_history(TAU / 50, 6.0)
    ax.plot(t[1:], lvm.stress(eps, t, ETA, E)[1:], color="0.2", lw=2.5, alpha=0.35,
            label=r"library, $\Delta t = \tau/50$")
    t, eps = step_history(3 * TAU, 6.0)
    ax.plot(t[1:], lvm.stress(eps, t, ETA, E)[1:], "o-", color="C3", ms=5,
            label=r"library, $\Delta t = 3\tau$: ratio $(1-h)/(1+h) = -0.2$")
    ax.axhline(0, color="0.8", lw=0.8, zorder=0)
    ax.set(title=r"Steps longer than $2\tau$ alternate in sign", xlabel="time  t  [s]",
           ylabel=r"stress  $\sigma$  [MPa]")
    ax.legend()


def main(out):
    plt.rcParams.update({"font.size": 14, "axes.titlesize": 14.5, "legend.fontsize": 12})
    fig, axes = plt.subplots(1, 3, figsize=(18, 5.6), constrained_layout=True)
    relaxation(axes[0])
    hysteresis(axes[1])
    alternating(axes[2])
    fig.suptitle(rf"Maxwell element, $\eta$ = {ETA:g} MPa s, $E$ = {E:g} MPa, "
                 rf"$\tau$ = {TAU:g} s", fontsize=16)
    for ax in axes:
        ax.grid(alpha=0.3)
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "responses.png"))
