"""The commands, run as users run them."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import LIQUID, SOLID, each_file, measured, same_bits, uneven_grid  # noqa: F401


class Commands(unittest.TestCase):
    def lvm(self, *args, stdin=None):
        return subprocess.run([sys.executable, "-m", "linear_viscoelastic_model", *args],
                              input=stdin, capture_output=True, text=True, timeout=300)

    def test_version(self):
        done = self.lvm("--version")
        self.assertEqual(done.stdout.strip(), f"lvm {lvm.__version__}")

    def test_relaxation_dynamic_and_creep_files_with_bom_and_units(self):
        t = np.logspace(-3, 3, 40)
        truth = lvm.GeneralizedMaxwell([100.0, 10.0], [0.01, 10.0], 1.0)
        E = truth.relaxation_modulus(t)
        f = np.logspace(-2, 2, 30)
        Ep, Epp = truth.dynamic_moduli(2 * np.pi * f)
        J = truth.creep_compliance(t)
        files = {
            "fit-relaxation": "\ufefftime,modulus\ns,MPa\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(t, E)),
            "fit-dynamic": "frequency;storage;loss\nHz;MPa;MPa\n" + "".join(
                f"{a!r};{b!r};{c!r}\n" for a, b, c in zip(f, Ep, Epp)),
            "fit-creep": "time,compliance\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(t, J)),
        }
        for command, text in files.items():
            with self.subTest(command=command):
                done = self.lvm(command, "-", "--tolerance", "1e-6", stdin=text)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stderr, r"^[23] terms; misfit")
        card = self.lvm("fit-relaxation", "-", "--format", "abaqus", "--kind", "tensile",
                        "--poisson-ratio", "0.4", stdin=files["fit-relaxation"])
        self.assertEqual(card.returncode, 0, card.stderr)
        self.assertTrue(card.stdout.startswith("*ELASTIC, MODULI=INSTANTANEOUS\n"))
        incomplete = self.lvm("fit-relaxation", "-", "--format", "lsdyna", stdin=files["fit-relaxation"])
        self.assertEqual(incomplete.returncode, 2)
        self.assertIn("--kind", incomplete.stderr)

    def test_master_from_the_shipped_isotherms(self):
        done = self.lvm("master", lvm.data_file("isotherms.csv"), "--reference-temperature", "20",
                        "--format", "ansys", "--kind", "tensile", "--poisson-ratio", "0.35")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("TB,SHIFT,1,1,3,WLF", done.stdout)
        self.assertIn("WLF C1", done.stderr)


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
            self.assertIn("misfit", done.stderr)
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

    def test_maxwell_prints_the_library_s_binary32_relaxation_time_and_takes_blank_lines(self):
        # tau = 1 / 3 is not exact in binary32: the CSV shows the quotient the
        # library forms, float(float32(1) / float32(3)), not 1 / 3.
        t = np.linspace(0.0, 3.0, 301)
        strain = 0.01 * (t > 0)
        stress = lvm.stress(strain, t, 1.0, 3.0)
        text = "time,strain,stress\n\n" + "".join(
            f"{a!r},{b!r},{c!r}\n" + ("\n" if k % 50 == 0 else "") for k, (a, b, c) in
            enumerate(zip(t, strain, stress)))
        done = self.run_fit("--maxwell", "-", stdin=text)
        self.assertEqual(done.returncode, 0, done.stderr)
        tau = float(np.float32(1.0) / np.float32(3.0))
        self.assertNotEqual(tau, 1 / 3)
        self.assertEqual(done.stdout, f"modulus,relaxation_time\n0.0,\n3.0,{tau!r}\n")

    def test_bad_files_exit_2_with_file_and_line(self):
        cases = [("time,strain,stress\n0,0,0\n1,x,2\n", ":3: column 2 (strain) is not a number: 'x'"),
                 ("0,0,0\n1,1\n", ":2: expected 3 columns"),
                 ("time,strain,stress\n0;0;0\n", ":2: expected 3 columns (time,strain,stress), found 1 column: is the separator ';'?"),
                 ("0,0,0\n1,1,inf\n2,1,1\n", "stress holds inf at sample 1"),
                 ("time;strain;stress\n0;0;0\n1;0,5;2\n", "decimal comma"),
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
        self.assertIn("/nonexistent/run.csv: cannot read", done.stderr)


if __name__ == "__main__":
    unittest.main()
