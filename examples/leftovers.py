"""Finds System V IPC objects that look abandoned, and removes them when asked to.

This is the command `varnel leftovers` (also `python -m varnel leftovers`), which comes with the
package: it prints a table of the segments that nothing has attached and whose creator process
no longer exists, and of the semaphore sets and message queues that nobody has used for a while,
and removes nothing unless given --remove. Judge the table before you remove: an idle queue may
still belong to a program that runs once a week.

    python examples/leftovers.py [--json] [--idle SECONDS] [--remove]
"""

import runpy
import sys

if __name__ == "__main__":
    sys.argv[1:1] = ["leftovers"]
    runpy.run_module("varnel", run_name="__main__", alter_sys=True)
