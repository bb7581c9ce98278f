"""The shifts' own method: their errors from the joint fit's Jacobian, and
where the isotherms the data leave undetermined are placed."""

import unittest
from types import SimpleNamespace

import numpy as np

import linear_viscoelastic_model as lvm
from linear_viscoelastic_model import _superposition


class Shifts(unittest.TestCase):
    def test_the_shifts_covariance_against_an_independent_construction(self):
        # The covariance of the parameters [C1, C2, a0, steps] from the
        # Jacobian, scaled by the reduced chi^2 where it exceeds 1, carried
        # to the shifts through the derivative of the shifts' own
        # parametrization (taken here by differences: it is linear).
        rng = np.random.default_rng(7)
        means = np.array([0.0, 10.0, 20.0, 30.0, 40.0])
        join = _superposition._Join(means, 20.0, {})
        p0 = np.r_[9.0, 100.0, 2.0, 0.5, 0.6, 0.7, 0.8]
        Js = np.column_stack([join.shifts(p0 + e) - join.shifts(p0) for e in np.eye(p0.size)])
        J = rng.normal(size=(40, p0.size))
        for cost in (1.0, 300.0):  # reduced chi^2 below 1, then 2 * 300 / 33
            with self.subTest(cost=cost):
                got = _superposition._errors(SimpleNamespace(jac=J, cost=cost), join)
                scale = max(1.0, 2.0 * cost / (40 - p0.size))
                want = Js @ np.linalg.inv(J.T @ J) @ Js.T * scale
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-15)

    def test_flagged_shifts_come_from_the_wlf_not_from_where_they_were(self):
        # Two flagged isotherms at the cold end, their joint values far off
        # (one above every other shift): each is placed on the WLF of the
        # determined ones, hot to cold, so the stale value of its hotter
        # neighbour bounds nothing.
        T = np.arange(0.0, 60.0, 10.0)
        wlf = lvm.WLF(9.0, 100.0, 20.0)
        s = wlf.log10_shift(T)
        stale = s.copy()
        stale[:2] = [s[0] - 1.0, s[0] + 5.0]
        determined = np.array([False, False, True, True, True, True])
        placed = _superposition._on_wlf(stale, np.full(6, 0.01), determined, T, 20.0)
        np.testing.assert_allclose(placed, s, atol=1e-6)

    def test_the_zero_where_a_flagged_isotherm_holds_part_of_it(self):
        # T_ref between a flagged isotherm and a determined one: the joint
        # solution's zero rested on a stale value of the flagged one, so
        # every determined shift stood 0.3 decade off.  The zero is where the
        # WLF through the determined shifts puts T_ref; a zero between two
        # determined isotherms is left alone.
        T = np.arange(0.0, 70.0, 10.0)
        for Tr, determined in ((27.0, (0, 0, 0, 1, 1, 1, 1)), (35.0, (0, 0, 0, 1, 1, 1, 1))):
            with self.subTest(Tr=Tr):
                wlf = lvm.WLF(9.0, 100.0, Tr)
                s = wlf.log10_shift(T)
                determined = np.array(determined, dtype=bool)
                stale = np.where(determined, s + 0.3, s + 1.0)
                placed = _superposition._on_wlf(stale, np.full(7, 0.01), determined, T, Tr)
                got = _superposition._zero_placed(placed, np.full(7, 0.01), determined, T, Tr)
                if Tr == 27.0:
                    np.testing.assert_allclose(got, s, atol=1e-4)
                    # With the pair around T_ref compared on its own (0.2
                    # decade uncertain), the zero takes its step, whatever
                    # the shift function says beyond the determined ones.
                    steps = -np.diff(s)
                    pairs = (steps, np.full(6, 0.2))
                    far = lvm.WLF(30.0, 100.0, Tr)
                    got = _superposition._zero_placed(
                        placed, np.full(7, 0.01), determined, T, Tr,
                        lambda T, y, e: far, pairs)
                    # (the zero interpolated linearly where log a_T bends)
                    np.testing.assert_allclose(got[determined], s[determined], atol=0.03)
                else:
                    np.testing.assert_array_equal(got, placed)

    def test_flagged_shifts_stay_between_their_determined_neighbours(self):
        T = np.arange(0.0, 60.0, 10.0)
        wlf = lvm.WLF(9.0, 100.0, 20.0)
        s = wlf.log10_shift(T)
        errors = np.full(6, 0.01)
        for determined, stale, want in [
                # Fewer than three determined, or none flagged: left as they are.
                ((0, 0, 1, 1, 0, 0), s + 1.0, s + 1.0),
                ((1, 1, 1, 1, 1, 1), s + 1.0, s + 1.0),
                # Flagged between determined ones that lie off the WLF: kept
                # strictly between them.
                ((1, 1, 0, 1, 1, 1), np.r_[s[:2], 0.0, s[1] - 0.002, s[4:]],
                 np.r_[s[:2], s[1] - 1e-3, s[1] - 0.002, s[4:]]),
                ((1, 1, 1, 1, 1, 0), np.r_[s[:5], 9.0], np.r_[s[:5], s[5]])]:
            with self.subTest(determined=determined):
                stale = np.array(stale, dtype=float)
                placed = _superposition._on_wlf(stale.copy(), errors,
                                                np.array(determined, dtype=bool), T, 20.0)
                if all(determined) or sum(determined) < 3:
                    np.testing.assert_array_equal(placed, stale)
                else:
                    np.testing.assert_allclose(placed, want, atol=1e-6)

    def test_isotherms_compared_only_where_they_share_four_points(self):
        # Neighbours that meet in a point or three are not compared: a shift
        # drawn to where two isotherms barely touch would say nothing of the
        # curve.  Both on one straight line in log-log, the hotter at 9
        # frequencies a quarter decade apart, the colder at 5 half a decade
        # apart; steps of 2, 1.75 and 1.5 decades leave 2, 3 and 5 points
        # of either inside the other's range.
        def isotherm(u):
            x = 10.0 ** u
            return _superposition.Isotherm(x, [-0.5 * u], [np.ones(u.size, dtype=bool)],
                                           np.arange(u.size))

        hot, cold = isotherm(np.linspace(0.0, 2.0, 9)), isotherm(np.linspace(0.0, 2.0, 5))
        costs, counts = _superposition._pair_costs(hot, cold, [2.0, 1.75, 1.5], 1.0, [1.0])
        self.assertEqual(counts.tolist(), [2, 3, 5])
        self.assertEqual(np.isfinite(costs).tolist(), [False, False, True])

    def test_neighbours_judged_alike_only_over_four_shared_points(self):
        # The check that neighbours are one curve compares them where they
        # overlap: two isotherms that touch in one point (each end on the
        # other's) or in three say nothing of it, four points do.
        cold = [1.0, 2.0, 3.0, 4.0, 5.0]  # log10 x
        for hot, compared in (([5.0, 6.0, 7.0, 8.0, 9.0], []), ([4.5, 5.0, 6.0, 7.0, 8.0], []),
                              ([4.0, 5.0, 6.0, 7.0, 8.0], [4])):
            with self.subTest(hot=hot):
                x = 10.0 ** np.r_[cold, hot]
                found = _superposition.neighbour_mismatch(x, [x ** -0.5], np.repeat([0, 1], 5), 2)
                self.assertEqual([m.points for m in found], compared)

    def test_identical_isotherms_still_step_down(self):
        # Isotherms that lie on one another at three temperatures: the
        # data ask for no step, but log a_T falls strictly as T rises, by a
        # step no shift function's fit takes for none (not one the size of
        # the optimiser's tolerance).
        truth = lvm.GeneralizedMaxwell([900.0, 90.0, 9.0], [0.1, 3.0, 100.0], 1.0)
        temps = np.repeat([20.0, 30.0, 40.0], 16)
        t = np.tile(np.logspace(0, 3, 16), 3)
        mc = lvm.master_curve(temps, t, truth.relaxation_modulus(t), reference_temperature=30.0,
                              domain="time")
        self.assertTrue((np.diff(mc.log10_shifts) < -1e-6).all(), mc.log10_shifts)


if __name__ == "__main__":
    unittest.main()
