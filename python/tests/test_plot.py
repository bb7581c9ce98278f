"""The plots draw the numbers they are given: the data, the fit, the
residuals, the terms, the shifts and their errors."""
import unittest

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import linear_viscoelastic_model as lvm  # noqa: E402
from conftest import SOLID, glassy_isotherms, without  # noqa: E402


def tabulated_fits():
    """(name, fit, x label) for each kind of fit the plots draw."""
    rng = np.random.default_rng(1)
    t = np.logspace(-3, 3, 40)
    w = np.logspace(-2, 2, 30)
    kelvin = SOLID.to_kelvin()
    history_t = np.linspace(0.0, 50.0, 400)
    strain = 0.01 * np.minimum(history_t / 0.5, 1.0)
    return [
        ("relaxation", lvm.fit_relaxation_modulus(
            t, SOLID.relaxation_modulus(t) * (1 + 0.002 * rng.normal(size=t.size))), "time (s)"),
        ("dynamic, rad/s", lvm.fit_dynamic_moduli(
            w, *SOLID.dynamic_moduli(w, angular=True), angular=True), "frequency (rad/s)"),
        ("dynamic, Hz", lvm.fit_dynamic_moduli(w, *SOLID.dynamic_moduli(w)), "frequency (Hz)"),
        ("creep", lvm.fit_creep_compliance(t, kelvin.creep_compliance(t)), "time (s)"),
        ("history", lvm.fit_generalized_maxwell(strain, history_t, SOLID.stress(strain, history_t)),
         "time (s)"),
    ]


class FitPlots(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def test_each_kind_draws_its_data_fit_and_residuals(self):
        for name, fit, xlabel in tabulated_fits():
            with self.subTest(name):
                fig, (top, bottom) = fit.plot(units={"time": "s", "modulus": "MPa"})
                data = fit.data
                fitted = data.fitted(fit.model)
                measured = [ln for ln in top.get_lines() if "measured" in ln.get_label()]
                self.assertEqual(len(measured), len(data.measured))
                for line, y, f in zip(measured, data.measured, fitted):
                    np.testing.assert_array_equal(line.get_xdata(), data.x)
                    np.testing.assert_array_equal(line.get_ydata(), y)
                history = data.kind in ("stress", "strain")
                for line, y, f in zip(bottom.get_lines(), data.measured, fitted):
                    scale = np.max(np.abs(y)) if history else y
                    np.testing.assert_allclose(line.get_ydata(), 100 * (f - y) / scale,
                                               rtol=1e-12, atol=1e-12)
                self.assertEqual(bottom.get_xlabel(), xlabel)
                self.assertEqual(bottom.get_xscale(), "linear" if history else "log")
                self.assertIn(f"{fit.n_terms} terms", top.get_title())

    def test_a_missed_tolerance_shows_in_the_title(self):
        t = np.logspace(-3, 3, 40)
        fit = lvm.fit_relaxation_modulus(t, SOLID.relaxation_modulus(t), max_terms=1,
                                         tolerance=1e-9)
        self.assertFalse(fit.reached)
        _, (top, _) = fit.plot()
        self.assertIn("MISSED", top.get_title())

    def test_the_worst_point_is_ringed_and_named(self):
        t = np.logspace(-2, 2, 41)
        E = 1.0 + np.exp(-t)
        E[20] *= 1.1  # t = 1 s
        fit = lvm.fit_relaxation_modulus(t, E)
        _, (_, bottom) = fit.plot()
        (note,) = bottom.texts
        worst = 100 * (fit.data.fitted(fit.model)[0][20] / E[20] - 1)
        self.assertEqual(note.get_text(), f"worst: E(t) {worst:+.3g} %")
        np.testing.assert_allclose(note.xy, (t[20], worst), rtol=1e-12)

    def test_given_axes_are_used(self):
        t = np.logspace(-3, 3, 40)
        fit = lvm.fit_relaxation_modulus(t, SOLID.relaxation_modulus(t))
        fig, axes = plt.subplots(2, 1)
        got, drawn = fit.plot(axes)
        self.assertIs(got, fig)
        self.assertIs(drawn[0], axes[0])

    def test_a_result_without_data_is_refused(self):
        result = lvm.FitResult(SOLID, 0.0, 0.0, SOLID.n_terms)
        with self.assertRaisesRegex(ValueError, "no data"):
            result.plot()


class Spectra(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def test_terms_at_their_times(self):
        kelvin = SOLID.to_kelvin()
        for model, times, values, label in (
                (SOLID, SOLID.relaxation_times, SOLID.moduli, "equilibrium modulus"),
                (kelvin, kelvin.retardation_times, kelvin.compliances, "glassy compliance")):
            with self.subTest(type(model).__name__):
                _, ax = model.plot_spectrum(units={"time": "s", "modulus": "MPa"})
                points = ax.get_lines()[0]
                np.testing.assert_array_equal(points.get_xdata(), times)
                np.testing.assert_array_equal(points.get_ydata(), values)
                self.assertTrue(any(label in t.get_text() for t in ax.get_legend().get_texts()))
        self.assertEqual(kelvin.plot_spectrum(units={"modulus": "MPa"})[1].get_ylabel(),
                         "compliance J_i (1/MPa)")


class MasterPlots(unittest.TestCase):
    def tearDown(self):
        plt.close("all")

    def test_raw_shifted_and_shifts_with_their_errors(self):
        T, f, Ep, Epp, model, wlf, T_set = glassy_isotherms(0)
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        fit = lvm.fit_dynamic_moduli(mc.x, *mc.moduli)
        shift = mc.fit_shift("wlf")
        fig, (raw, master, shifts) = mc.plot(fit=fit, shift=shift,
                                             units={"temperature": "degC", "modulus": "MPa"})
        # The raw panel holds the points as measured, the master panel as
        # shifted: the same moduli, at f and at f a_T.
        order = np.argsort(Ep)  # the moduli are drawn as given, bit for bit
        raw_storage = raw.collections[1].get_offsets()
        got = np.argsort(raw_storage[:, 1])
        np.testing.assert_allclose(raw_storage[got], np.column_stack([f, Ep])[order], rtol=1e-12)
        np.testing.assert_allclose(master.collections[0].get_offsets(),
                                   np.column_stack([mc.x, mc.moduli[0]]), rtol=1e-12)
        # Points of undetermined isotherms are drawn open.
        faces = master.collections[0].get_facecolors()
        open_ = faces[:, 3] == 0
        np.testing.assert_array_equal(open_, ~mc.determined[mc.point_isotherm])
        # Each shift with its standard error, determined and flagged apart.
        determined, flagged = shifts.containers
        for bars, keep, cap in ((determined, mc.determined, np.inf),
                                (flagged, ~mc.determined, 5.0)):
            line, _, (segments,) = bars
            np.testing.assert_array_equal(line.get_xdata(), mc.isotherm_temperatures[keep])
            np.testing.assert_array_equal(line.get_ydata(), mc.log10_shifts[keep])
            half = np.array([s[1, 1] - s[0, 1] for s in segments.get_segments()]) / 2
            np.testing.assert_allclose(half, np.minimum(mc.log10_shift_errors[keep], cap),
                                       rtol=1e-9)
        self.assertIn(f"C1 {shift.c1:.4g}", shifts.get_lines()[-1].get_label())
        self.assertEqual(shifts.get_xlabel(), "temperature (degC)")


class WithoutMatplotlib(unittest.TestCase):
    def test_a_clear_import_error(self):
        done = without(["matplotlib", "matplotlib.pyplot"],
                       "import numpy as np, linear_viscoelastic_model as lvm\n"
                       "t = np.logspace(-2, 2, 21)\n"
                       "fit = lvm.fit_relaxation_modulus(t, 1.0 + np.exp(-t))\n"
                       "try:\n    fit.plot()\nexcept ImportError as e:\n    print(e)\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("python3-matplotlib", done.stdout)


if __name__ == "__main__":
    unittest.main()
