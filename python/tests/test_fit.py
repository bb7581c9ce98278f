"""The fitting engine and its front ends."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import LIQUID, SOLID, each_file, measured, same_bits, uneven_grid  # noqa: F401


class Fitting(unittest.TestCase):
    def assert_close_relaxation(self, fitted, true, t_first, t_last, within):
        t = np.geomspace(t_first, t_last, 300)
        error = np.max(np.abs(fitted.relaxation_modulus(t) / true.relaxation_modulus(t) - 1))
        self.assertLess(error, within, f"{fitted}")

    def test_known_series_from_noisy_uneven_ramped_data(self):
        two = lvm.GeneralizedMaxwell([3.0, 1.0], [0.05, 20.0], 0.5)
        for true in (two, SOLID):
            for seed in (0, 1):
                with self.subTest(terms=true.n_terms, seed=seed):
                    strain, t, stress = measured(true, seed)
                    fit = lvm.fit_generalized_maxwell(strain, t, stress)
                    self.assertTrue((fit.model.moduli >= 0).all())
                    self.assertGreaterEqual(fit.model.equilibrium_modulus, 0.0)
                    self.assertLessEqual(fit.relative_rms, 0.01)
                    self.assertEqual(fit.n_terms, fit.model.n_terms)
                    # Noise sets the floor: 0.5 % noise, about 0.5 % misfit.
                    self.assertGreater(fit.relative_rms, 0.004)
                    self.assertLessEqual(fit.n_terms, true.n_terms + 1)
                    self.assert_close_relaxation(fit.model, true, 0.005, 1e3, 0.03)

    def test_max_terms_and_tolerance_hold(self):
        strain, t, stress = measured(SOLID, 2)
        for max_terms in (1, 2, 3):
            with self.subTest(max_terms=max_terms):
                fit = lvm.fit_generalized_maxwell(strain, t, stress, max_terms=max_terms)
                self.assertLessEqual(fit.n_terms, max_terms)
                self.assertTrue((fit.model.moduli >= 0).all())
        loose = lvm.fit_generalized_maxwell(strain, t, stress, tolerance=0.2)
        self.assertLessEqual(loose.relative_rms, 0.2)
        self.assertLess(loose.n_terms, SOLID.n_terms)
        # Unreachable (below the noise): the best with at most 13 terms.
        tight = lvm.fit_generalized_maxwell(strain, t, stress, tolerance=1e-6)
        self.assertLessEqual(tight.n_terms, 13)
        self.assertLess(tight.relative_rms, 0.006)

    def test_a_liquid_and_explicit_candidates(self):
        strain, t, stress = measured(LIQUID, 4)
        fit = lvm.fit_generalized_maxwell(strain, t, stress, equilibrium=False,
                                          relaxation_times=np.geomspace(1e-3, 1e3, 25))
        self.assertEqual(fit.model.equilibrium_modulus, 0.0)
        self.assert_close_relaxation(fit.model, LIQUID, 0.005, 30.0, 0.03)

    def test_single_maxwell_element(self):
        rng = np.random.default_rng(5)
        t = uneven_grid(rng, 1e-3, 20.0, 400)
        strain = 0.01 * np.clip(t / 0.01, 0, 1)
        stress = lvm.stress(strain, t, 1.5, 3.0)
        self.assertEqual(tuple(lvm.fit_maxwell(strain, t, stress)), (1.5, 3.0))
        viscosity, modulus = lvm.fit_maxwell(strain, t, stress * (1 + 0.005 * rng.normal(size=t.size)))
        self.assertEqual((np.float32(viscosity), np.float32(modulus)), (viscosity, modulus))
        self.assertAlmostEqual(modulus / 3.0, 1.0, delta=0.01)
        self.assertAlmostEqual(viscosity / modulus / 0.5, 1.0, delta=0.02)

    def test_default_candidates_span_the_data(self):
        taus = lvm.default_relaxation_times([0.0, 0.001, 0.5, 1000.0])
        self.assertEqual((taus[0], taus[-1]), (float(np.float32(0.001)), 1000.0))
        self.assertEqual(taus.size, 3 * 6 + 1)
        self.assertTrue(same_bits(taus, taus.astype(np.float32)))

    def test_bad_input_is_refused_before_any_work(self):
        good = ([0.0, 1.0, 1.0], [0.0, 1.0, 2.0], [0.0, 2.0, 1.0])
        cases = [
            (([0.0, 1.0], [0.0, 1.0, 2.0], [0.0, 1.0, 2.0]), {}, "same length"),
            (([0.0, 1.0], [0.0, 1.0], [0.0, 1.0]), {}, "at least 3 samples"),
            (([0.0, math.nan, 1.0], good[1], good[2]), {}, "strain holds nan at sample 1"),
            ((good[0], [0.0, math.inf, 2.0], good[2]), {}, "time holds inf"),
            ((good[0], good[1], [0.0, 0.0, 0.0]), {}, "stress is zero"),
            (([1.0, 1.0, 1.0], good[1], good[2]), {}, "strain never changes"),
            ((good[0], [1.0, 1.0, 1.0], good[2]), {}, "time never advances"),
            ((np.zeros((2, 3)), good[1], good[2]), {}, "strain must be 1-D"),
            (good, {"max_terms": 0}, "max_terms"),
            (good, {"tolerance": -1}, "tolerance"),
            (good, {"relaxation_times": [1.0, -2.0]}, "relaxation_times"),
            (good, {"relaxation_times": [1e-50]}, "rounds to 0"),
        ]
        for args, kwargs, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(ValueError) as caught:
                    lvm.fit_generalized_maxwell(*args, **kwargs)
                self.assertIn(words, str(caught.exception))
        for args, kwargs in (((["a", "b", "c"], good[1], good[2]), {}),
                             (good, {"max_terms": True}), (good, {"tolerance": "0.1"})):
            with self.subTest(kwargs=kwargs), self.assertRaises(TypeError):
                lvm.fit_generalized_maxwell(*args, **kwargs)
        with self.assertRaises(ValueError):
            lvm.fit_maxwell([1.0, 1.0, 1.0], good[1], good[2])


if __name__ == "__main__":
    unittest.main()
