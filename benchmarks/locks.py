#!/usr/bin/env python3
"""Locks that the kernel releases when their holder dies: varnel.Lock against fcntl.flock on a
file, the other such lock, with multiprocessing.Lock (a userspace futex, not released when its
holder dies) beside them for context.

    python benchmarks/locks.py            every row, then whether each goal is met
    python benchmarks/locks.py --quick    a short run that only proves the harness works

Rows:
  uncontended   one acquire/release pair in one process; "operate() pair" is the Lock's two
                semops through SemaphoreSet.operate() without the Lock's Python code
  contended     two processes that take and give back the same lock in a loop: the time per
                acquisition (wall time of both loops over the acquisitions of both)
  floor         the same kernel calls from C, where a compiler is found: the Lock's two
                semops (with SEM_UNDO) against two flock calls, what no Python code can beat
  handover      a holder is SIGKILLed while another process waits: the time from the kill
                to the waiter holding the lock (varnel.Lock and flock only; a
                multiprocessing.Lock is never handed over)

The trials interleave the rows, so that a row and the flock row it is compared with are measured
back to back; each row reports the median of its trials and the median of its per-trial ratios
to flock. Every kernel object and file is removed on exit, also after a failure or Ctrl-C.
"""

from __future__ import annotations

import argparse
import fcntl
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from typing import Callable

import varnel

GOALS = {"uncontended": 1.0, "contended": 1.0}  # varnel.Lock over flock, at most
DEADLINE = 60.0  # seconds a contended trial may take before its partner counts as lost


class Subjects:
    """The three locks, made once for the whole run and removed at its end."""

    def __init__(self, directory: str) -> None:
        self.path = os.path.join(directory, "flock")
        open(self.path, "wb").close()
        self.lock = varnel.Lock()
        self.mp_lock = multiprocessing.get_context("fork").Lock()
        self.floor: str | None = None

    def close(self) -> None:
        self.lock.remove()

    # Each kind as (acquire, release) for the calling process. flock locks belong to an open
    # file description, so every process opens the file itself.
    def calls(self, kind: str) -> tuple[Callable[[], object], Callable[[], object]]:
        if kind == "varnel.Lock":
            return self.lock.acquire, self.lock.release
        if kind == "flock":
            fd = os.open(self.path, os.O_RDWR)
            return (lambda: fcntl.flock(fd, fcntl.LOCK_EX)), (lambda: fcntl.flock(fd, fcntl.LOCK_UN))
        return self.mp_lock.acquire, self.mp_lock.release


KINDS = ("varnel.Lock", "flock", "multiprocessing.Lock")
OPERATE = "operate() pair"


def uncontended(subjects: Subjects, kind: str, n: int) -> float:
    if kind == "flock":
        fd = os.open(subjects.path, os.O_RDWR)
        try:
            body = "flock(fd, EX); flock(fd, UN)"
            names = {"flock": fcntl.flock, "fd": fd, "EX": fcntl.LOCK_EX, "UN": fcntl.LOCK_UN}
            return timeit.timeit(body, globals=names, number=n) / n
        finally:
            os.close(fd)
    if kind == OPERATE:
        # The Lock's two semops through SemaphoreSet.operate(), without the Lock's own Python
        # code: what a fast path in C could reach at best.
        sems = varnel.SemaphoreSet(subjects.lock.key)
        sems.block = False
        take = ((0, -1, varnel.SEM_UNDO), (1, 0), (1, 1))
        give = ((0, 1, varnel.SEM_UNDO), (1, -1))
        names = {"operate": sems.operate, "take": take, "give": give}
        return timeit.timeit("operate(take); operate(give)", globals=names, number=n) / n
    acquire, release = subjects.calls(kind)
    return timeit.timeit("acquire(); release()", globals=locals(), number=n) / n


FLOOR_C = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

/* floor semop|flock N PATH: seconds per acquire/release pair */
int main(int argc, char** argv) {
    long n = atol(argv[2]);
    double start, end;
    if (argv[1][0] == 's') {
        int id = semget(IPC_PRIVATE, 3, 0600);
        struct sembuf init[] = {{2, 0, IPC_NOWAIT}, {2, 1, IPC_NOWAIT}, {0, 1, IPC_NOWAIT}};
        struct sembuf take[] = {{0, -1, SEM_UNDO | IPC_NOWAIT}, {1, 0, IPC_NOWAIT},
                                {1, 1, IPC_NOWAIT}};
        struct sembuf give[] = {{0, 1, SEM_UNDO | IPC_NOWAIT}, {1, -1, IPC_NOWAIT}};
        if (id == -1 || semop(id, init, 3) == -1) return 1;
        start = now();
        for (long i = 0; i < n; i++)
            if (semop(id, take, 3) == -1 || semop(id, give, 2) == -1) return 1;
        end = now();
        semctl(id, 0, IPC_RMID);
    } else {
        int fd = open(argv[3], O_RDWR);
        if (fd == -1) return 1;
        start = now();
        for (long i = 0; i < n; i++)
            if (flock(fd, LOCK_EX) == -1 || flock(fd, LOCK_UN) == -1) return 1;
        end = now();
    }
    printf("%.12f\n", (end - start) / n);
    return 0;
}
"""


def build_floor(directory: str) -> str | None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    source, program = os.path.join(directory, "floor.c"), os.path.join(directory, "floor")
    with open(source, "w") as f:
        f.write(FLOOR_C)
    done = subprocess.run([cc, "-O2", "-o", program, source], capture_output=True)
    return program if done.returncode == 0 else None


def floor(subjects: Subjects, kind: str, n: int) -> float:
    which = "semop" if kind == "C semop pair" else "flock"
    out = subprocess.run([subjects.floor, which, str(n), subjects.path], check=True,
                         capture_output=True, text=True, timeout=DEADLINE)
    return float(out.stdout)


def _fork(body: Callable[[], None]) -> int:
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        finally:
            os._exit(code)
    return pid


def _reap(pid: int, deadline: float) -> None:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(f"a benchmark process failed (status {status})")
            return
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise RuntimeError("a benchmark process did not finish in time")
        time.sleep(0.001)


def contended(subjects: Subjects, kind: str, n: int) -> float:
    """Two processes, n acquisitions each; seconds per acquisition."""
    go_r, go_w = os.pipe()

    def loop() -> None:
        acquire, release = subjects.calls(kind)
        os.read(go_r, 1)
        for _ in range(n):
            acquire()
            release()

    pids = [_fork(loop) for _ in range(2)]
    try:
        time.sleep(0.01)  # both waiting on the pipe
        start = time.perf_counter()
        os.write(go_w, b"gg")
        deadline = time.monotonic() + DEADLINE
        for pid in pids:
            _reap(pid, deadline)
        return (time.perf_counter() - start) / (2 * n)
    finally:
        os.close(go_r)
        os.close(go_w)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def handover(subjects: Subjects, kind: str, _n: int) -> float:
    """A holder is killed while a waiter waits; seconds from the kill to the waiter's hold."""
    held_r, held_w = os.pipe()
    got_r, got_w = os.pipe()

    def holder() -> None:
        acquire, _ = subjects.calls(kind)
        acquire()
        os.write(held_w, b"h")
        time.sleep(DEADLINE)

    def waiter() -> None:
        acquire, release = subjects.calls(kind)
        os.write(held_w, b"w")
        acquire()
        os.write(got_w, repr(time.monotonic()).encode())
        release()

    pids = [_fork(holder)]
    try:
        os.read(held_r, 1)
        pids.append(_fork(waiter))
        os.read(held_r, 1)
        time.sleep(0.05)  # the waiter is asleep in its wait by now
        killed = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        got = float(os.read(got_r, 64))
        _reap(pids[1], time.monotonic() + DEADLINE)
        return got - killed
    finally:
        for fd in (held_r, held_w, got_r, got_w):
            os.close(fd)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--trials", type=int, default=None)
    args = parser.parse_args()
    # SIGTERM ends the run through the same cleanup as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    trials = args.trials or (2 if args.quick else 9)
    n_pair = 2_000 if args.quick else 200_000
    n_contended = 1_000 if args.quick else 50_000

    groups = [
        ("uncontended", uncontended, KINDS + (OPERATE,), n_pair),
        ("contended", contended, KINDS, n_contended),
        ("handover", handover, KINDS[:2], 1),
    ]
    floor_kinds = ("C semop pair", "C flock pair")
    times: dict[tuple[str, str], list[float]] = {}
    ratios: dict[tuple[str, str], list[float]] = {}
    with tempfile.TemporaryDirectory() as directory:
        subjects = Subjects(directory)
        subjects.floor = build_floor(directory)
        if subjects.floor is not None:
            groups.insert(2, ("floor", floor, floor_kinds, n_pair * 5))
        try:
            for _ in range(trials):
                for group, measure, kinds, n in groups:
                    trial = {kind: measure(subjects, kind, n) for kind in kinds}
                    for kind, t in trial.items():
                        times.setdefault((group, kind), []).append(t)
                        base = trial["C flock pair" if group == "floor" else "flock"]
                        ratios.setdefault((group, kind), []).append(t / base)
        finally:
            subjects.close()

    print(f"Python {sys.version.split()[0]}, {trials} trials; median per row")
    print(f"{'group':<12} {'lock':<22} {'time':>10} {'x flock':>8}")
    for group, _, kinds, _ in groups:
        for kind in kinds:
            t = statistics.median(times[(group, kind)])
            r = statistics.median(ratios[(group, kind)])
            print(f"{group:<12} {kind:<22} {t * 1e6:>8.3f}us {r:>8.2f}")
    failed = 0
    for group, goal in GOALS.items():
        r = statistics.median(ratios[(group, "varnel.Lock")])
        met = r <= goal
        failed += not met
        print(f"goal: {group} varnel.Lock <= {goal:.1f}x flock: {'met' if met else 'MISSED'} ({r:.2f}x)")
    return 0 if args.quick or not failed else 1


if __name__ == "__main__":
    sys.exit(main())
