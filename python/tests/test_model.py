"""The series and their closed forms: against the library, interconversion, forms."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import LIQUID, SOLID, each_file, measured, same_bits, uneven_grid  # noqa: F401


class ClosedForms(unittest.TestCase):
    def test_constant_rate(self):
        # strain = rate * t gives E_inf rate t + sum E_i tau_i rate (1 - exp(-t / tau_i)),
        # with the trapezoidal rule's error falling as dt^2.
        # (tau_i as the binary32 value the library takes.)
        rate = 0.02
        exact = lambda t: (SOLID.equilibrium_modulus * rate * t + sum(
            E * tau * rate * (1 - np.exp(-t / tau))
            for E, tau in zip(SOLID.moduli, SOLID.relaxation_times.astype(np.float32).astype(float))))
        errors = []
        for n in (8000, 16000, 32000):
            t = np.linspace(0.0, 20.0, n + 1)
            got = SOLID.stress(rate * t, t)
            errors.append(np.max(np.abs(got - exact(t))) / np.max(exact(t)))
        self.assertLess(errors[-1], 1e-5)
        for coarse, fine in zip(errors, errors[1:]):
            self.assertAlmostEqual(math.log2(coarse / fine), 2.0, delta=0.15)

    def test_sine_reaches_the_steady_state_of_the_dynamic_moduli(self):
        # After the transients (t >> tau_max), strain eps0 sin(wt) gives
        # eps0 (E' sin(wt) + E'' cos(wt)), at omega tau around 1 for each branch.
        eps0 = 0.01
        for omega in (0.05, 1.0, 20.0):
            with self.subTest(omega=omega):
                model = LIQUID
                period = 2 * math.pi / omega
                t_end = 40 * 3.0 + 3 * period
                t = np.linspace(0.0, t_end, int(t_end / (period / 2000)) + 1)
                got = model.stress(eps0 * np.sin(omega * t), t)
                late = t > t_end - period
                want = eps0 * (model.storage_modulus(omega) * np.sin(omega * t[late])
                               + model.loss_modulus(omega) * np.cos(omega * t[late]))
                amplitude = eps0 * math.hypot(model.storage_modulus(omega), model.loss_modulus(omega))
                self.assertLess(np.max(np.abs(got[late] - want)) / amplitude, 1e-5)

    def test_dynamic_moduli_of_one_branch(self):
        m = lvm.GeneralizedMaxwell([2.0], [0.5], 1.0)
        # At omega tau = 1 a branch gives half its modulus to each part.
        self.assertEqual(m.storage_modulus(2.0), 1.0 + 1.0)
        self.assertEqual(m.loss_modulus(2.0), 1.0)
        self.assertEqual(m.tan_delta(2.0), 0.5)
        self.assertEqual(m.relaxation_modulus(0.0), m.instantaneous_modulus)
        np.testing.assert_allclose(m.relaxation_modulus([0.5, 1e9]), [1.0 + 2 / math.e, 1.0])


class AgainstTheLibrary(unittest.TestCase):
    def test_stress_is_the_sum_of_single_element_calls(self):
        # E_inf (eps - eps[0]) + sum_i E_i * stress(eps, t, tau_i, 1), in branch
        # order: bit for bit, on uneven grids, single histories and batches.
        rng = np.random.default_rng(3)
        t = np.cumsum(rng.uniform(0.0, 0.05, 500))
        strain = np.cumsum(rng.normal(0.0, 1e-3, (3, 4, 500)), axis=-1)
        for model in (SOLID, LIQUID, lvm.GeneralizedMaxwell([], [], 2.5)):
            with self.subTest(model=model):
                got = model.stress(strain, t)
                want = model.equilibrium_modulus * (strain - strain[..., :1])
                for E, tau in zip(model.moduli, model.relaxation_times):
                    want = want + E * lvm.stress(strain, t, tau, 1.0)
                self.assertTrue(same_bits(got, want))
                self.assertTrue(same_bits(model.stress(strain[1, 2], t), want[1, 2]))

    def test_bad_histories_are_refused_as_by_stress(self):
        for model in (SOLID, lvm.GeneralizedMaxwell([], [])):
            with self.assertRaises(ValueError) as caught:
                model.stress([0.0, 1.0, 2.0], [0.0, 1.0])
            self.assertIn("same number of samples", str(caught.exception))
            with self.assertRaises(ValueError):
                model.stress(1.0, 2.0)


class Forms(unittest.TestCase):
    def test_value_semantics(self):
        a = lvm.GeneralizedMaxwell([1.0, 2.0], [0.1, 1.0], 0.5)
        b = lvm.GeneralizedMaxwell(np.array([1.0, 2.0]), (0.1, 1.0), 0.5)
        self.assertEqual(a, b)
        self.assertEqual(hash(a), hash(b))
        self.assertNotEqual(a, lvm.GeneralizedMaxwell([1.0, 2.0], [0.1, 1.0]))
        self.assertEqual(eval(repr(a), {"GeneralizedMaxwell": lvm.GeneralizedMaxwell}), a)
        self.assertEqual(a.instantaneous_modulus, 3.5)
        with self.assertRaises(AttributeError):
            a.equilibrium_modulus = 1.0
        with self.assertRaises(ValueError):
            a.moduli[0] = 5.0  # read-only

    def test_normalized_round_trip(self):
        E0, g, tau = SOLID.normalized()
        self.assertEqual(E0, SOLID.instantaneous_modulus)
        self.assertAlmostEqual(float(np.sum(g)) + SOLID.equilibrium_modulus / E0, 1.0, places=15)
        back = lvm.GeneralizedMaxwell.from_normalized(E0, g, tau)
        np.testing.assert_allclose(back.moduli, SOLID.moduli, rtol=1e-15)
        self.assertAlmostEqual(back.equilibrium_modulus, SOLID.equilibrium_modulus, places=14)
        # A liquid's g sum to 1; rounding may make that a hair above.
        E0, g, tau = LIQUID.normalized()
        self.assertEqual(lvm.GeneralizedMaxwell.from_normalized(E0, g, tau).equilibrium_modulus, 0.0)

    def test_csv_round_trip_is_exact(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "terms.csv")
            for model in (SOLID, LIQUID, lvm.GeneralizedMaxwell([1 / 3], [2 / 3], 1 / 7)):
                model.to_csv(path)
                self.assertEqual(lvm.GeneralizedMaxwell.from_csv(path), model)
            with open(path) as f:
                self.assertEqual(f.readline(), "modulus,relaxation_time\n")
                self.assertEqual(f.readline(), f"{1 / 7!r},\n")

    def test_bad_models_name_the_field(self):
        cases = [
            (([1.0], [1.0, 2.0]), "same length"),
            (([-1.0], [1.0]), "moduli must be >= 0"),
            (([1.0], [0.0]), "relaxation_times must be > 0"),
            (([math.nan], [1.0]), "moduli must be finite"),
            (([1.0], [math.inf]), "relaxation_times must be finite"),
            (([1.0], [1e39]), "relaxation_times does not fit binary32"),
            (([[1.0]], [[1.0]]), "moduli must be 1-D"),
            (([1.0], [1.0], -2.0), "equilibrium_modulus"),
            (([1.0], [1.0], math.nan), "equilibrium_modulus"),
        ]
        for args, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(ValueError) as caught:
                    lvm.GeneralizedMaxwell(*args)
                self.assertIn(words, str(caught.exception))
        for args in (([1.0], [1.0], "2"), (["1"], [1.0]), ([1.0], [True])):
            with self.subTest(args=args), self.assertRaises(TypeError):
                lvm.GeneralizedMaxwell(*args)
        with self.assertRaises(ValueError) as caught:
            lvm.GeneralizedMaxwell.from_normalized(10.0, [0.6, 0.5], [1.0, 2.0])
        self.assertIn("sum of g", str(caught.exception))

    def test_bad_csv_files_name_file_and_line(self):
        cases = [
            ("1,2\n", ":1: expected the header"),
            ("modulus,relaxation_time\n1,2\nx,3\n", ":3: not a number"),
            ("modulus,relaxation_time\n1,2,3\n", ":2: expected 2 columns"),
            ("modulus,relaxation_time\n1,\n2,\n", ":3: a second equilibrium"),
            ("modulus,relaxation_time\n-1,2\n", "moduli must be >= 0"),
        ]
        for path, words in each_file(self, cases):
            with self.assertRaises(ValueError) as caught:
                lvm.GeneralizedMaxwell.from_csv(path)
            self.assertIn(path, str(caught.exception))
            self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
