"""python -m varnel: the varnel command."""

import sys

from varnel._cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m varnel"))
