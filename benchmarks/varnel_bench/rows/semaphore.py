"""Semaphore pairs: acquire/release on one semaphore with each flag, operate() on two of a set,
against the C loop, Perl, ctypes and multiprocessing.Semaphore."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..kernel import IPC_NOWAIT, SEM_UNDO
from ..peers import c, ctypes_binding, mp, perl
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench


def add_rows(bench: "Bench") -> None:
    ids, v = bench.ids, bench.v
    g = "semaphore pair"
    c.row(bench, "C semop pair", g, "sem", ids.sem_id, 0)
    c.row(bench, "C semop pair IPC_NOWAIT", g, "sem", ids.sem_id, IPC_NOWAIT)
    c.row(bench, "C semop pair SEM_UNDO", g, "sem", ids.sem_id, SEM_UNDO)
    perl.row(bench, perl.PERL_SEM, g, "C semop pair", "sem", ids.sem_id, 0)
    bench.vrow("varnel acquire(); release()", g, "C semop pair",
               lambda: timed("a(); r()", a=v.sem.acquire, r=v.sem.release))
    bench.vrow("varnel with sem:", g, "C semop pair", lambda: timed("with s: pass", s=v.sem),
               needs="sem")
    bench.vrow("varnel pair, block=False", g, "C semop pair IPC_NOWAIT",
               lambda: timed("a(); r()", a=v.nowait.acquire, r=v.nowait.release))
    bench.vrow("varnel pair, undo=True", g, "C semop pair SEM_UNDO",
               lambda: timed("a(); r()", a=v.undo.acquire, r=v.undo.release))
    # Two semaphores of one set at once, written as a caller writes it.
    c.row(bench, "C semop pair, 2 semaphores of a set", g, "sem-set", ids.set_id)
    bench.vrow("varnel set operate() pair", g, "C semop pair, 2 semaphores of a set",
               lambda: timed("o([(0, -1), (1, -1)]); o([(0, 1), (1, 1)])", o=v.sems.operate),
               needs="sems")
    # The same with the operations built once, as constants of the program: what the lists
    # that the interpreter builds for every call cost.
    bench.vrow("varnel set operate() pair, operations built once", g,
               "C semop pair, 2 semaphores of a set",
               lambda: timed("o(take); o(give)", o=v.sems.operate, take=[(0, -1), (1, -1)],
                             give=[(0, 1), (1, 1)]),
               needs="sems")
    bench.alt("ctypes semop pair", g, "C semop pair", ctypes_binding.semop_pair(ids.sem_id))
    bench.alt("multiprocessing.Semaphore pair", g, "C semop pair", mp.semaphore_pair())
