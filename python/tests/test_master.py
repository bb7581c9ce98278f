"""Master curves: isotherms shifted onto one curve, each shift with its
standard error, and the isotherms the data leave undetermined flagged."""

import math
import os
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import creep_isotherms, glassy_isotherms, without

# Mutants of _master and _superposition that no test kills, each equivalent in what a caller sees:
# - _STEP's size: any small positive step keeps log a_T strictly falling, and no shift sits within it.
# - the centre and trend of an isotherm with too few points: its sigma is inf, so neither is read.
# - `not low < high` as `<=`: ranges that touch at a point hold under 4 points, so the cost is inf.
# - the bracket of the pair's bounded search: its step only starts the joint fit, which refines it.
# - `c1 > 0` and `c2 > floor` as `>=`: a WLF fit lands on either bound with probability 0.
# - least_squares' budget (200 evaluations a parameter): the joint fits stop long before it.
# - the trailing False of `_use` past two moduli, or one fewer: zip() stops at the shorter list.
# - `_keys` reading a group's second point for its label: every point of a group has that label.
# - `vertical_shift(T) * ones` as `/ ones`: the same array.
# - `q.shape[0] > 1` as `>= 1` or `q.shape[1]`: np.interp of one isotherm gives its temperature.
# - `max(n - p, 1)` as `max(n - p, 2)`: a joint fit has more points than parameters, by far.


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


class MasterCurves(unittest.TestCase):
    def test_generated_isotherms_give_back_their_shifts_and_wlf(self):
        T, f, Ep, Epp, model, wlf, T_set = isotherms(0)
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        self.assertEqual(mc.isotherm_temperatures.size, T_set.size)
        want = wlf.log10_shift(mc.isotherm_temperatures)
        # Determined shifts to 0.1 decade, flagged ones (the glassy end, where a
        # vertical offset and a shift look alike) on the WLF to 0.5.
        np.testing.assert_allclose(mc.log10_shifts[mc.determined], want[mc.determined], atol=0.1)
        np.testing.assert_allclose(mc.log10_shifts, want, atol=0.5)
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
        self.assertEqual(fixed.log10_shift_errors[0], 0.0)  # given, not estimated
        # Relaxation isotherms in time: t / a_T, the shift sign reversed.
        t = 1 / f
        E = model.relaxation_modulus(t / wlf.shift_factor(T))
        mc = lvm.master_curve(T, t, E, reference_temperature=20.0, domain="time")
        np.testing.assert_allclose(mc.log10_shifts, wlf.log10_shift(mc.isotherm_temperatures),
                                   atol=0.1)

    def test_each_point_takes_the_shift_of_its_own_temperature(self):
        # Drifting by a kelvin within each isotherm, where log a_T falls by
        # a tenth of a decade a kelvin or more: every point lands where the
        # WLF puts its own temperature, not its isotherm's mean.
        T, f, Ep, Epp, model, wlf, T_set = isotherms(2, noise=0.002, drift=1.0)
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        raw = mc.x / 10.0 ** mc.point_log10_shifts
        np.testing.assert_allclose(np.sort(raw), np.sort(f), rtol=1e-9)
        error = np.log10(mc.x / (raw * wlf.shift_factor(mc.temperature)))
        determined = mc.determined[mc.point_isotherm]
        self.assertLess(np.max(np.abs(error[determined])), 0.05)

    def test_neighbours_that_are_not_one_curve(self):
        # The true shifts given, one isotherm's moduli scaled: by a geometry
        # changed (both), by E'' artefacts (E'' alone), by a clamp
        # re-tightened (a few per cent, which passes).
        T, f, Ep, Epp, model, wlf, T_set = isotherms(0, noise=0.002)
        shifts = dict(enumerate(wlf.log10_shift(T_set).tolist()))
        odd = np.abs(T - 10.0) < 2.0
        for storage, loss, want in ((1.0, 1.0, []), (1.3, 1.3, ["isotherms_disagree"]),
                                    (1.0, 1.4, ["loss_disagrees"]), (1.04, 1.04, []),
                                    (0.75, 0.75, ["isotherms_disagree"])):
            with self.subTest(storage=storage, loss=loss):
                mc = lvm.master_curve(T, f, np.where(odd, storage, 1.0) * Ep,
                                      np.where(odd, loss, 1.0) * Epp, reference_temperature=20.0,
                                      shifts=shifts)
                found = mc.check_superposition()
                self.assertEqual([w.name for w in found], want)
                if want:
                    self.assertIn("the isotherm at 10", str(found[0]))
                    self.assertEqual(lvm.judge(master=mc).passed, want != ["isotherms_disagree"])

    def test_isotherms_that_vary_placed_with_an_error_that_moves_them(self):
        # A flagged isotherm placed within +- sigma decades moves its points
        # by slope * sigma: refused where that passes 0.08 decade and the
        # slope stands out of the scatter; a flat one moves nothing.
        f = np.logspace(-1, 1, 9)
        rng = np.random.default_rng(3)
        for slope, noise, sigma, determined, want in (
                (0.3, 0.01, 3.0, False, ["shift_unknown"]), (0.0, 0.01, 3.0, False, []),
                (0.3, 0.01, 0.3, False, []), (0.3, 0.01, 3.0, True, []),
                (0.02, 0.01, 3.0, False, []), (0.1, 0.5, 3.0, False, [])):
            with self.subTest(slope=slope, noise=noise, sigma=sigma, determined=determined):
                E = np.concatenate([f ** slope * np.exp(rng.normal(0, noise, 9)), f ** 0.3])
                mc = lvm.MasterCurve(np.concatenate([f, f * 100]), (E,), np.repeat([0.0, 10.0], 9),
                                     np.array([0.0, 10.0]), np.array([2.0, 0.0]), 10.0,
                                     "frequency", log10_shift_errors=np.array([sigma, 0.0]),
                                     determined=np.array([determined, True]),
                                     point_isotherm=np.repeat([0, 1], 9))
                found = mc.check_placement()
                self.assertEqual([w.name for w in found], want)
                if want:
                    self.assertIn("at 0: slope 0.3", str(found[0]))
                    self.assertFalse(lvm.judge(master=mc).passed)

    def test_errors_cover_the_truth_where_isotherms_sit_apart_a_few_per_cent(self):
        # Each isotherm 3 % above or below the others at most (a clamp
        # re-tightened), as lab data are: every determined shift, the one
        # next to T_ref too, lies within 3 of its errors of the truth.
        for seed in range(4):
            with self.subTest(seed=seed):
                T, f, Ep, Epp, model, wlf, T_set = isotherms(seed, noise=0.002)
                rng = np.random.default_rng(100 + seed)
                which = np.argmin(np.abs(T[:, None] - T_set[None, :]), axis=1)
                offset = np.exp(rng.uniform(-0.03, 0.03, T_set.size))[which]
                mc = lvm.master_curve(T, f, Ep * offset, Epp * offset, reference_temperature=20.0)
                error = np.abs(mc.log10_shifts - wlf.log10_shift(mc.isotherm_temperatures))
                self.assertTrue((error <= 3 * mc.log10_shift_errors)[mc.determined].all())

    def test_refusals(self):
        T, f, Ep, Epp, *_ = isotherms(2)
        labels = np.where(T < -15, np.nan, np.round(T, -1))
        for kwargs, error, words in [
                ({"domain": "space"}, ValueError, "domain"),
                ({"shifts": {99: 1.0}}, ValueError, "not there"),
                ({"shifts": {0: math.nan}}, ValueError, r"shifts\[0\] must be finite"),
                ({"shifts": {0: "1.5"}}, TypeError, r"shifts\[0\] must be a real number"),
                ({"shifts": [1.0]}, TypeError, "shifts must be a dict"),
                ({"isotherm": labels}, ValueError, "labels must be finite"),
                ({"temperature_tolerance": -0.1}, ValueError, "temperature_tolerance"),
                # The isotherms around T_ref = 20 all given, at a nonzero log a_T there.
                ({"shifts": {4: 0.4, 5: -0.01}}, ValueError, "reference temperature 20 at 0.39"),
                # Given shifts the free ones cannot join: below the reference's
                # 0 on its cold side, and rising with temperature.
                ({"shifts": {0: -1.0}}, ValueError,
                 r"shifts\[0\] = -1 \(at -20\.\d*\) and 0 at the reference temperature"),
                ({"shifts": {7: -1.0, 8: -0.5}}, ValueError, "must fall as the temperature rises")]:
            with self.subTest(words=words), self.assertRaisesRegex(error, words):
                lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, **kwargs)
        with self.assertRaises(ValueError):
            lvm.master_curve(T, -f, Ep, reference_temperature=20.0)
        # A tolerance below one kelvin still groups a drift of +-0.3 K.
        self.assertEqual(lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0,
                                          temperature_tolerance=0.7).isotherm_temperatures.size, 9)

    def test_errors_are_the_size_of_the_shifts_misplacement(self):
        # Over 6 sets of DMA isotherms and 3 glassy sets (93 determined
        # shifts off T_ref), each shift's distance from the truth in units
        # of its standard error has an RMS near 1: errors neither a tenth
        # nor ten times what they should be.
        z = []
        for make, seeds in ((isotherms, range(6)), (glassy_isotherms, range(3))):
            for seed in seeds:
                T, f, Ep, Epp, model, wlf, T_set = make(seed)
                mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
                use = mc.determined & (np.abs(mc.isotherm_temperatures - 20.0) > 1)
                off = np.abs(mc.log10_shifts - wlf.log10_shift(mc.isotherm_temperatures))
                z.append(off[use] / mc.log10_shift_errors[use])
        rms = math.sqrt(float(np.mean(np.concatenate(z) ** 2)))
        self.assertTrue(0.5 < rms < 2.0, rms)

    def test_errors_grow_where_isotherms_disagree_beyond_their_scatter(self):
        # Each isotherm tilted by its own small power of frequency (an
        # instrument's compliance that drifts between sweeps), which no
        # shift and no vertical offset undoes: the shifts move, and their
        # errors must grow.
        for seed in range(4):
            with self.subTest(seed=seed):
                T, f, Ep, Epp, model, wlf, T_set = isotherms(seed, noise=0.002)
                tilt = np.random.default_rng(100 + seed).normal(0, 0.01, T_set.size)
                g = f ** tilt[np.searchsorted(T_set + 5, T)]
                clean = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
                apart = lvm.master_curve(T, f, Ep * g, Epp * g, reference_temperature=20.0)
                away = np.abs(clean.isotherm_temperatures - 20.0) > 1
                ratio = apart.log10_shift_errors[away] / clean.log10_shift_errors[away]
                self.assertGreater(np.median(ratio), 1.2)

    def test_narrow_isotherms_are_determined(self):
        # Sweeps of 0.8 decade, 2 K apart: each overlaps its neighbour by
        # about two thirds, and that is enough to place it.
        _, _, _, _, model, wlf, _ = isotherms(0)
        rng = np.random.default_rng(3)
        T_set, f = np.arange(40.0, 61.0, 2.0), np.logspace(-0.4, 0.4, 9)
        T = np.repeat(T_set, f.size) + rng.uniform(-0.2, 0.2, T_set.size * f.size)
        ff = np.tile(f, T_set.size)
        Ep, Epp = (m * (1 + 0.003 * rng.normal(size=T.size))
                   for m in model.dynamic_moduli(2 * np.pi * ff * wlf.shift_factor(T), angular=True))
        mc = lvm.master_curve(T, ff, Ep, Epp, reference_temperature=50.0)
        self.assertTrue(mc.determined.all())
        want = wlf.log10_shift(mc.isotherm_temperatures) - wlf.log10_shift(50.0)
        # Over 0.8 decade a step and a vertical offset look much alike: the
        # shifts to 0.06 decade, each within 3 of its standard errors.
        np.testing.assert_allclose(mc.log10_shifts, want, atol=0.06)
        self.assertTrue((np.abs(mc.log10_shifts - want) <= 3 * mc.log10_shift_errors + 1e-9).all())

    def test_the_shift_function_is_warned_of_when_few_shifts_are_determined(self):
        T = np.array([0.0, 10.0, 30.0, 40.0])
        w = lvm.WLF(9.0, 100.0, 20.0)
        for determined, warned in [((1, 1, 1, 1), False), ((1, 1, 1, 0), False),
                                   ((1, 1, 0, 0), True), ((0, 1, 0), True), ((1, 0), False)]:
            with self.subTest(determined=determined):
                k = len(determined)
                mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T[:k],
                                     w.log10_shift(T[:k]), 20.0, "frequency", np.full(k, 0.01),
                                     np.array(determined, dtype=bool))
                names = [x.name for x in mc.check_shift(w)]
                self.assertEqual("undetermined_shifts" in names, warned)
        # The WLF constants polymers show, C1 in [1, 100] and C2 in [10, 1000].
        mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T, w.log10_shift(T), 20.0,
                             "frequency")
        for c1, c2, warned in [(1.0, 10.0, False), (100.0, 1000.0, False), (0.99, 100.0, True),
                               (101.0, 100.0, True), (9.0, 9.9, True), (9.0, 1001.0, True)]:
            with self.subTest(c1=c1, c2=c2):
                names = [x.name for x in mc.check_shift(lvm.WLF(c1, c2, 20.0))]
                self.assertEqual("shift_constants" in names, warned)

    def test_given_shifts_leave_the_others_relative_to_the_reference(self):
        # T_ref between two isotherms: the free shifts, relative to it, stay
        # where they were when one isotherm's shift is given, even half a
        # decade from what its data say (its own step takes the difference).
        T, f, Ep, Epp, *_ = isotherms(2)
        free = lvm.master_curve(T, f, Ep, Epp, reference_temperature=25.0)
        for moved in (0.0, 0.5):
            with self.subTest(moved=moved):
                given = float(free.log10_shifts[0]) + moved
                held = lvm.master_curve(T, f, Ep, Epp, reference_temperature=25.0,
                                        shifts={0: given})
                self.assertEqual(held.log10_shifts[0], given)
                # Within their errors (0.02 at least): the given shift moves
                # the joint solution only as much as the data leave free.
                np.testing.assert_array_less(np.abs(held.log10_shifts[1:] - free.log10_shifts[1:]),
                                             np.maximum(3 * free.log10_shift_errors[1:], 0.02))


class Inputs(unittest.TestCase):
    """What master_curve and its helpers make of their arguments."""

    def test_refusals_of_the_arguments(self):
        T, f, Ep, Epp, *_ = isotherms(2)
        # The hotter sweep below the colder: a_T would have to rise with T.
        apart = (np.repeat([20.0, 40.0], 5), np.r_[np.logspace(5, 6, 5), np.logspace(0, 1, 5)],
                 np.linspace(2.0, 1.0, 10))
        for args, kwargs, error, words in [
                ((T, f), {}, ValueError, "give at least one modulus"),
                ((T, f[:-1], Ep), {}, ValueError, "same length"),
                ((T, f, Ep, Epp[:-1]), {}, ValueError, "same length"),
                ((T, f, Ep), {"isotherm": np.zeros(3)}, ValueError, "one label per point"),
                ((T, f, Ep), {"vertical_shift": 2.0}, TypeError, "function of temperature"),
                ((T, f, Ep), {"vertical_shift": lambda T: 0 * T}, ValueError, "finite values > 0"),
                ((T, f, Ep), {"vertical_shift": lambda T: np.nan * T}, ValueError,
                 "finite values > 0"),
                ((T, np.where(T > 15, 0.0, f), Ep), {}, ValueError, "must be > 0"),
                (apart, {}, ValueError, "no two neighbouring isotherms share a range")]:
            with self.subTest(words=words), self.assertRaisesRegex(error, words):
                lvm.master_curve(*args, reference_temperature=20.0, **kwargs)
        mc = lvm.master_curve(T, f, Ep, reference_temperature=20.0)
        with self.assertRaisesRegex(ValueError, "kind must be"):
            mc.fit_shift("williams")

    def test_a_master_curve_is_an_immutable_value_compared_by_identity(self):
        T, f, Ep, Epp, *_ = isotherms(1)
        mc = lvm.master_curve(T, f, Ep, reference_temperature=20.0)
        with self.assertRaises(AttributeError):
            mc.reference_temperature = 30.0
        # Arrays inside: == is identity, not numpy's elementwise answer.
        self.assertEqual(mc, mc)
        self.assertNotEqual(mc, lvm.master_curve(T, f, Ep, reference_temperature=20.0))

    def test_master_curves_need_scipy_and_say_so(self):
        done = without(["scipy"], "import numpy as np, linear_viscoelastic_model as lvm\n"
                       "T = np.repeat([20.0, 30.0], 5); f = np.tile(np.logspace(0, 1, 5), 2)\n"
                       "try:\n    lvm.master_curve(T, f, f, reference_temperature=20.0)\n"
                       "except ImportError as e:\n    print(e)\n")
        self.assertIn("master curves and interconversion need scipy", done.stdout, done.stderr)

    def test_grouping_by_temperature_and_by_label(self):
        for T, kwargs, want in [
                ([20.0, 21.0, 40.0], {}, [20.5, 40.0]),  # a gap of exactly the tolerance joins
                ([20.0, 21.5, 40.0], {}, [20.0, 21.5, 40.0]),  # the default tolerance is 1 K
                ([20.0, 21.5, 40.0], {"temperature_tolerance": 2.0}, [20.75, 40.0]),
                ([20.0, 20.5, 40.0], {"temperature_tolerance": 0.0}, [20.0, 20.5, 40.0]),
                ([20.0, 40.0, 22.0, 41.5], {"isotherm": ["b", "a", "b", "a"]}, [21.0, 40.75])]:
            with self.subTest(T=T, **kwargs):
                np.testing.assert_allclose(lvm.isotherm_temperatures(T, **kwargs), want)
        # master_curve groups as isotherm_temperatures does, 1 K by default.
        T = np.repeat([20.0, 21.5, 40.0], 5)
        f = np.tile(np.logspace(0, 1, 5), 3)
        self.assertEqual(lvm.master_curve(T, f, f * (1 + T / 100), reference_temperature=20.0,
                                          refine=False).isotherm_temperatures.size, 3)
        # Labels name the isotherms in shifts= and their order is by temperature.
        T, f, Ep, Epp, *_ = isotherms(1)
        names = np.array([f"T{int(round(v))}" for v in T])
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, isotherm=names,
                              shifts={"T60": -3.0})
        self.assertEqual(mc.log10_shifts[-1], -3.0)
        with self.assertRaisesRegex(ValueError, "finite, got nan"):
            lvm.master_curve(T, f, Ep, reference_temperature=20.0,
                             isotherm=np.where(T < -15, np.nan, 1.0))
        # A label's temperatures drift by a few kelvin (the Eplexor sweeps'
        # by 3.1 K, read in test_lab), but do not span two isotherms.
        T = np.repeat([0.0, 10.0, 20.0], 5)
        f = np.tile(np.logspace(0, 1, 5), 3)
        with self.assertRaisesRegex(ValueError, "the isotherm labelled 1.0 holds temperatures from "
                                                "0 to 10, 10 K apart, more than the 5 K"):
            lvm.master_curve(T, f, f * (1 + T / 100), reference_temperature=20.0,
                             isotherm=np.repeat([1.0, 1.0, 2.0], 5))

    def test_isotherms_close_together_are_told_apart_in_file_order(self):
        # 1.3 K apart, each drifting over 0.6 K: sorted, the temperatures
        # chain within the 1 K tolerance into one "isotherm" 10 K wide; in
        # the file, each sweep steps to the next.
        rng = np.random.default_rng(5)
        T_set = 300.0 + 1.3 * np.arange(8)
        T = np.repeat(T_set, 10) + np.tile(np.linspace(-0.3, 0.3, 10), 8) + \
            rng.uniform(-0.01, 0.01, 80)
        np.testing.assert_allclose(lvm.isotherm_temperatures(T), T_set, atol=0.2)
        # Points that step by a kelvin or less over more than one sweep's
        # drift carry no isotherms to tell: refused, not shifted as one.
        with self.assertRaisesRegex(ValueError, "label the isotherms"):
            lvm.isotherm_temperatures(300.0 + 0.5 * np.arange(40))

    def test_one_isotherm_and_the_reference_outside_the_isotherms(self):
        T, f, Ep, Epp, model, wlf, T_set = isotherms(3)
        one = lvm.master_curve(T[:10], f[:10], Ep[:10], reference_temperature=20.0)
        self.assertEqual((one.log10_shifts.tolist(), one.log10_shift_errors.tolist(),
                          one.determined.tolist()), ([0.0], [0.0], [True]))
        # One temperature leaves no range for the shift function to fall
        # over: nothing to judge, so no fault named (a creep test at one
        # temperature failed "shift_not_monotone over 45 to 45").
        level = lvm.WLF(9.0, 100.0, float(one.isotherm_temperatures[0]))
        self.assertEqual([w.name for w in one.check_shift(level)], [])
        # Outside the isotherms' range, the nearest isotherm's shift is 0;
        # at an isotherm's own temperature, that isotherm's.
        for Tr, k in ((-40.0, 0), (90.0, -1)):
            with self.subTest(Tr=Tr):
                mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=Tr)
                self.assertEqual(mc.log10_shifts[k], 0.0)
                want = wlf.log10_shift(mc.isotherm_temperatures)
                off = np.abs(mc.log10_shifts - mc.log10_shifts[k] - (want - want[k]))
                self.assertLess(off[mc.determined].max(), 0.1)
                self.assertLess(off.max(), 0.5)
        mean = lvm.isotherm_temperatures(T)[0]
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=mean)
        self.assertAlmostEqual(mc.log10_shifts[0], 0.0, delta=1e-12)

    def test_which_modulus_the_shifts_compare(self):
        # The moduli not compared may be anything at all: a third is never
        # compared, and 'storage' or 'loss' compares that one alone.
        T, f, Ep, Epp, model, wlf, T_set = isotherms(4)
        junk = np.random.default_rng(0).uniform(1.0, 1e3, T.size)
        want = wlf.log10_shift(lvm.isotherm_temperatures(T))
        for moduli, shift_on in [((Ep, junk), "storage"), ((junk, Epp), "loss"),
                                 ((Ep, Epp, junk), "auto"), ((Ep, Epp, junk), "both")]:
            with self.subTest(shift_on=shift_on, count=len(moduli)):
                mc = lvm.master_curve(T, f, *moduli, reference_temperature=20.0, shift_on=shift_on)
                clean = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0,
                                         shift_on=shift_on)
                np.testing.assert_allclose(mc.log10_shifts, clean.log10_shifts, atol=1e-9)
                np.testing.assert_allclose(mc.log10_shifts[mc.determined], want[mc.determined],
                                           atol=0.25)

    def test_vertical_shift_of_creep_isotherms(self):
        # A compliance is multiplied by b_T where a modulus is divided.
        T, t, J, wlf, T_set = creep_isotherms(2, noise=0.0)
        b = lambda T: (np.asarray(T) + 273.15) / (100.0 + 273.15)  # noqa: E731
        mc = lvm.master_curve(T, t, J / b(T), reference_temperature=100.0, domain="time",
                              vertical_shift=b, compliance=True)
        plain = lvm.master_curve(T, t, J, reference_temperature=100.0, domain="time")
        np.testing.assert_allclose(mc.log10_shifts, plain.log10_shifts, atol=0.02)
        np.testing.assert_allclose(np.sort(mc.moduli[0]), np.sort(plain.moduli[0]), rtol=1e-9)

    def test_the_shift_function_uses_the_determined_shifts(self):
        # Two determined shifts and a flagged one far off: a line through
        # the two, whatever the flagged one says; with fewer, all three.
        T = np.array([0.0, 10.0, 20.0])
        for determined, slope in [((True, True, False), -0.1), ((True, False, False), -0.25)]:
            with self.subTest(determined=determined):
                mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T,
                                     np.array([1.0, 0.0, -4.0]), 10.0, "frequency",
                                     np.full(3, 0.05), np.array(determined))
                line = mc.fit_shift("polynomial", degree=1)
                self.assertAlmostEqual(float(line.log10_shift(11.0) - line.log10_shift(10.0)),
                                       slope, delta=1e-6)


class LabIsotherms(unittest.TestCase):
    """Isotherms with a flat glassy end, an E'' floor and artefacts at fixed
    instrument frequencies, as real DMA sweeps come."""

    def test_noisy_creep_isotherms_keep_their_clean_shifts(self):
        # 20 % noise over ten seeds: the median C1 near the clean data's,
        # no shift far from its clean value, and 2 sigma covering it.
        T, t, J, wlf, T_set = creep_isotherms(0, noise=0.0)
        clean = lvm.master_curve(T, t, J, reference_temperature=100.0, domain="time")
        c = clean.fit_shift("wlf")
        np.testing.assert_allclose(clean.log10_shifts, wlf.log10_shift(clean.isotherm_temperatures),
                                   atol=0.1)
        self.assertAlmostEqual(c.c1 / wlf.c1, 1.0, delta=0.05)
        self.assertAlmostEqual(c.c2 / wlf.c2, 1.0, delta=0.05)
        c1, worst, covered = [], [], []
        away = np.abs(T_set - 100.0) > 1  # the reference's own shift is 0 by construction
        for seed in range(1, 11):
            T, t, J, _, _ = creep_isotherms(seed)
            mc = lvm.master_curve(T, t, J, reference_temperature=100.0, domain="time")
            move = np.abs(mc.log10_shifts - clean.log10_shifts)[away]
            e = mc.log10_shift_errors[away]
            c1.append(mc.fit_shift("wlf").c1)
            worst.append(move.max())
            covered.append(np.mean(move <= 2 * e))
        self.assertAlmostEqual(np.median(c1) / c.c1, 1.0, delta=0.1)
        self.assertLessEqual(max(worst), 0.45)
        self.assertGreaterEqual(np.mean(covered), 0.93)

    def test_flat_glassy_isotherms_are_flagged_and_take_the_wlf(self):
        for seed in range(5):
            with self.subTest(seed=seed):
                T, f, Ep, Epp, model, wlf, T_set = glassy_isotherms(seed)
                mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
                want = wlf.log10_shift(mc.isotherm_temperatures)
                self.assertTrue((np.diff(mc.log10_shifts) < 0).all())  # strictly falling
                # The cold end, flat to its noise, is flagged, and only it.
                flagged = np.flatnonzero(~mc.determined)
                np.testing.assert_array_equal(flagged, np.arange(flagged.size))
                self.assertGreaterEqual(flagged.size, 4)
                error = np.abs(mc.log10_shifts - want)
                # Determined shifts to 0.1 decade, or (the one next to the
                # flat end, compared on one side only) to 3 of their errors.
                self.assertTrue((error[mc.determined] <
                                 np.maximum(0.1, 3 * mc.log10_shift_errors[mc.determined])).all())
                # Flagged ones on the WLF the rest give, which seed 2's edge
                # isotherm leaves 0.71 decade off at the coldest.
                self.assertLess(error[~mc.determined].max(), 0.75)
                # Each determined shift within 4 of its standard errors, and
                # the flagged ones' errors are larger than any determined one's.
                self.assertTrue((error[mc.determined] <
                                 4 * mc.log10_shift_errors[mc.determined] + 0.02).all())
                self.assertGreater(mc.log10_shift_errors[~mc.determined].min(),
                                   mc.log10_shift_errors[mc.determined].max())
                fitted = mc.fit_shift("wlf")
                # The flagged ones sit on the WLF the determined ones give.
                np.testing.assert_allclose(
                    mc.log10_shifts[~mc.determined],
                    fitted.log10_shift(mc.isotherm_temperatures[~mc.determined]), atol=1e-6)
                # To 15 %: seed 2's edge isotherm, next to the flat end and
                # compared on one side only, sits 2.5 of its errors off.
                self.assertAlmostEqual(fitted.c1 / wlf.c1, 1.0, delta=0.15)
                self.assertAlmostEqual(fitted.c2 / wlf.c2, 1.0, delta=0.15)
                # Only the flat isotherms are named, by their temperatures.
                self.assertEqual([w.name for w in mc.check_shift(fitted)], ["flat_isotherms"])
                # Raw points through the series and the shifts, and through
                # the series and the fitted WLF (what an FE code runs).
                fit = lvm.fit_dynamic_moduli(mc.x, *mc.moduli)
                self.assertLess(fit.model.instantaneous_modulus / Ep.max(), 1.05)
                k = np.argmin(np.abs(T[:, None] - mc.isotherm_temperatures[None, :]), axis=1)
                for a_T in (10.0 ** mc.log10_shifts[k], fitted.shift_factor(T)):
                    a, b = fit.model.dynamic_moduli(2 * np.pi * f * a_T, angular=True)
                    self.assertLess(np.linalg.norm(a - Ep) / np.linalg.norm(Ep), 0.01)
                    self.assertLess(np.linalg.norm(b - Epp) / np.linalg.norm(Epp), 0.10)

    def test_what_the_shifts_compare(self):
        T, f, Ep, Epp, model, wlf, T_set = glassy_isotherms(0)
        auto = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        storage = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, shift_on="storage")
        both = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, shift_on="both")
        want = wlf.log10_shift(auto.isotherm_temperatures)
        hot = auto.isotherm_temperatures > 15  # where E' and E'' both carry information
        for mc in (storage, both):
            self.assertLess(np.abs(mc.log10_shifts - want)[hot].max(), 0.15)
        # E'' at its floor, all it has in the glass, lines up unshifted: set
        # aside, it leaves those shifts to the WLF; compared, it pulls them
        # far from the truth.
        cold = ~auto.determined
        self.assertGreater(np.abs(both.log10_shifts - want)[cold].max(),
                           np.abs(auto.log10_shifts - want)[cold].max())
        self.assertLess(np.abs(auto.log10_shifts - want)[cold].max(), 0.5)
        for kwargs, error in [({"shift_on": "tan"}, ValueError), ({"vertical_shift": 2.0}, TypeError)]:
            with self.subTest(kwargs=kwargs), self.assertRaises(error):
                lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, **kwargs)
        with self.assertRaises(ValueError):
            lvm.master_curve(T, f, Ep, reference_temperature=20.0, shift_on="loss")

    def test_a_floored_loss_modulus_does_not_pull_the_shifts(self):
        # E'' on a floor at 2 % of E' and three times too high at each
        # sweep's last point: the default agrees with E' alone within their
        # errors, and its determined shifts stay within 0.1 decade, where
        # comparing both moduli as they come is pulled beyond that.
        for seed in (0, 1):
            with self.subTest(seed=seed):
                T, f, Ep, Epp, model, wlf, T_set = glassy_isotherms(seed)
                Epp = np.maximum(Epp, 0.02 * Ep) * np.where(f == f.max(), 3.0, 1.0)
                auto = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
                alone = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0,
                                         shift_on="storage")
                both = auto.determined & alone.determined
                apart = np.abs(auto.log10_shifts - alone.log10_shifts)[both]
                self.assertTrue((apart <= 2 * np.hypot(auto.log10_shift_errors,
                                                       alone.log10_shift_errors)[both]).all())
                want = wlf.log10_shift(auto.isotherm_temperatures)
                self.assertLess(np.abs(auto.log10_shifts - want)[auto.determined].max(), 0.1)

    def test_vertical_shift_of_relaxation_isotherms(self):
        # E(t) scaled by b_T = T / T_ref in kelvin, as rubber elasticity has it.
        truth = lvm.GeneralizedMaxwell([900.0, 90.0, 9.0], [0.1, 3.0, 100.0], 1.0)
        wlf = lvm.WLF(8.0, 100.0, 40.0)
        temps = np.repeat([20.0, 30.0, 40.0, 50.0, 60.0], 16)
        t = np.tile(np.logspace(0, 3, 16), 5)
        b = lambda T: (np.asarray(T) + 273.15) / (40.0 + 273.15)  # noqa: E731
        E = truth.relaxation_modulus(t / wlf.shift_factor(temps)) * b(temps)
        mc = lvm.master_curve(temps, t, E, reference_temperature=40.0, domain="time",
                              vertical_shift=b)
        np.testing.assert_allclose(mc.log10_shifts, wlf.log10_shift(mc.isotherm_temperatures),
                                   atol=0.02)
        np.testing.assert_allclose(mc.moduli[0], truth.relaxation_modulus(mc.x), rtol=0.025)
        np.testing.assert_allclose(mc.log10_vertical_shifts,
                                   np.log10(b(mc.isotherm_temperatures)), atol=1e-3)

    def test_weighted_shift_functions(self):
        # A shift far off its WLF but with a large error moves the fit little.
        T = np.linspace(-20.0, 60.0, 9)
        truth = lvm.WLF(9.0, 100.0, 20.0)
        y = truth.log10_shift(T)
        y[0] += 2.0
        errors = np.full(T.size, 0.05)
        errors[0] = 50.0
        for kind, temps in (("wlf", T), ("polynomial", T), ("arrhenius", T + 273.15)):
            with self.subTest(kind=kind):
                mc = lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), temps, y,
                                     20.0 + (273.15 if kind == "arrhenius" else 0.0), "frequency",
                                     errors)
                weighted = mc.fit_shift(kind)
                plain = type(weighted).fit(temps, y, mc.reference_temperature)
                miss = lambda s: np.abs(s.log10_shift(temps[1:]) - y[1:]).max()  # noqa: E731
                self.assertLess(miss(weighted), miss(plain))
        self.assertAlmostEqual(lvm.MasterCurve(np.ones(1), (np.ones(1),), np.zeros(1), T, y, 20.0,
                                               "frequency", errors).fit_shift().c1, 9.0, delta=0.01)

    def test_the_shift_table_and_points(self):
        T, f, Ep, Epp, *_ = glassy_isotherms(1)
        mc = lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0)
        table = np.loadtxt(mc.shift_table().splitlines()[1:], delimiter=",")
        np.testing.assert_allclose(table[:, 1], mc.log10_shifts, atol=1e-9)
        np.testing.assert_array_equal(table[:, 3].astype(bool), mc.determined)
        points = np.loadtxt(mc.points_table(["storage", "loss"]).splitlines()[1:], delimiter=",")
        np.testing.assert_allclose(points[:, 2], mc.x, rtol=1e-9)
        # Each point carries its isotherm's shift: x = f a_T.
        np.testing.assert_allclose(np.sort(points[:, 2] / 10 ** points[:, 5]), np.sort(f), rtol=1e-8)

    def test_a_saved_master_curve_reads_back(self):
        # One modulus (creep compliance, in time), T_ref between isotherms
        # and one shift given; and the same file without the columns added
        # since (the reference and kelvin offset; the vertical shifts), as
        # files written before them are.  The reference reads back as it
        # was; older files take it where log a_T is 0.
        T, t, J, _, _ = creep_isotherms(1)
        mc = lvm.master_curve(T, t, J, reference_temperature=102.1, domain="time", shifts={9: -6.0},
                              kelvin_offset=273.15)
        text = mc.points_table(["compliance"]) + "\n" + mc.shift_table()
        head, rows = text.split("\n\n")[1].split("\n", 1)

        def older(columns):
            return text.split("\n\n")[0] + "\n\n" + "\n".join(
                ",".join(line.split(",")[:columns]) for line in [head] + rows.splitlines()) + "\n"
        with tempfile.TemporaryDirectory() as tmp:
            for name, content, exact in (("saved", text, True), ("without T_ref", older(5), False),
                                         ("without b_T", older(4), False)):
                with self.subTest(name):
                    path = os.path.join(tmp, "m.csv")
                    with open(path, "w") as f:
                        f.write(content)
                    back, names = lvm.read_master_curve(path)
                    self.assertEqual(names, ["compliance"])
                    self.assertEqual((back.domain, len(back.moduli)), ("time", 1))
                    if exact:
                        self.assertEqual((back.reference_temperature, back.kelvin_offset),
                                         (102.1, 273.15))
                    else:
                        self.assertAlmostEqual(back.reference_temperature, 102.1, delta=1e-6)
                    np.testing.assert_allclose(back.log10_shifts, mc.log10_shifts, atol=1e-9)
                    self.assertEqual(back.log10_shift_errors[9], 0.0)
                    np.testing.assert_array_equal(back.log10_vertical_shifts, np.zeros(10))
                    np.testing.assert_allclose(back.moduli[0], mc.moduli[0], rtol=1e-9)
                    np.testing.assert_allclose(back.x, mc.x, rtol=1e-9)
            # Two moduli in frequency, flagged isotherms and vertical shifts;
            # and a single isotherm, away from the reference.
            T, f, Ep, Epp, *_ = glassy_isotherms(2)
            b = lambda T: (np.asarray(T) + 273.15) / 293.15  # noqa: E731
            one = T < T.min() + 1
            for mc in (lvm.master_curve(T, f, Ep, Epp, reference_temperature=20.0, vertical_shift=b),
                       lvm.master_curve(T[one], f[one], Ep[one], Epp[one],
                                        reference_temperature=20.0)):
                with self.subTest(isotherms=mc.determined.size):
                    path = os.path.join(tmp, "dma.csv")
                    with open(path, "w") as out:
                        out.write(mc.points_table(["E1", "E2"]) + "\n" + mc.shift_table())
                    back, names = lvm.read_master_curve(path)
                    self.assertEqual((names, back.domain), (["E1", "E2"], "frequency"))
                    np.testing.assert_array_equal(back.determined, mc.determined)
                    np.testing.assert_allclose(back.log10_vertical_shifts, mc.log10_vertical_shifts,
                                               atol=1e-9)
                    for a, c in zip(back.moduli, mc.moduli):
                        np.testing.assert_allclose(a, c, rtol=1e-9)
                    np.testing.assert_allclose(back.temperature, mc.temperature, atol=1e-9)
                    self.assertEqual(back.reference_temperature, 20.0)
            points, shifts = text.split("\n\n")
            for content, words in [
                    (points, "expected the points table, a blank line and the shift table"),
                    ("a,b\n1,2\n\n" + shifts, "not a points table"),
                    (points + "\n\nT,s\n1,2\n", "not a shift table: header 'T,s'"),
                    (points.split("\n")[0] + "\n\n" + shifts, "a table without rows"),
                    (points.replace("\n", "\nx", 1) + "\n\n" + shifts, "not a number"),
                    (points.replace("\n", ",7\n", 2).replace(",7", "", 1) + "\n\n" + shifts,
                     "ragged rows"),
                    (points + "\n\n" + shifts.replace("\n", ",7\n", 2).replace(",7", "", 1),
                     "ragged rows"),
                    (points + "\n\n" + shifts.replace("\n9", "\n8", 1),
                     "not in the shift table")]:
                with self.subTest(words=words):
                    path = os.path.join(tmp, "bad.csv")
                    with open(path, "w") as f:
                        f.write(content)
                    with self.assertRaisesRegex(ValueError, words):
                        lvm.read_master_curve(path)
