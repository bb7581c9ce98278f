"""Run under valgrind by ctest (when valgrind is there) and .ci/run: every array the library hands over must
go back through the C++ runtime's operator delete[], which valgrind checks
("Mismatched free() / delete / delete []").  Covers the single history that
numpy adopts, the rows a batch copies and releases, and the branches a
generalized Maxwell sum releases (one history on many threads, and many).

    PYTHONMALLOC=malloc PYTHONPATH=build/python \\
        valgrind -q --error-exitcode=9 --errors-for-leak-kinds=none \\
        /usr/bin/python3 python/tests/valgrind_release.py
"""
import numpy as np

import linear_viscoelastic_model as lvm

t = np.arange(2000) * 0.01
strain = np.sin(t)
for _ in range(3):
    single = lvm.stress(strain, t, 2.0, 4.0)
    del single
batch = lvm.stress(np.stack([strain, -strain, 2 * strain]), t, [1.0, 2.0, 3.0], 4.0, threads=2)
assert batch.shape == (3, t.size)
model = lvm.GeneralizedMaxwell([3.0, 2.0, 1.0], [0.1, 1.0, 10.0], 0.5)
one = model.stress(np.repeat(strain, 40), np.arange(80000) * 0.01, threads=3)
many = model.stress(np.stack([strain] * 4), t, threads=2)
assert np.array_equal(many[0], model.stress(strain, t, threads=1))
