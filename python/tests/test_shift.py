"""Shift functions, reduced time and master curves."""

import math
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import same_bits


class ReducedTime(unittest.TestCase):
    def test_constant_temperature_scales_time(self):
        t = np.array([0.0, 0.5, 2.0, 7.0])
        self.assertTrue(same_bits(lvm.reduced_time(t, np.full(4, 60.0), shift=lvm.WLF(17.4, 51.6, 60.0)), t))
        # 10 degrees above T_ref: log10 a_T = -17.4 * 10 / 61.6.
        a_T = 10 ** (-17.4 * 10 / 61.6)
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, 70.0), shift=lvm.WLF(17.4, 51.6, 60.0)),
                                   t / a_T, rtol=1e-14)
        Ea, T_ref, T = 120e3, 300.0, 320.0
        a_T = math.exp(Ea / lvm.GAS_CONSTANT * (1 / T - 1 / T_ref))
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, T), shift=lvm.Arrhenius(Ea, T_ref)),
                                   t / a_T, rtol=1e-13)

    def test_trapezoidal_over_a_changing_temperature(self):
        t = np.array([0.0, 1.0, 3.0])
        T = np.array([300.0, 310.0, 330.0])
        rate = np.exp(-(80e3 / lvm.GAS_CONSTANT) * (1 / T - 1 / 300.0))
        want = [0.0, (rate[0] + rate[1]) / 2, (rate[0] + rate[1]) / 2 + 2 * (rate[1] + rate[2]) / 2]
        np.testing.assert_allclose(lvm.reduced_time(t, T, shift=lvm.Arrhenius(80e3, 300.0)), want, rtol=1e-15)

    def test_feeding_reduced_time_shifts_relaxation(self):
        # One degree above T_ref with C1 = 4, C2 = 1: log10 a_T = -4 / 2, so
        # the material relaxes a hundred times faster in real time.
        a_T = 0.01
        t = np.concatenate([[0.0], np.linspace(0.0, 0.05, 2001)])  # a step at t = 0
        strain = np.full(t.size, 0.01)
        strain[0] = 0.0
        xi = lvm.reduced_time(t, np.full(t.size, 1.0), shift=lvm.WLF(4.0, 1.0, 0.0))
        np.testing.assert_allclose(xi, t / a_T, rtol=1e-13)
        sigma = lvm.GeneralizedMaxwell([4.0], [0.5]).stress(strain, xi)
        np.testing.assert_allclose(sigma[1:], 0.04 * np.exp(-t[1:] / (0.5 * a_T)), rtol=1e-4)

    def test_errors(self):
        t = [0.0, 1.0]
        for kwargs, words in [
                ({"shift": lvm.WLF(17.4, 51.6, 0.0), "temperature": [0.0, -60.0]}, "WLF is undefined"),
                ({"shift": lvm.Arrhenius(1e5, 300.0), "temperature": [300.0, -1.0]}, "kelvin"),
                ({"shift": lvm.WLF(1, 2, 3), "temperature": [1.0, math.nan]}, "finite")]:
            with self.subTest(words=words):
                temperature = kwargs.pop("temperature", [300.0, 300.0])
                with self.assertRaises(ValueError) as caught:
                    lvm.reduced_time(t, temperature, **kwargs)
                self.assertIn(words, str(caught.exception))
        for kwargs in ({}, {"shift": (9.0, 100.0, 20.0)}):
            with self.subTest(kwargs=kwargs), self.assertRaises(TypeError):
                lvm.reduced_time(t, [300.0, 300.0], **kwargs)


class Shifts(unittest.TestCase):
    def test_fits_recover_their_functions(self):
        T = np.linspace(-20.0, 80.0, 11)
        cases = [(lvm.WLF(17.44, 51.6, 20.0), {}),
                 (lvm.Arrhenius(1.2e5, 300.0), {}),
                 (lvm.PolynomialShift((-0.12, 4e-4), 20.0), {"degree": 2})]
        for shift, options in cases:
            with self.subTest(shift=shift):
                temps = T + 300.0 if isinstance(shift, lvm.Arrhenius) else T
                back = type(shift).fit(temps, shift.log10_shift(temps), shift.reference_temperature,
                                       **options)
                np.testing.assert_allclose(back.log10_shift(temps), shift.log10_shift(temps),
                                           rtol=1e-8, atol=1e-10)

    def test_polynomial_degrees(self):
        T = [0.0, 10.0, 20.0, 30.0]
        for degree, error in ((0, ValueError), (1.5, TypeError), ("2", TypeError)):
            with self.subTest(degree=degree), self.assertRaisesRegex(error, "degree"):
                lvm.PolynomialShift.fit(T, [1.0, 0.5, 0.0, -0.5], 20.0, degree=degree)

    def test_shift_functions_are_immutable_values(self):
        w = lvm.WLF(9.0, 100.0, 20.0)
        self.assertEqual(w, lvm.WLF(9, 100, 20))
        with self.assertRaises(Exception):
            w.c1 = 1.0
        with self.assertRaises(TypeError):
            lvm.WLF("9", 100.0, 20.0)


def _master(T, s, errors, Tr):
    return lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T, s, Tr, "frequency",
                           log10_shift_errors=errors)


class ShiftFunctions(unittest.TestCase):
    def test_wlf_arrhenius_is_continuous_and_fits_back(self):
        true = lvm.WLFArrhenius(9.0, 80.0, 320.0, 300.0, 1.5e5)
        eps = 1e-7
        self.assertAlmostEqual(float(true.log10_shift(300.0 - eps)),
                               float(true.log10_shift(300.0 + eps)), places=5)
        T = np.linspace(260.0, 360.0, 21)
        back = lvm.WLFArrhenius.fit(T, true.log10_shift(T), 320.0)
        np.testing.assert_allclose(back.log10_shift(T), true.log10_shift(T), atol=1e-4)
        # In degrees Celsius with the offset, the same function.
        c = lvm.WLFArrhenius(9.0, 80.0, 320.0 - 273.15, 300.0 - 273.15, 1.5e5, 273.15)
        np.testing.assert_allclose(c.log10_shift(T - 273.15), true.log10_shift(T), atol=1e-12)
        with self.assertRaisesRegex(ValueError, "pole"):
            lvm.WLFArrhenius(9.0, 10.0, 320.0, 300.0, 1.5e5)

    def test_a_reference_below_the_transition_passes_through_0_and_fits_back(self):
        # T_ref in the Arrhenius range: log aT is 0 there, and the shifts
        # fit back with their transition (the form once could not be 0 at
        # such a T_ref, and a fit slid into a WLF of C1 1e6 instead).
        true = lvm.WLFArrhenius(9.0, 80.0, 290.0, 320.0, 1.5e5)
        self.assertEqual(float(true.log10_shift(290.0)), 0.0)
        T = np.linspace(260.0, 360.0, 21)
        back = lvm.WLFArrhenius.fit(T, true.log10_shift(T), 290.0)
        np.testing.assert_allclose(back.log10_shift(T), true.log10_shift(T), atol=1e-4)
        self.assertAlmostEqual(back.transition_temperature, 320.0, delta=3.0)

    def test_auto_picks_the_form_the_shifts_were_made_from(self):
        rng = np.random.default_rng(4)
        T = np.linspace(250.0, 370.0, 16)
        e = np.full(T.size, 0.03)
        for want, shift in (("WLF", lvm.WLF(9.0, 80.0, 320.0)),
                            ("Arrhenius", lvm.Arrhenius(2e5, 320.0)),
                            ("WLFArrhenius", lvm.WLFArrhenius(12.0, 60.0, 320.0, 300.0, 1.2e5))):
            with self.subTest(want=want):
                s = shift.log10_shift(T) + rng.normal(0, 0.03, T.size)
                got = _master(T, s, e, 320.0).fit_shift("auto")
                self.assertEqual(type(got).__name__, want)
        with self.assertRaisesRegex(ValueError, "kind must be one of"):
            _master(T, s, e, 320.0).fit_shift("vogel")

    def test_each_check_by_name(self):
        T = np.linspace(0.0, 100.0, 11)
        wlf = lvm.WLF(9.0, 100.0, 50.0)
        s = wlf.log10_shift(T)
        e = np.full(T.size, 0.02)
        names = lambda mc, f: {w.name for w in mc.check_shift(f)}  # noqa: E731
        self.assertEqual(names(_master(T, s, e, 50.0), wlf), set())
        for off, want in ((0.4, "shift_function_deviation"), (0.8, "shift_function_misfit")):
            with self.subTest(off=off):
                bent = s.copy()
                bent[2] += off
                got = names(_master(T, bent, e, 50.0), wlf)
                self.assertIn(want, got)
                self.assertEqual(len(got & {"shift_function_deviation", "shift_function_misfit"}), 1)
        self.assertIn("shift_function_pole", names(_master(T, s, e, 50.0), lvm.WLF(9.0, 30.0, 50.0)))
        self.assertIn("shift_not_monotone",
                      names(_master(T, s, e, 50.0), lvm.PolynomialShift((-0.1, 0.002), 50.0)))
        self.assertIn("shift_constants", names(_master(T, s, e, 50.0), lvm.WLF(2e8, 1e9, 50.0)))
        flat = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T, s, 50.0, "frequency",
                               log10_shift_errors=e, determined=T > 15.0)
        text = [w.text for w in flat.check_shift(wlf) if w.name == "flat_isotherms"]
        self.assertEqual(len(text), 1)
        self.assertIn("at 0, 10", text[0])


if __name__ == "__main__":
    unittest.main()
