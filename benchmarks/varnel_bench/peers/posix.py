"""Plain POSIX means in Python: a pair of pipes, an anonymous mmap."""

from __future__ import annotations

import mmap
import os
from typing import TYPE_CHECKING, Callable

from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench


def pipe_round_trip(bench: "Bench", msg: bytes) -> Callable[[int], float]:
    def run(n: int) -> float:
        r1, w1 = os.pipe()
        r2, w2 = os.pipe()
        try:
            return bench.round_trip("write(w1, m); read(r2, k)", "read(r1, k); write(w2, m)",
                                    read=os.read, write=os.write, m=msg, k=len(msg),
                                    r1=r1, w1=w1, r2=r2, w2=w2)(n)
        finally:
            for fd in (r1, w1, r2, w2):
                os.close(fd)

    return run


def mmap_rows(bench: "Bench", group: str, c_in: str, c_out: str, src: bytes) -> None:
    """Copies in and out of an anonymous mapping of len(src) bytes."""
    big = len(src)
    anon = mmap.mmap(-1, big)
    anon[:] = src
    bench.keep.append(anon)
    bench.alt("mmap slice assignment", group, c_in, timed("m[:] = src", m=anon, src=src), big)
    bench.alt("mmap slice read", group, c_out, timed("m[:]", m=anon), big)
