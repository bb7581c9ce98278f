"""The stress_history tool, run as a user runs it.

Usage: python3 test_cli.py PATH/TO/stress_history PATH/TO/step_hold.csv
"""
import math
import os
import subprocess
import sys
import tempfile
import unittest

TOOL, STEP_HOLD = (sys.argv.pop(1), sys.argv.pop(1)) if len(sys.argv) > 2 else ("stress_history", "")


def run(args, stdin=""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True)


def rows(csv_text):
    lines = csv_text.splitlines()
    return lines[0], [[float(x) for x in line.split(",")] for line in lines[1:]]


class Golden(unittest.TestCase):
    """Step then hold, eta = 2, E = 4: tau = 0.5.  The values are derived from
    the physics of the step, not from the update formula as coded."""

    def test_step_then_hold(self):
        done = run(["--viscosity", "2", "--modulus", "4", STEP_HOLD])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        header, out = rows(done.stdout)
        self.assertEqual(header, "time,strain,stress")

        with open(STEP_HOLD) as f:
            given = [[float(x) for x in line.split(",")] for line in f.read().splitlines()[1:]]
        self.assertEqual([r[:2] for r in out], given, "time and strain must round-trip")

        tau, E = 0.5, 4.0
        step = next(k for k in range(1, len(out)) if out[k][1] != out[k - 1][1])
        self.assertEqual(out[step][0], out[step - 1][0], "the data's step is instantaneous")
        for k in range(step):
            self.assertEqual(out[k][2], 0.0)
        # An instantaneous strain step loads the spring alone: E * d(eps).
        self.assertEqual(out[step][2], E * (out[step][1] - out[step - 1][1]))
        # Under held strain, each trapezoidal step scales the stress by (1 - h) / (1 + h).
        for k in range(step + 1, len(out)):
            h = (out[k][0] - out[k - 1][0]) / (2 * tau)
            want = out[k - 1][2] * (1 - h) / (1 + h)
            self.assertAlmostEqual(out[k][2] / want, 1.0, delta=1e-14, msg=f"row {k}")
        # And the whole hold follows the exponential relaxation, within the
        # rule's relative error of about (t / tau) * (dt / tau)**2 / 12.
        t_hold = out[-1][0] - out[step][0]
        exact = out[step][2] * math.exp(-t_hold / tau)
        bound = 1.2 * (t_hold / tau) * (0.05 / tau) ** 2 / 12
        self.assertAlmostEqual(out[-1][2] / exact, 1.0, delta=bound)

    def test_stdin_and_dash_match_the_file(self):
        with open(STEP_HOLD) as f:
            text = f.read()
        from_file = run(["--viscosity=2", "--modulus=4", STEP_HOLD]).stdout
        self.assertEqual(run(["--viscosity", "2", "--modulus", "4"], text).stdout, from_file)
        self.assertEqual(run(["--viscosity", "2", "--modulus", "4", "-"], text).stdout, from_file)

    def test_help(self):
        done = run(["--help"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: stress_history --viscosity ETA --modulus E [FILE]", done.stdout)


class BadInput(unittest.TestCase):
    ok = ["--viscosity", "2", "--modulus", "4"]
    # (what, options, file contents or None for no file, words the message must contain)
    cases = [
        ("malformed time", ok, "time,strain\n0,0\n0.1x,1\n", ["{f}:3:", "'0.1x'", "column 1 (time)"]),
        ("malformed strain", ok, "0,0\n1,\n", ["{f}:2:", "column 2 (strain)"]),
        ("out-of-range number", ok, "0,0\n1,1e999\n", ["{f}:2:", "'1e999'"]),
        ("one column", ok, "0,0\n1\n", ["{f}:2:", "expected 2 columns", "found 1"]),
        ("three columns", ok, "0,0,0\n", ["{f}:1:", "found 3"]),
        ("empty file", ok, "", ["{f}:", "empty"]),
        ("header only", ok, "time,strain\n", ["{f}:", "no data"]),
        ("header not first", ok, "0,0\ntime,strain\n", ["{f}:2:", "'time'"]),
        ("missing viscosity", ["--modulus", "4"], "0,0\n", ["missing --viscosity"]),
        ("missing modulus", ["--viscosity", "2"], "0,0\n", ["missing --modulus"]),
        ("option without value", ["--modulus", "4", "--viscosity"], None, ["--viscosity needs a value"]),
        ("non-numeric option", ["--viscosity", "two", "--modulus", "4"], "0,0\n", ["--viscosity", "'two'"]),
        ("constant too large", ["--viscosity", "2", "--modulus", "1e39"], "0,0\n", ["--modulus", "single"]),
        ("unknown option", ok + ["--tau", "1"], "0,0\n", ["unknown option '--tau'"]),
        ("missing file", ok + ["/nonexistent/history.csv"], None, ["/nonexistent/history.csv", "cannot open"]),
    ]

    def test_refused_with_status_2_and_nothing_on_stdout(self):
        with tempfile.TemporaryDirectory() as tmp:
            for what, options, contents, words in self.cases:
                with self.subTest(what):
                    args = list(options)
                    path = os.path.join(tmp, what.replace(" ", "_") + ".csv")
                    if contents is not None:
                        with open(path, "w") as f:
                            f.write(contents)
                        args.append(path)
                    done = run(args)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertTrue(done.stderr.startswith("stress_history: "), done.stderr)
                    for w in words:
                        self.assertIn(w.format(f=path), done.stderr)


if __name__ == "__main__":
    unittest.main()
