"""Shared helpers of the Python tests: models, bit comparison, lab-like
histories and files."""

import os
import tempfile

import numpy as np

import linear_viscoelastic_model as lvm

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


def numbers(text):
    """Every number on a card, in order: the small reader that parses them back."""
    out = []
    for token in text.replace(",", " ").split():
        try:
            out.append(float(token))
        except ValueError:
            pass
    return out
