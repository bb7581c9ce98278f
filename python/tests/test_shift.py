"""Shift functions, reduced time and master curves."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import LIQUID, SOLID, each_file, measured, same_bits, uneven_grid  # noqa: F401


class ReducedTime(unittest.TestCase):
    def test_constant_temperature_scales_time(self):
        t = np.array([0.0, 0.5, 2.0, 7.0])
        self.assertTrue(same_bits(lvm.reduced_time(t, np.full(4, 60.0), wlf=(17.4, 51.6, 60.0)), t))
        # 10 degrees above T_ref: log10 a_T = -17.4 * 10 / 61.6.
        a_T = 10 ** (-17.4 * 10 / 61.6)
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, 70.0), wlf=(17.4, 51.6, 60.0)),
                                   t / a_T, rtol=1e-14)
        Ea, T_ref, T = 120e3, 300.0, 320.0
        a_T = math.exp(Ea / lvm.GAS_CONSTANT * (1 / T - 1 / T_ref))
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, T), arrhenius=(Ea, T_ref)),
                                   t / a_T, rtol=1e-13)

    def test_trapezoidal_over_a_changing_temperature(self):
        t = np.array([0.0, 1.0, 3.0])
        T = np.array([300.0, 310.0, 330.0])
        rate = np.exp(-(80e3 / lvm.GAS_CONSTANT) * (1 / T - 1 / 300.0))
        want = [0.0, (rate[0] + rate[1]) / 2, (rate[0] + rate[1]) / 2 + 2 * (rate[1] + rate[2]) / 2]
        np.testing.assert_allclose(lvm.reduced_time(t, T, arrhenius=(80e3, 300.0)), want, rtol=1e-15)

    def test_feeding_reduced_time_shifts_relaxation(self):
        # One degree above T_ref with C1 = 4, C2 = 1: log10 a_T = -4 / 2, so
        # the material relaxes a hundred times faster in real time.
        a_T = 0.01
        t = np.concatenate([[0.0], np.linspace(0.0, 0.05, 2001)])  # a step at t = 0
        strain = np.full(t.size, 0.01)
        strain[0] = 0.0
        xi = lvm.reduced_time(t, np.full(t.size, 1.0), wlf=(4.0, 1.0, 0.0))
        np.testing.assert_allclose(xi, t / a_T, rtol=1e-13)
        sigma = lvm.GeneralizedMaxwell([4.0], [0.5]).stress(strain, xi)
        np.testing.assert_allclose(sigma[1:], 0.04 * np.exp(-t[1:] / (0.5 * a_T)), rtol=1e-4)

    def test_errors(self):
        t = [0.0, 1.0]
        for kwargs, words in [({}, "exactly one"),
                              ({"wlf": (1, 2, 3), "arrhenius": (1, 2)}, "exactly one"),
                              ({"wlf": (17.4, 51.6, 0.0), "temperature": [0.0, -60.0]}, "WLF is undefined"),
                              ({"arrhenius": (1e5, 300.0), "temperature": [300.0, -1.0]}, "kelvin"),
                              ({"wlf": (1, 2, 3), "temperature": [1.0, math.nan]}, "finite")]:
            with self.subTest(words=words):
                temperature = kwargs.pop("temperature", [300.0, 300.0])
                with self.assertRaises(ValueError) as caught:
                    lvm.reduced_time(t, temperature, **kwargs)
                self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()


def isotherms(seed, noise=0.005, drift=0.3):
    """DMA isotherms as an instrument logs them: a known series and WLF,
    10 frequencies a decade apart per isotherm, temperatures drifting by
    tenths of a kelvin, relative noise, and an E'' floor."""
    rng = np.random.default_rng(seed)
    taus = np.logspace(-8, 4, 25)
    E = np.exp(-0.5 * ((np.log10(taus) + 2) / 3) ** 2)
    model = lvm.GeneralizedMaxwell(E * 2000 / E.sum(), taus, 5.0)
    wlf = lvm.WLF(9.0, 100.0, 20.0)
    T_set = np.arange(-20.0, 61.0, 10.0)
    f = np.logspace(-1, 1.5, 10)
    T = np.repeat(T_set, f.size) + rng.uniform(-drift, drift, T_set.size * f.size)
    ff = np.tile(f, T_set.size)
    Ep, Epp = model.dynamic_moduli(2 * np.pi * ff * wlf.shift_factor(T), angular=True)
    Epp = np.maximum(Epp, 0.002 * Ep)
    return (T, ff, Ep * (1 + noise * rng.normal(size=T.size)),
            Epp * (1 + noise * rng.normal(size=T.size)), model, wlf, T_set)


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

    def test_shift_functions_are_immutable_values(self):
        w = lvm.WLF(9.0, 100.0, 20.0)
        self.assertEqual(w, lvm.WLF(9, 100, 20))
        with self.assertRaises(Exception):
            w.c1 = 1.0
        with self.assertRaises(TypeError):
            lvm.WLF("9", 100.0, 20.0)
        np.testing.assert_array_equal(lvm.reduced_time([0.0, 1.0], [30.0, 30.0], shift=w),
                                      lvm.reduced_time([0.0, 1.0], [30.0, 30.0], wlf=(9.0, 100.0, 20.0)))


class MasterCurves(unittest.TestCase):
    def test_generated_isotherms_give_back_their_shifts_and_wlf(self):
        T, f, Ep, Epp, model, wlf, T_set = isotherms(0)
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        self.assertEqual(mc.isotherm_temperatures.size, T_set.size)
        want = wlf.log10_shift(mc.isotherm_temperatures)
        np.testing.assert_allclose(mc.log10_shifts, want, atol=0.1)
        self.assertTrue((np.diff(mc.log10_shifts) < 0).all())
        fitted = mc.fit_shift("wlf")
        self.assertAlmostEqual(fitted.c1 / wlf.c1, 1.0, delta=0.05)
        self.assertAlmostEqual(fitted.c2 / wlf.c2, 1.0, delta=0.05)
        # Raw points predicted through the series and the shift function.
        fit = lvm.fit_dynamic_moduli(mc.x, *mc.moduli)
        w = 2 * np.pi * f * fitted.shift_factor(T)
        a, b = fit.model.dynamic_moduli(w, angular=True)
        self.assertLess(np.linalg.norm(a - Ep) / np.linalg.norm(Ep), 0.03)
        self.assertLess(np.linalg.norm(b - Epp) / np.linalg.norm(Epp), 0.15)

    def test_labels_given_shifts_and_time_domain(self):
        T, f, Ep, Epp, model, wlf, T_set = isotherms(1)
        labels = np.repeat(np.arange(T_set.size), 10)
        fixed = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, isotherm=labels,
                                 shifts={0: 3.0})
        self.assertEqual(fixed.log10_shifts[0], 3.0)
        # Relaxation isotherms in time: t / a_T, the shift sign reversed.
        t = 1 / f
        E = model.relaxation_modulus(t / wlf.shift_factor(T))
        mc = lvm.master_curve(T, t, E, reference_temperature=20.0, domain="time")
        np.testing.assert_allclose(mc.log10_shifts, wlf.log10_shift(mc.isotherm_temperatures),
                                   atol=0.1)

    def test_refusals(self):
        T, f, Ep, Epp, *_ = isotherms(2)
        for kwargs, words in [({"domain": "space"}, "domain"),
                              ({"shifts": {99: 1.0}}, "not there")]:
            with self.subTest(words=words), self.assertRaises(ValueError) as caught:
                lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, **kwargs)
            self.assertIn(words, str(caught.exception))
        with self.assertRaises(ValueError):
            lvm.master_curve(T, -f, Ep, reference_temperature=20.0)
