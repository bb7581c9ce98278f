"""Draw docs/report.png: the top of the report page that the README's
master-curve workflow writes, as headless Chromium shows it.

    /usr/bin/python3 examples/plot_report.py [OUTPUT.png]

Needs Debian's chromium besides the package's own dependencies, and the
package installed (pip install .) or built in build/.
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
import linear_viscoelastic_model as lvm  # noqa: E402


def main(out):
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "report.html")
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        subprocess.run([sys.executable, "-m", "linear_viscoelastic_model", "master",
                        lvm.data_file("isotherms.csv"), "--reference-temperature", "20",
                        "--report", page], check=True, env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", f"--user-data-dir={tmp}/profile",
                        "--window-size=1150,1900", f"--screenshot={os.path.abspath(out)}",
                        "file://" + page], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    print(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "report.png"))
