#!/usr/bin/env python3
"""varnel benchmarks: the module against the C limit and against what users pick instead.

    python benchmarks/run.py            full run: every row, then whether each goal is met
    python benchmarks/run.py --quick    a short run that only proves the harness works
    python benchmarks/run.py --json out.json --chart out.png
    python benchmarks/run.py --compare OTHER/_varnel*.so  every varnel row against another build

Every row is measured once per trial, and the trials interleave all rows, so that a row and the
C limit it is compared with are always measured back to back: absolute times drift by tens of
percent within minutes on a shared machine, ratios measured that way do not. Each row reports the
median of its trials, the spread of the trials (interquartile range over the median), and the
median of its per-trial ratios to its C limit row.

The harness creates every kernel object itself (through libc, not through varnel, so that the C
rows and the alternatives run even where the module is broken) and removes them on exit, also on
Ctrl-C, SIGTERM or failure. The C program (limit.c) is built with the system compiler.
"""

from __future__ import annotations

import os
import sys

# The harness is the package beside this file (varnel_bench/); the directory of a script run
# as `python benchmarks/run.py` is on the path already, not when this file is imported.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from varnel_bench.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(__doc__.split("\n")[0]))
