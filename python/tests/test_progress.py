"""The progress line: on a terminal only, after a second's silence, with
the block of rows, the terms and the misfit."""
import io
import os
import subprocess
import sys
import unittest

import numpy as np

import linear_viscoelastic_model as lvm
from conftest import SOLID


def read_all(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:  # the pty's other end closed
            return out
        if not chunk:
            return out
        out += chunk


class Line(unittest.TestCase):
    def test_a_terminal_sees_it_rewritten_in_place_and_cleared(self):
        master, slave = os.openpty()
        with os.fdopen(slave, "w") as tty:
            shown = lvm.Progress(tty, delay=0.0, prefix="lvm: ")
            shown("rows 10 of 20")
            shown.clear()
            lvm.Progress(tty, delay=60.0)("too soon")  # quick work shows nothing
        out = read_all(master)
        os.close(master)
        self.assertEqual(out, b"\r\x1b[Klvm: rows 10 of 20\r\x1b[K")

    def test_nothing_where_the_stream_is_not_a_terminal(self):
        stream = io.StringIO()
        p = lvm.Progress(stream, delay=0.0)
        p("rows 10 of 20")
        p.clear()
        self.assertEqual(stream.getvalue(), "")


class FromTheFits(unittest.TestCase):
    def test_a_history_reports_its_rows_terms_and_misfit(self):
        t = np.linspace(0.0, 300.0, 140_000)  # more rows than one call of the core takes
        strain = 0.01 * np.minimum(t / 0.5, 1.0)
        stress = SOLID.stress(strain, t) * (1 + 0.003 * np.random.default_rng(0).normal(size=t.size))
        said = []
        fit = lvm.fit_generalized_maxwell(strain, t, stress, progress=said.append)
        rows = [s for s in said if s.startswith("reducing") and "rows" in s]
        self.assertEqual(rows[-1], f"reducing the data over {rows[0].split()[4]} candidate "
                                   f"times: rows {t.size} of {t.size}")
        self.assertGreater(len(rows), 1)
        self.assertTrue(any(s.startswith("eliminating: ") for s in said))
        self.assertTrue(any(s.startswith("refining ") and "misfit" in s for s in said))
        self.assertIn(f"misfit {fit.misfit:.4g}", said[-1])

    def test_tables_report_and_bad_callbacks_are_refused(self):
        t = np.logspace(-3, 3, 40)
        said = []
        lvm.fit_relaxation_modulus(t, SOLID.relaxation_modulus(t), progress=said.append)
        self.assertTrue(any(s.startswith("eliminating") for s in said))
        with self.assertRaises(TypeError):
            lvm.fit_relaxation_modulus(t, SOLID.relaxation_modulus(t), progress="yes")


class FromTheCommands(unittest.TestCase):
    # The command as `lvm` runs it, but with the progress line's second of
    # silence taken away: a fit of 10^5 samples is over in less.
    COMMAND = ("import sys\n"
               "from linear_viscoelastic_model import _progress\n"
               "_progress.Progress.__init__.__defaults__ = (None, 0.0, '')\n"
               "from linear_viscoelastic_model._cli import main\n"
               "sys.exit(main(sys.argv[1:]))\n")

    def run_on_a_terminal(self, *flags):
        t = np.linspace(0.0, 300.0, 100_000)
        strain = 0.01 * np.minimum(t / 0.5, 1.0)
        stress = SOLID.stress(strain, t) * (1 + 0.003 * np.random.default_rng(0).normal(size=t.size))
        text = "time,strain,stress\n" + "".join(
            f"{a!r},{b!r},{c!r}\n" for a, b, c in zip(t.tolist(), strain.tolist(), stress.tolist()))
        master, slave = os.openpty()
        done = subprocess.run([sys.executable, "-c", self.COMMAND, "fit", "-", *flags],
                              input=text.encode(), stdout=subprocess.PIPE, stderr=slave, timeout=300)
        os.close(slave)
        err = read_all(master).decode()
        os.close(master)
        return done, err

    def test_a_long_fit_shows_progress_and_quiet_turns_it_off(self):
        done, err = self.run_on_a_terminal()
        self.assertEqual(done.returncode, 0)
        self.assertIn("\r\x1b[Klvm: ", err)  # (the rows of each pass: see the test above)
        # Cleared before the summary, which stands on its own line (then the
        # worst points).
        self.assertRegex(err, r"\r\x1b\[K\d+ terms; misfit [^\r\n]*\r?\nlvm: worst points: "
                              r"[^\r\n]*\r?\n$")
        quiet, err = self.run_on_a_terminal("--quiet")
        self.assertEqual(quiet.stdout, done.stdout)
        self.assertNotIn("\x1b[K", err)


if __name__ == "__main__":
    unittest.main()
