"""Tests of the materials layer: the generalized Maxwell model against closed
forms and against the library's single-element results, fitting, the forms
other programs use, reduced time, and the fit command."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from linear_viscoelastic_model.materials import default_relaxation_times

SOLID = lvm.GeneralizedMaxwell([3.0, 2.0, 1.0, 0.5], [0.01, 0.3, 5.0, 100.0], 0.7)
LIQUID = lvm.GeneralizedMaxwell([4.0, 1.5], [0.2, 3.0])


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.all((a.view(np.uint64) == b.view(np.uint64))
                                              | (np.isnan(a) & np.isnan(b))))


def each_file(test, cases):
    """For (text, words) cases: a file holding the text, in a subtest."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bad.csv")
        for text, words in cases:
            with test.subTest(words=words):
                with open(path, "w") as f:
                    f.write(text)
                yield path, words


def uneven_grid(rng, first, last, n):
    """Log-spaced from 0 with 10 % jitter: dense early, sparse late."""
    t = np.concatenate([[0.0], np.geomspace(first, last, n)])
    t = np.sort(t * (1 + rng.uniform(-0.1, 0.1, t.size)))
    t[0] = 0.0
    return t


def measured(model, seed, noise=0.005, n=3000):
    """A relaxation test as a lab records it: a finite ramp to 1 % strain in
    5 ms, held, sampled on an uneven grid over seven decades, with noise."""
    rng = np.random.default_rng(seed)
    t = uneven_grid(rng, 1e-4, 1e3, n)
    strain = 0.01 * np.clip(t / 0.005, 0.0, 1.0)
    stress = model.stress(strain, t)
    return strain, t, stress * (1 + noise * rng.normal(size=t.size))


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
        self.assertEqual(lvm.fit_maxwell(strain, t, stress), (1.5, 3.0))
        viscosity, modulus = lvm.fit_maxwell(strain, t, stress * (1 + 0.005 * rng.normal(size=t.size)))
        self.assertEqual((np.float32(viscosity), np.float32(modulus)), (viscosity, modulus))
        self.assertAlmostEqual(modulus / 3.0, 1.0, delta=0.01)
        self.assertAlmostEqual(viscosity / modulus / 0.5, 1.0, delta=0.02)

    def test_default_candidates_span_the_data(self):
        taus = default_relaxation_times([0.0, 0.001, 0.5, 1000.0])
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
            ((["a", "b", "c"], good[1], good[2]), {}, "strain must hold real numbers"),
            (good, {"max_terms": 0}, "max_terms"),
            (good, {"max_terms": True}, "max_terms"),
            (good, {"tolerance": -1}, "tolerance"),
            (good, {"relaxation_times": [1.0, -2.0]}, "relaxation_times"),
            (good, {"relaxation_times": [1e-50]}, "rounds to 0"),
        ]
        for args, kwargs, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(ValueError) as caught:
                    lvm.fit_generalized_maxwell(*args, **kwargs)
                self.assertIn(words, str(caught.exception))
        with self.assertRaises(ValueError):
            lvm.fit_maxwell([1.0, 1.0, 1.0], good[1], good[2])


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
            (([1.0], [1e39]), "relaxation_times must fit binary32"),
            (([[1.0]], [[1.0]]), "moduli must be 1-D"),
            (([1.0], [1.0], -2.0), "equilibrium_modulus"),
            (([1.0], [1.0], math.nan), "equilibrium_modulus"),
            (([1.0], [1.0], "2"), "equilibrium_modulus"),
        ]
        for args, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(ValueError) as caught:
                    lvm.GeneralizedMaxwell(*args)
                self.assertIn(words, str(caught.exception))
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


class ReducedTime(unittest.TestCase):
    def test_constant_temperature_scales_time(self):
        t = np.array([0.0, 0.5, 2.0, 7.0])
        self.assertTrue(same_bits(lvm.reduced_time(t, np.full(4, 60.0), wlf=(17.4, 51.6, 60.0)), t))
        # 10 degrees above T_ref: log10 a_T = -17.4 * 10 / 61.6.
        a_T = 10 ** (-17.4 * 10 / 61.6)
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, 70.0), wlf=(17.4, 51.6, 60.0)),
                                   t / a_T, rtol=1e-14)
        Ea, T_ref, T = 120e3, 300.0, 320.0
        a_T = math.exp(Ea / lvm.materials.GAS_CONSTANT * (1 / T - 1 / T_ref))
        np.testing.assert_allclose(lvm.reduced_time(t, np.full(4, T), arrhenius=(Ea, T_ref)),
                                   t / a_T, rtol=1e-13)

    def test_trapezoidal_over_a_changing_temperature(self):
        t = np.array([0.0, 1.0, 3.0])
        T = np.array([300.0, 310.0, 330.0])
        rate = np.exp(-(80e3 / lvm.materials.GAS_CONSTANT) * (1 / T - 1 / 300.0))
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


class FitCommand(unittest.TestCase):
    def run_fit(self, *args, stdin=None):
        env = dict(os.environ)
        return subprocess.run([sys.executable, "-m", "linear_viscoelastic_model", "fit", *args],
                              input=stdin, capture_output=True, text=True, env=env, timeout=120)

    def test_history_to_terms(self):
        strain, t, stress = measured(SOLID, 6)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.csv")
            with open(path, "w") as f:
                f.write("time,strain,stress\n")
                f.writelines(f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(t, strain, stress))
            done = self.run_fit(path)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("relative RMS", done.stderr)
            terms = os.path.join(tmp, "terms.csv")
            with open(terms, "w") as f:
                f.write(done.stdout)
            fitted = lvm.GeneralizedMaxwell.from_csv(terms)
            self.assertEqual(fitted, lvm.fit_generalized_maxwell(strain, t, stress).model)
            maxwell = self.run_fit("--maxwell", path)
            self.assertEqual(maxwell.returncode, 0, maxwell.stderr)
            self.assertIn("viscosity", maxwell.stderr)

    def test_stress_history_output_fits_back_to_its_element(self):
        tool = os.environ.get("LVM_STRESS_HISTORY")
        if not tool:
            self.skipTest("LVM_STRESS_HISTORY does not name the stress_history tool")
        rng = np.random.default_rng(7)
        t = uneven_grid(rng, 1e-3, 10.0, 300)
        history = "".join(f"{a!r},{b!r}\n" for a, b in zip(t, 0.01 * np.clip(t / 0.01, 0, 1)))
        made = subprocess.run([tool, "--viscosity", "1.5", "--modulus", "3"], input=history,
                              capture_output=True, text=True, check=True)
        done = self.run_fit("--maxwell", "-", stdin=made.stdout)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("viscosity 1.5, modulus 3.0", done.stderr)
        self.assertEqual(done.stdout, "modulus,relaxation_time\n0.0,\n3.0,0.5\n")

    def test_bad_files_exit_2_with_file_and_line(self):
        cases = [("time,strain,stress\n0,0,0\n1,x,2\n", ":3: not a number"),
                 ("0,0,0\n1,1\n", ":2: expected 3 columns"),
                 ("0,0,0\n1,1,inf\n", ":2: every value must be finite"),
                 ("time,strain,stress\n", "no data"),
                 ("0,0,0\n1,0,0\n2,0,0\n", "stress is zero")]
        for path, words in each_file(self, cases):
            done = self.run_fit(path)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertEqual(done.stdout, "")
            self.assertIn(path, done.stderr)
            self.assertIn(words, done.stderr)
        done = self.run_fit("/nonexistent/run.csv")
        self.assertEqual(done.returncode, 2)
        self.assertIn("/nonexistent/run.csv: cannot open", done.stderr)


if __name__ == "__main__":
    unittest.main()
