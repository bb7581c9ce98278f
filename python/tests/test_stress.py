"""Tests of the numpy front end.  Run with pytest or `python3 -m unittest`
from python/, with LINEAR_VISCOELASTIC_MODEL_LIBRARY naming the library or
the library built in build/."""

import math
import os
import unittest
from unittest import mock

import numpy as np

import linear_viscoelastic_model as lvm


def reference(strain, time, viscosity, modulus):
    """The update step in plain Python floats (binary64, math.pow from libm),
    with tau the binary32 quotient."""
    with np.errstate(divide="ignore", invalid="ignore"):
        tau = float(np.float32(viscosity) / np.float32(modulus))
    E = float(np.float32(modulus))
    s = [0.0]
    for k in range(1, len(strain)):
        try:
            h = (time[k] - time[k - 1]) / (2.0 * tau)
        except ZeroDivisionError:
            h = math.nan if time[k] == time[k - 1] else math.copysign(math.inf, time[k] - time[k - 1])
        try:
            r = math.pow(1.0 + h, -1.0)
        except (ValueError, ZeroDivisionError):  # pow(+0, -1)
            r = math.inf
        except OverflowError:
            r = math.copysign(math.inf, 1.0 + h)
        s.append(r * ((1.0 - h) * s[-1] + E * (strain[k] - strain[k - 1])))
    return np.array(s)


def assert_same_bits(test, got, want):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    test.assertEqual(got.shape, want.shape)
    same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    if not same.all():
        i = np.flatnonzero(~same)[0]
        test.fail(f"element {i}: got {got.flat[i].hex()}, want {want.flat[i].hex()}")


def irregular(rng, n):
    dt = rng.uniform(0.0, 0.2, n)
    dt[rng.random(n) < 0.1] = 0.0
    t = np.concatenate([[0.0], np.cumsum(dt[1:])])
    eps = np.cumsum(rng.normal(0.0, 0.01, n))
    return eps, t


class Results(unittest.TestCase):
    def test_single_history_matches_reference(self):
        rng = np.random.default_rng(1)
        for viscosity, modulus in [(2.0, 4.0), (1.0, 3.0), (0.37, 2.9e3), (0.0, 1.0)]:
            eps, t = irregular(rng, 500)
            assert_same_bits(self, lvm.stress(eps, t, viscosity, modulus),
                             reference(eps.tolist(), t.tolist(), viscosity, modulus))

    def test_one_sample_is_unstressed(self):
        assert_same_bits(self, lvm.stress([5.0], [1.0], 1.0, 2.0), [0.0])

    def test_histories_sharing_one_time_vector(self):
        rng = np.random.default_rng(2)
        _, t = irregular(rng, 300)
        strain = rng.normal(0.0, 0.01, (5, 7, 300))
        viscosity = np.linspace(0.5, 4.0, 7)
        got = lvm.stress(strain, t, viscosity, 4.0)
        self.assertEqual(got.shape, (5, 7, 300))
        for i in range(5):
            for j in range(7):
                assert_same_bits(self, got[i, j], lvm.stress(strain[i, j], t, viscosity[j], 4.0))

    def test_parameter_sweep_over_one_history(self):
        rng = np.random.default_rng(3)
        eps, t = irregular(rng, 200)
        viscosity = np.array([[0.5], [1.0], [2.0], [8.0]])
        modulus = np.array([1.0, 3.0, 10.0], dtype=np.float32)
        got = lvm.stress(eps, t, viscosity, modulus)
        self.assertEqual(got.shape, (4, 3, 200))
        for i in range(4):
            for j in range(3):
                assert_same_bits(self, got[i, j],
                                 reference(eps.tolist(), t.tolist(), viscosity[i, 0], modulus[j]))

    def test_thread_count_does_not_change_bits(self):
        rng = np.random.default_rng(4)
        eps = rng.normal(0.0, 0.01, (64, 2000))
        t = np.arange(2000) * 0.01
        one = lvm.stress(eps, t, 1.0, 3.0, threads=1)
        for threads in (2, 8, 64):
            assert_same_bits(self, lvm.stress(eps, t, 1.0, 3.0, threads=threads), one)

    def test_nan_and_inf_in_data_propagate(self):
        got = lvm.stress([0.0, 1.0, math.nan, 1.0], [0.0, 1.0, 2.0, 3.0], 1.0, 2.0)
        self.assertEqual(got[1], 1.0 * 2.0 / (1.0 + 1.0))
        self.assertTrue(np.isnan(got[2:]).all())
        got = lvm.stress([0.0, 1.0], [0.0, math.inf], 1.0, 2.0)
        self.assertTrue(np.isnan(got[1]))  # h = inf: (1 - h) * 0 is NaN

    def test_infinite_constants_are_passed_on(self):
        # modulus inf, viscosity finite: tau = 0 and the stress is NaN.
        got = lvm.stress([0.0, 1.0], [0.0, 1.0], 1.0, math.inf)
        self.assertTrue(np.isnan(got[1]))


class Memory(unittest.TestCase):
    def test_single_history_is_the_library_array(self):
        got = lvm.stress(np.zeros(10), np.arange(10.0), 1.0, 2.0)
        self.assertIsInstance(got.base, lvm._Owned)
        self.assertFalse(got.flags.owndata)
        self.assertTrue(got.flags.writeable and got.flags.c_contiguous)
        self.assertEqual(got.dtype, np.float64)

    @staticmethod
    def rss_bytes():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def test_results_are_released(self):
        n = 10**6
        t = np.arange(n) * 0.01
        eps = np.sin(t)
        for _ in range(10):  # let the allocator settle
            lvm.stress(eps, t, 2.0, 4.0)
        before = self.rss_bytes()
        for _ in range(1000):
            s = lvm.stress(eps, t, 2.0, 4.0)
            del s
        growth = self.rss_bytes() - before
        print(f"\nRSS before {before / 2**20:.1f} MiB, growth over 1000 calls of 10^6 samples "
              f"{growth / 2**20:.2f} MiB")
        self.assertLess(growth, 4 * n * 8)  # a leak would be 8 MB per call


class BadInput(unittest.TestCase):
    huge = np.broadcast_to(np.float64(0.0), (2**31,))  # no memory behind it
    cases = [
        # (arguments, keywords, exception, words the message must contain)
        (([1, 2, 3], [0, 1], 1, 1), {}, ValueError, "same number of samples"),
        ((np.zeros((3, 4)), np.zeros((2, 4)), 1, 1), {}, ValueError, "do not broadcast"),
        ((np.zeros((3, 4)), np.zeros(4), [1, 2], 1), {}, ValueError, "viscosity (2,)"),
        (([], [], 1, 1), {}, ValueError, "empty sample axis"),
        ((np.zeros((2, 0)), np.zeros(0), 1, 1), {}, ValueError, "empty sample axis"),
        ((huge, huge, 1, 1), {}, ValueError, "2**31 - 1"),
        ((1.0, [0.0], 1, 1), {}, ValueError, "strain must have a sample axis"),
        ((["a", "b"], [0, 1], 1, 1), {}, TypeError, "strain"),
        (([0, 1], [0, None], 1, 1), {}, TypeError, "time"),
        (([0, 1], [0, 1j], 1, 1), {}, TypeError, "time"),
        (([0, 1], [0, 1], "2", 1), {}, TypeError, "viscosity"),
        (([0, 1], [0, 1], 1, None), {}, TypeError, "modulus"),
        (([0, 1], [0, 1], 1e39, 1), {}, ValueError, "viscosity does not fit binary32"),
        (([0, 1], [0, 1], 2, -10**400), {}, ValueError, "modulus does not fit binary32"),
        (([0, 1], [0, 1], np.float64(3.5e38), 1), {}, ValueError, "viscosity does not fit"),
        (([0, 1], [0, 1], 1, [1.0, -1e300]), {}, ValueError, "modulus does not fit binary32"),
        (([0, 1], [0, 1], 1e-50, 1), {}, ValueError, "rounds to 0"),
        (([0, 1], [0, 1], 1, 1), {"threads": 0}, ValueError, "threads"),
    ]

    def test_refused_before_any_call(self):
        with mock.patch.object(lvm, "_compute_row", side_effect=AssertionError("library called")):
            for args, kwargs, error, words in self.cases:
                with self.subTest(words=words, args=repr(args)[:60]):
                    with self.assertRaises(error) as caught:
                        lvm.stress(*args, **kwargs)
                    self.assertIn(words, str(caught.exception))


class Finding(unittest.TestCase):
    def test_explicit_path_is_the_only_place(self):
        with self.assertRaises(FileNotFoundError) as caught:
            lvm.load_library("/nonexistent/linear_viscoelastic_model.so")
        self.assertIn("looked at: /nonexistent/linear_viscoelastic_model.so (", str(caught.exception))

    def test_search_order_and_message(self):
        with mock.patch.dict(os.environ, {lvm.LIBRARY_ENV: "/env/lvm.so"}), \
                mock.patch.object(lvm, "_source_root", "/src"), \
                mock.patch("os.path.isfile", return_value=False):
            self.assertEqual(lvm._candidates(None), [
                "/env/lvm.so", "/src/build/linear_viscoelastic_model.so",
                "/usr/local/lib/linear_viscoelastic_model.so",
                "/usr/lib/linear_viscoelastic_model.so"])
            with self.assertRaises(FileNotFoundError) as caught:
                lvm.load_library()
            for place in lvm._candidates(None):
                self.assertIn(place, str(caught.exception))

    def test_explicit_path_is_used(self):
        path = lvm.load_library().path
        assert_same_bits(self, lvm.stress([0, 1], [0, 3], 1, 2, library=path), [0.0, 0.5])


if __name__ == "__main__":
    unittest.main()
