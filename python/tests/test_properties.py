"""Properties that hold for any input (hypothesis, Debian's
python3-hypothesis): stress() against an independent reference on random
histories and constants, and the model constructors' rules.  The number of
examples is LVM_PROPERTY_EXAMPLES (default 200; CI runs more)."""

import math
import os
import unittest

import numpy as np

try:
    from hypothesis import HealthCheck, given, settings, strategies as st
except ImportError:  # the suite still runs; these are skipped
    given = None

import linear_viscoelastic_model as lvm
from conftest import assert_same_bits, reference

EXAMPLES = int(os.environ.get("LVM_PROPERTY_EXAMPLES", "200"))

if given is not None:
    finite = st.floats(allow_nan=False, allow_infinity=False, width=64)
    anything = st.floats(width=64)
    histories = st.integers(1, 40).flatmap(lambda n: st.tuples(
        st.lists(anything, min_size=n, max_size=n), st.lists(anything, min_size=n, max_size=n)))
    binary32_constants = st.floats(width=32) | st.floats(allow_nan=False, width=64)
    common = settings(max_examples=EXAMPLES, deadline=None,
                      suppress_health_check=[HealthCheck.too_slow])


@unittest.skipIf(given is None, "hypothesis is not installed (Debian: python3-hypothesis)")
class Properties(unittest.TestCase):
    if given is not None:
        @common
        @given(histories, binary32_constants, binary32_constants)
        def test_stress_is_the_reference_or_a_clear_refusal(self, history, viscosity, modulus):
            strain, time = (np.array(a) for a in history)
            with np.errstate(over="ignore"):
                narrow = [np.float32(viscosity), np.float32(modulus)]
            fits = all(not (math.isinf(float(n)) and math.isfinite(c)) and not (c != 0 and n == 0)
                       for n, c in zip(narrow, (viscosity, modulus)))
            if not fits:
                for v, m in ((viscosity, modulus), (np.array([viscosity]), np.array([modulus]))):
                    with self.assertRaises(ValueError):
                        lvm.stress(strain, time, v, m)
                return
            with np.errstate(all="ignore"):
                want = reference(strain, time, viscosity, modulus)
            for call in (lambda: lvm.stress(strain, time, viscosity, modulus),
                         lambda: lvm.stress(strain[None, :], time, np.array([viscosity]), modulus)[0]):
                assert_same_bits(self, call(), want)

        @common
        @given(st.lists(st.tuples(finite, finite), max_size=8), finite)
        def test_models_take_what_the_rules_allow(self, terms, equilibrium):
            moduli = [m for m, _ in terms]
            times = [t for _, t in terms]
            with np.errstate(over="ignore"):
                ok = (all(m >= 0 for m in moduli) and equilibrium >= 0
                      and all(t > 0 and np.float32(t) != 0 and np.isfinite(np.float32(t))
                              for t in times))
            if not ok:
                with self.assertRaises(ValueError):
                    lvm.GeneralizedMaxwell(moduli, times, equilibrium)
                return
            model = lvm.GeneralizedMaxwell(moduli, times, equilibrium)
            self.assertEqual(model, lvm.GeneralizedMaxwell(list(moduli), list(times), equilibrium))
            self.assertEqual(hash(model), hash(lvm.GeneralizedMaxwell(moduli, times, equilibrium)))
            if model.instantaneous_modulus > 0 and math.isfinite(model.instantaneous_modulus):
                back = lvm.GeneralizedMaxwell.from_normalized(*model.normalized())
                # A g_i below 2^-1022 is subnormal and holds fewer digits: its
                # modulus comes back to within E_0 times a few of its ulps.
                subnormal_ulp = model.instantaneous_modulus * 5e-324
                np.testing.assert_allclose(back.moduli, model.moduli, rtol=1e-12,
                                           atol=4 * subnormal_ulp)
                self.assertAlmostEqual(back.equilibrium_modulus, model.equilibrium_modulus,
                                       delta=1e-12 * model.instantaneous_modulus)


if __name__ == "__main__":
    unittest.main()
