"""A Python caller with nothing but the standard library: ctypes binds the
symbol by name, the constants cross as C floats, and the array goes back to
the C++ runtime's operator delete[].

Usage: python3 test_ctypes.py PATH/TO/linear_viscoelastic_model.so
"""
import array
import ctypes
import ctypes.util
import math
import struct
import sys
import unittest

LIBRARY = sys.argv.pop(1) if len(sys.argv) > 1 else "linear_viscoelastic_model.so"


def bind():
    lib = ctypes.CDLL(LIBRARY)
    fn = lib.linear_viscoelastic_model
    fn.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                   ctypes.c_int32, ctypes.c_float, ctypes.c_float]
    fn.restype = ctypes.POINTER(ctypes.c_double)
    # operator delete[](void *) under the Itanium C++ ABI.
    release = ctypes.CDLL(ctypes.util.find_library("stdc++"))._ZdaPv
    release.argtypes = [ctypes.c_void_p]
    release.restype = None
    return fn, release


FN, RELEASE = bind()


def stress(strain, time, viscosity, modulus):
    n = len(strain)
    eps = array.array("d", strain)
    t = array.array("d", time)
    as_ptr = lambda a: ctypes.cast(a.buffer_info()[0], ctypes.POINTER(ctypes.c_double))  # noqa: E731
    p = FN(as_ptr(eps), as_ptr(t), n, viscosity, modulus)
    try:
        return [p[i] for i in range(n)]
    finally:
        RELEASE(p)


def bits(x):
    return struct.pack("<d", x)


class CtypesCaller(unittest.TestCase):
    def test_worked_case_bit_for_bit(self):
        got = stress([0, 1, 1, 1], [0, 3, 6, 9], 1.0, 2.0)
        self.assertEqual([bits(x) for x in got], [bits(x) for x in (0.0, 0.5, -0.25, 0.125)])

    def test_negative_zero_survives(self):
        got = stress([0.0, -0.0], [0.0, 3.0], 1.0, 2.0)
        self.assertEqual(bits(got[1]), bits(-0.0))

    def test_constants_cross_as_binary32(self):
        # Declared as double, 1/3 would reach the library as garbage; as
        # c_float it is rounded to binary32 and tau = 1 / 3f exactly as in C.
        got = stress([0.0, 1.0], [0.0, 1.0], 1.0, 3.0)
        tau = struct.unpack("f", struct.pack("f", 1.0 / 3.0))[0]
        h = 1.0 / (2.0 * tau)
        self.assertEqual(got[1], math.pow(1.0 + h, -1.0) * (3.0 * 1.0))

    def test_nan_from_zero_viscosity(self):
        got = stress([0, 1, 2], [0, 1, 2], 0.0, 4.0)
        self.assertEqual(bits(got[0]), bits(0.0))
        self.assertTrue(math.isnan(got[1]) and math.isnan(got[2]))


if __name__ == "__main__":
    unittest.main()
