"""Locks that the kernel releases when their holder dies: varnel.Lock against fcntl.flock on a
file, the other such lock, with multiprocessing.Lock (a userspace futex, not released when its
holder dies) beside them for context.

- uncontended: one acquire/release pair in one process; "semops through operate()" is the
  Lock's two semops through SemaphoreSet.operate() without the Lock's Python code, what a fast
  path in C could reach; the C rows (limit.c) are the same kernel calls in a bare loop, what no
  Python code can beat.
- two processes: two processes, one on the benchmark's CPU and one on the partner's, take and
  give back the same lock in a loop; the time per acquisition (wall time of both loops over the
  acquisitions of both).
- holder killed: a holder is SIGKILLed while another process waits; the time from the kill to
  the waiter holding the lock (one handover per trial; a multiprocessing.Lock is never handed
  over)."""

from __future__ import annotations

import fcntl
import itertools
import multiprocessing
import os
import signal
import time
from typing import TYPE_CHECKING, Callable

from ..peers import c
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench

FLOCK_PAIR = "fcntl.flock pair"
LOCK_PAIR = "varnel Lock acquire(); release()"
FLOCK_2 = "fcntl.flock, 2 processes"
LOCK_2 = "varnel Lock, 2 processes"
GOALS = ((LOCK_PAIR, "Lock pair, uncontended, vs fcntl.flock"),
         (LOCK_2, "Lock, 2 processes contending, vs flock"))
Calls = Callable[[], tuple[Callable[[], object], Callable[[], object]]]


def flock_calls(path: str) -> Calls:
    """flock locks belong to an open file description, so each process opens the file itself."""
    def calls():
        fd = os.open(path, os.O_RDWR)
        return (lambda: fcntl.flock(fd, fcntl.LOCK_EX)), (lambda: fcntl.flock(fd, fcntl.LOCK_UN))

    return calls


def _end(bench: "Bench", pids: list[int]) -> None:
    for pid in pids:
        if pid in bench.res.children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            bench.res.reap(pid)


def contended(bench: "Bench", calls: Calls) -> Callable[[int], float]:
    """Two processes, n acquisitions each; ns per acquisition."""
    def run(n: int) -> float:
        go_r, go_w = os.pipe()

        def loop() -> None:
            acquire, release = calls()
            os.read(go_r, 1)
            for _ in itertools.repeat(None, n):
                acquire()
                release()

        pids: list[int] = []
        try:
            pids = [bench.fork(loop, cpu) for cpu in (bench.cpus[0], bench.cpus[1])]
            time.sleep(0.01)  # both waiting on the pipe
            start = time.perf_counter_ns()
            os.write(go_w, b"gg")
            codes = [bench.res.reap(pid) for pid in pids]
            elapsed = time.perf_counter_ns() - start
        finally:
            os.close(go_r)
            os.close(go_w)
            _end(bench, pids)
        if any(codes):
            raise RuntimeError(f"a contending process failed (exit codes {codes})")
        return elapsed / (2 * n)

    return run


def handover(bench: "Bench", calls: Calls) -> Callable[[int], float]:
    """A holder is killed while a waiter waits; ns from the kill to the waiter's hold. One
    handover per call, whatever n."""
    def run(n: int) -> float:
        held_r, held_w = os.pipe()
        got_r, got_w = os.pipe()

        def holder() -> None:
            acquire, _ = calls()
            acquire()
            os.write(held_w, b"h")
            time.sleep(60)

        def waiter() -> None:
            acquire, release = calls()
            os.write(held_w, b"w")
            acquire()
            os.write(got_w, repr(time.monotonic()).encode())
            release()

        pids: list[int] = []
        try:
            pids.append(bench.fork(holder, bench.cpus[2]))
            os.read(held_r, 1)
            pids.append(bench.fork(waiter, bench.cpus[1]))
            os.read(held_r, 1)
            time.sleep(0.05)  # the waiter is asleep in its wait by now
            killed = time.monotonic()
            os.kill(pids[0], signal.SIGKILL)
            got = float(os.read(got_r, 64))
            code = bench.res.reap(pids[1])
        finally:
            for fd in (held_r, held_w, got_r, got_w):
                os.close(fd)
            _end(bench, pids)
        if code:
            raise RuntimeError(f"the waiter failed (exit code {code})")
        return (got - killed) * 1e9

    return run


def add_rows(bench: "Bench") -> None:
    path = os.path.join(bench.res.tempdir, "flock")
    open(path, "wb").close()
    _, floor_set = bench.res.semaphore(0, count=3)

    # The Lock is Python code in the package, over the extension: with --compare its rows run
    # once, with this build, and only the semops through operate() are compared.
    lock_keys: list[int] = []

    def make_lock(m, ns) -> None:
        ns.lock = m.Lock()
        bench.res.sems.append(ns.lock.id)  # removed on every way out, as the harness's own
        lock_keys.append(ns.lock.key)

    def make_sems(m, ns) -> None:
        ns.lock_sems = m.SemaphoreSet(lock_keys[0])
        ns.lock_sems.block = False

    v = bench.objects([(("lock",), make_lock), (("lock_sems",), make_sems)])
    if bench.compared is not None:
        bench.notes.append("the Lock rows run with this build only: the Lock is Python code in "
                           "the package; its semops through operate() are compared")
    fd = os.open(path, os.O_RDWR)  # open for the whole run
    mp_lock = multiprocessing.get_context("fork").Lock()

    g = "locks: uncontended"
    bench.alt(FLOCK_PAIR, g, None, timed("f(fd, EX); f(fd, UN)", f=fcntl.flock, fd=fd,
                                         EX=fcntl.LOCK_EX, UN=fcntl.LOCK_UN))
    bench.vrow(LOCK_PAIR, g, FLOCK_PAIR,
               lambda: timed("a(); r()", a=v.lock.acquire, r=v.lock.release), compare=False)
    bench.vrow("varnel Lock semops through operate()", g, FLOCK_PAIR,
               lambda: timed("o(take); o(give)", o=v.lock_sems.operate,
                             take=((0, -1, v.module.SEM_UNDO), (1, 0), (1, 1)),
                             give=((0, 1, v.module.SEM_UNDO), (1, -1))),
               needs="lock_sems")
    bench.alt("multiprocessing.Lock pair", g, FLOCK_PAIR,
              timed("a(); r()", a=mp_lock.acquire, r=mp_lock.release))
    c.row(bench, "C flock pair", g, "flock", path)
    c.row(bench, "C Lock semops pair", g, "lock-semop", floor_set, limit="C flock pair")

    def varnel_calls() -> Calls:
        lock = v.lock  # read when the row is made
        return lambda: (lock.acquire, lock.release)

    def mp_calls():
        # A lock of its own per run: a process killed at the deadline may hold one forever.
        lock = multiprocessing.get_context("fork").Lock()
        return lock.acquire, lock.release

    g = "locks: two processes"
    bench.alt(FLOCK_2, g, None, contended(bench, flock_calls(path)))
    bench.vrow(LOCK_2, g, FLOCK_2, lambda: contended(bench, varnel_calls()), needs="lock",
               compare=False)

    def mp_contended(n: int) -> float:
        calls = mp_calls()
        return contended(bench, lambda: calls)(n)

    bench.alt("multiprocessing.Lock, 2 processes", g, FLOCK_2, mp_contended)

    g = "locks: holder killed"
    flock_killed = "fcntl.flock, holder killed"
    bench.alt(flock_killed, g, None, handover(bench, flock_calls(path)))
    bench.vrow("varnel Lock, holder killed", g, flock_killed,
               lambda: handover(bench, varnel_calls()), needs="lock", compare=False)


def goals(bench: "Bench") -> list[tuple[str, str, bool | None]]:
    g: list[tuple[str, str, bool | None]] = []
    for row, label in GOALS:
        r = bench.by_name[row].ratio() if row in bench.by_name else None
        if r is None:
            g.append((label, "not measured", None))
            continue
        figure = f"{r:.2f}x flock (<= 1.0x)"
        if row == LOCK_PAIR:
            floor = bench.by_name.get("C Lock semops pair")
            if floor is not None and floor.ratio() is not None:
                figure += f"; the same semops in C: {floor.ratio():.2f}x C flock"
        g.append((label, figure, r <= 1.0))
    return g
