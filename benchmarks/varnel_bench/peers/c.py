"""The C limit: limit.c, built with the system compiler, doing each row's kernel work in a bare
loop."""

from __future__ import annotations

import os
import subprocess
from typing import TYPE_CHECKING

from ..timing import Row

if TYPE_CHECKING:
    from ..harness import Bench

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build(bench: "Bench") -> str:
    exe = os.path.join(bench.res.tempdir, "limit")
    cc = os.environ.get("CC", "cc")
    cmd = [cc, "-O2", "-pthread", "-o", exe, os.path.join(HERE, "limit.c")]
    subprocess.run(cmd, check=True)
    return exe


def row(bench: "Bench", name: str, group: str, *case: object, unit_bytes: int = 0,
        limit: str | None = None) -> None:
    """A row of limit.c: case is its loop's name and arguments; limit as for every row."""
    exe = bench.limit_exe

    def run(n: int) -> float:
        out = subprocess.run(
            [exe, str(case[0]), str(n), *map(str, case[1:])],
            check=True,
            capture_output=True,
            text=True,
            timeout=60,
        )
        return float(out.stdout)

    bench.add(Row(name, group, "C", run, limit, unit_bytes=unit_bytes))
