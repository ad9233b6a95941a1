"""limit.pl: the same loops written with Perl's IPC::SysV builtins."""

from __future__ import annotations

import os
import shutil
import subprocess
from typing import TYPE_CHECKING

from ..timing import Row
from .c import HERE

if TYPE_CHECKING:
    from ..harness import Bench

PERL_SEM = "Perl semop pair"


def perl_msg(size: int) -> str:
    return f"Perl msgsnd+msgrcv {size} B"


def find(bench: "Bench") -> str | None:
    """The machine's perl, if it has IPC::SysV (core Perl has); None with a note if not."""
    perl = shutil.which("perl")
    if perl is not None:
        probe = subprocess.run([perl, "-MIPC::SysV", "-e1"], capture_output=True)
        if probe.returncode == 0:
            return perl
    bench.notes.append("the Perl rows are skipped: no perl with IPC::SysV on the path")
    return None


def row(bench: "Bench", name: str, group: str, limit: str, *case: object) -> None:
    """A row of limit.pl, divided by its C row and measured in the same schedule as the rest."""
    if bench.perl is None:
        return
    cmd = [bench.perl, os.path.join(HERE, "limit.pl")]

    def run(n: int) -> float:
        out = subprocess.run([*cmd, str(case[0]), str(n), *map(str, case[1:])], check=True,
                             capture_output=True, text=True, timeout=60)
        return float(out.stdout)

    bench.add(Row(name, group, "reference", run, limit))
