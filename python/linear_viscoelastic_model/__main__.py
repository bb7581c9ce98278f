"""python3 -m linear_viscoelastic_model COMMAND FILE: the same commands as lvm."""
import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
