"""Threads without the interpreter lock: each thread has its own semaphore set and its own
object, so that nothing is shared in the kernel (one lock per set) or in the module: 4 threads
against 1 shows what the call path serialises. Checked after the imports, which may have enabled
the GIL."""

from __future__ import annotations

import functools
import sys
import sysconfig
from typing import TYPE_CHECKING, Callable

from ..peers import c
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench

FT_THREADS = 4
FT_ONE = "varnel acquire(); release(), 1 thread"
FT_MANY = f"varnel acquire(); release(), {FT_THREADS} threads"
FT_C_ONE = "C semop pair, 1 thread"
FT_C_MANY = f"C semop pair, {FT_THREADS} threads"


def gil_note() -> str | None:
    """Why the threaded rows cannot show what they measure here, or None when they can."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "they need a free-threaded interpreter"
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        return ("the GIL is enabled (run with PYTHON_GIL=0, or a module imported here does not "
                "declare that it runs without it)")
    return None


def add_rows(bench: "Bench") -> None:
    v = bench.v
    g = "free-threaded"
    bench.ft_skipped = gil_note()
    if bench.ft_skipped:
        bench.notes.append(f"the free-threaded rows are skipped: {bench.ft_skipped}")
        return
    ft_sems = [bench.res.semaphore(1) for _ in range(FT_THREADS)]
    ft_keys = [k for k, _ in ft_sems]
    ft_cpus = bench.thread_cpus(FT_THREADS)
    for count, name in ((1, FT_C_ONE), (FT_THREADS, FT_C_MANY)):
        placed = [x for (_, sid), cpu in zip(ft_sems[:count], ft_cpus) for x in (sid, cpu)]
        c.row(bench, name, g, "sem-threads", count, *placed)

    # Each thread makes its object and bound methods itself: objects that another thread made
    # have their reference counts changed atomically, and objects made one after another share
    # cache lines, which costs the threads a fifth of their speed in the interpreter alone,
    # whatever the module does.
    def per_thread(count: int) -> Callable[[], Callable[[int], float]]:
        def make() -> Callable[[int], float]:
            module = v.module

            def loop(key: int) -> Callable[[int], float]:
                s = module.Semaphore(key)
                return timed("a(); r()", a=s.acquire, r=s.release)

            return bench.threads([functools.partial(loop, k) for k in ft_keys[:count]])

        return make

    bench.vrow(FT_ONE, g, FT_C_ONE, per_thread(1), needs="sem")
    bench.vrow(FT_MANY, g, FT_ONE, per_thread(FT_THREADS), needs="sem")
