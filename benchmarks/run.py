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

import argparse
import ctypes
import ctypes.util
import errno
import functools
import itertools
import json
import math
import mmap
import multiprocessing
import multiprocessing.shared_memory
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
import time
import traceback
from dataclasses import dataclass, field
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
COMPARED_PREFIX = "compared: "
FT_THREADS = 4
FT_ONE = "varnel acquire(); release(), 1 thread"
FT_MANY = f"varnel acquire(); release(), {FT_THREADS} threads"
FT_C_ONE = "C semop pair, 1 thread"
FT_C_MANY = f"C semop pair, {FT_THREADS} threads"
PERL_SEM = "Perl semop pair"


def perl_msg(size: int) -> str:
    return f"Perl msgsnd+msgrcv {size} B"


IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_NOWAIT = 0o4000
IPC_RMID = 0
SETVAL = 16
SEM_UNDO = 0x1000
MSG_SIZES = (0, 64, 1024, 8192)
MAX_MESSAGE_SIZE = 8192
ROUND_TRIP_BYTES = 64
KEY_MAX = 2**31 - 1
WARMUP_S = 0.05  # round trips run warm first; see limit.c
TRIAL_DEADLINE = 60.0  # seconds; a trial that waits longer has lost its partner
LISTED = 1000  # objects of each kind in the listing rows
CLONE_NEWIPC = 0x08000000

libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
libc.semget.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int)
libc.shmget.argtypes = (ctypes.c_int, ctypes.c_size_t, ctypes.c_int)
libc.msgget.argtypes = (ctypes.c_int, ctypes.c_int)
libc.shmctl.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
libc.msgctl.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_void_p)


def _check(result: int, what: str) -> int:
    if result == -1:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")
    return result


# ---------------------------------------------------------------------------------------------
# Kernel objects and processes the run owns; all of them are released by Resources.close().


class Resources:
    def __init__(self) -> None:
        self.sems: list[int] = []
        self.shms: list[int] = []
        self.msgs: list[int] = []
        self.posix_shm: list[multiprocessing.shared_memory.SharedMemory] = []
        self.children: set[int] = set()
        self.tempdir = tempfile.mkdtemp(prefix="varnel-bench-")
        self.closed = False

    def _create(self, make: Callable[[int], int], what: str) -> tuple[int, int]:
        while True:
            key = random.randint(1, KEY_MAX)
            rc = make(key)
            if rc != -1:
                return key, rc
            if ctypes.get_errno() != errno.EEXIST:
                _check(rc, what)

    def semaphore(self, value: int, count: int = 1) -> tuple[int, int]:
        """A new set of count semaphores, each holding value."""
        key, sid = self._create(lambda k: libc.semget(k, count, IPC_CREAT | IPC_EXCL | 0o600),
                                "semget")
        self.sems.append(sid)
        for i in range(count):
            _check(libc.semctl(sid, i, SETVAL, ctypes.c_int(value)), "semctl(SETVAL)")
        return key, sid

    def segment(self, size: int) -> tuple[int, int]:
        key, sid = self._create(
            lambda k: libc.shmget(k, size, IPC_CREAT | IPC_EXCL | 0o600), "shmget"
        )
        self.shms.append(sid)
        return key, sid

    def queue(self) -> tuple[int, int]:
        key, qid = self._create(lambda k: libc.msgget(k, IPC_CREAT | IPC_EXCL | 0o600), "msgget")
        self.msgs.append(qid)
        return key, qid

    def posix_segment(self, size: int) -> multiprocessing.shared_memory.SharedMemory:
        seg = multiprocessing.shared_memory.SharedMemory(create=True, size=size)
        self.posix_shm.append(seg)
        return seg

    def reap(self, pid: int) -> int:
        _, status = os.waitpid(pid, 0)
        self.children.discard(pid)
        return os.waitstatus_to_exitcode(status)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for pid in list(self.children):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        for sid in self.sems:
            libc.semctl(sid, 0, IPC_RMID)
        for sid in self.shms:
            libc.shmctl(sid, IPC_RMID, None)
        for qid in self.msgs:
            libc.msgctl(qid, IPC_RMID, None)
        for seg in self.posix_shm:
            try:
                seg.close()
            except BufferError:
                pass
            try:
                seg.unlink()
            except OSError:
                pass
        shutil.rmtree(self.tempdir, ignore_errors=True)


def gil_note() -> str | None:
    """Why the threaded rows cannot show what they measure here, or None when they can."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "they need a free-threaded interpreter"
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        return ("the GIL is enabled (run with PYTHON_GIL=0, or a module imported here does not "
                "declare that it runs without it)")
    return None


def load_compared(path: str):
    """Another build of the extension (its .so file: varnel/_varnel*.so, or varnel*.so from before
    varnel was a package), imported beside the one on the path. It is loaded as a submodule of a
    package that does not exist, under the name its init function expects, so that
    sys.modules["varnel"] stays the module under test."""
    import importlib.machinery  # noqa: PLC0415
    import importlib.util  # noqa: PLC0415

    path = os.path.abspath(path)
    name = "compared." + os.path.basename(path).split(".")[0]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    assert found is not None
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def median_interval(values: list[float]) -> tuple[float, float]:
    """A distribution-free confidence interval of at least 95% for the median: the order
    statistics k and n + 1 - k, where k - 1 is the largest count that a Binomial(n, 1/2) stays at
    or below with probability <= 2.5%. Trials are not normally distributed on a shared machine (a
    slow outlier is common), which this does not assume."""
    xs = sorted(values)
    n = len(xs)
    k = 0
    while sum(math.comb(n, i) for i in range(k + 1)) / 2**n <= 0.025:
        k += 1
    # P(X <= k - 1) <= 2.5%: the interval from the k-th to the (n + 1 - k)-th value.
    if k == 0:
        return xs[0], xs[-1]
    return xs[k - 1], xs[n - k]


class Missing(Exception):
    """Stands in for a varnel object that could not be made; using it fails its rows."""

    def __getattr__(self, name: str):
        if name.startswith("__"):
            raise AttributeError(name)
        raise Missing(str(self))

    def __enter__(self):
        raise Missing(str(self))


class Timeout(Exception):
    pass


def parse_sysvipc() -> list[list[tuple[int, ...]]]:
    """What a program does without the listing functions: read /proc/sysvipc and turn each line
    into a tuple of ints (the third column, the mode, is octal)."""
    kinds = []
    for kind in ("sem", "shm", "msg"):
        with open(f"/proc/sysvipc/{kind}") as f:
            next(f)  # the header
            rows = []
            for line in f:
                key, ident, perms, *rest = line.split()
                rows.append((int(key), int(ident), int(perms, 8), *map(int, rest)))
            kinds.append(rows)
    return kinds


def make_listed_objects(res: "Resources | None") -> None:
    """LISTED semaphore sets, segments and queues; in the host's namespace they are made under
    res, which removes them."""
    if res is not None:
        for _ in range(LISTED):
            res.semaphore(0)
            res.segment(4096)
            res.queue()
        return
    flags = IPC_CREAT | IPC_EXCL | 0o600
    for key in range(1, LISTED + 1):  # a new namespace holds nothing else
        _check(libc.semget(key, 1, flags), "semget")
        _check(libc.shmget(key, 4096, flags), "shmget")
        _check(libc.msgget(key, flags), "msgget")


def _on_alarm(signum, frame):
    raise Timeout("a trial did not finish in time")


class deadline:
    """Bounds a trial that may wait on another process, so that a dead partner cannot hang us."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    def __enter__(self):
        signal.setitimer(signal.ITIMER_REAL, self.seconds)

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)


# ---------------------------------------------------------------------------------------------
# Rows


def timed(body: str, **names: object) -> Callable[[int], float]:
    """A loop of n iterations of body (Python statements), returning ns per
    iteration. The loop is compiled from source so that each row calls its functions directly,
    with no lambda frame in the measured path that the limit rows do not pay for."""
    stmts = textwrap.indent(textwrap.dedent(body).strip(), " " * 8)
    src = (
        "def run(n):\n"
        "    t0 = _clock()\n"
        "    for _ in _repeat(None, n):\n"
        f"{stmts}\n"
        "    return (_clock() - t0) / n\n"
    )
    ns: dict[str, object] = {"_clock": time.perf_counter_ns, "_repeat": itertools.repeat, **names}
    exec(compile(src, f"<row: {body}>", "exec"), ns)
    return ns["run"]  # type: ignore[return-value]


@dataclass
class Row:
    name: str
    group: str
    kind: str  # "C", "varnel", "alternative", "reference"
    run: Callable[[int], float]  # iterations -> ns per iteration
    limit: str | None = None  # the row this one is divided by, trial by trial
    unit_bytes: int = 0  # for copies: bytes per iteration, to print a rate
    iterations: int = 0
    trials: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)
    error: str | None = None
    twin_of: str | None = None  # with --compare: the row this one repeats with the other build

    def median(self) -> float:
        return statistics.median(self.trials)

    def spread(self) -> float:
        if len(self.trials) < 4:
            return (max(self.trials) - min(self.trials)) / self.median()
        q = statistics.quantiles(self.trials, n=4)
        return (q[2] - q[0]) / self.median()

    def ratio(self) -> float | None:
        return statistics.median(self.ratios) if self.ratios else None


class Bench:
    def __init__(self, args: argparse.Namespace, res: Resources) -> None:
        self.args = args
        self.res = res
        self.rows: list[Row] = []
        self.by_name: dict[str, Row] = {}
        self.copy_bytes = (8 if args.quick else 64) * 1024 * 1024
        self.cpus = self._choose_cpus(args.cpus)
        self.varnel = None
        self.varnel_error: str | None = None
        self.notes: list[str] = []
        # Before setup pins the process to one CPU: the CPUs the threaded rows may use.
        self.all_cpus = sorted(os.sched_getaffinity(0))
        self.compared = load_compared(args.compare) if args.compare else None
        self.ft_skipped: str | None = None

    # -- setup ----------------------------------------------------------------------------

    @staticmethod
    def _choose_cpus(choice: str | None) -> tuple[int, int, int]:
        """The benchmark's own CPU, the partner process's CPU and the busy thread's CPU."""
        if choice:
            cpus = [int(c) for c in choice.split(",")]
        else:
            cpus = sorted(os.sched_getaffinity(0))[-3:][::-1]
        while len(cpus) < 3:
            cpus.append(cpus[-1])
        return cpus[0], cpus[1], cpus[2]

    def add(self, row: Row) -> None:
        self.rows.append(row)
        self.by_name[row.name] = row

    def build_limit(self) -> str:
        exe = os.path.join(self.res.tempdir, "limit")
        cc = os.environ.get("CC", "cc")
        cmd = [cc, "-O2", "-pthread", "-o", exe, os.path.join(HERE, "limit.c")]
        subprocess.run(cmd, check=True)
        return exe

    def c_row(self, name: str, group: str, *case: object, unit_bytes: int = 0) -> None:
        exe = self.limit_exe

        def run(n: int) -> float:
            out = subprocess.run(
                [exe, str(case[0]), str(n), *map(str, case[1:])],
                check=True,
                capture_output=True,
                text=True,
                timeout=60,
            )
            return float(out.stdout)

        self.add(Row(name, group, "C", run, unit_bytes=unit_bytes))

    def find_perl(self) -> str | None:
        """The machine's perl, if it has IPC::SysV (core Perl has); None with a note if not."""
        perl = shutil.which("perl")
        if perl is not None:
            probe = subprocess.run([perl, "-MIPC::SysV", "-e1"], capture_output=True)
            if probe.returncode == 0:
                return perl
        self.notes.append("the Perl rows are skipped: no perl with IPC::SysV on the path")
        return None

    def perl_row(self, name: str, group: str, limit: str, *case: object) -> None:
        """A row of limit.pl, the same loops written with Perl's IPC::SysV builtins, divided by
        its C row and measured in the same schedule as the rest."""
        if self.perl is None:
            return
        cmd = [self.perl, os.path.join(HERE, "limit.pl")]

        def run(n: int) -> float:
            out = subprocess.run([*cmd, str(case[0]), str(n), *map(str, case[1:])], check=True,
                                 capture_output=True, text=True, timeout=60)
            return float(out.stdout)

        self.add(Row(name, group, "reference", run, limit))

    def fork(self, body: Callable[[], None]) -> int:
        """Runs body in a forked partner pinned to the partner CPU; it dies with us."""
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                signal.setitimer(signal.ITIMER_REAL, 0)
                libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
                if os.getppid() != parent:
                    os._exit(3)
                os.sched_setaffinity(0, {self.cpus[1]})
                body()
            except BaseException:
                traceback.print_exc()
                code = 1
            finally:
                os._exit(code)
        self.res.children.add(pid)
        return pid

    def round_trip(self, parent: str, child: str, **names: object) -> Callable[[int], float]:
        """A cross-process row: a partner repeats child until it is killed, while we time
        parent. Both sides run warm first, as the C rows do (see limit.c)."""
        parent_loop = timed(parent, **names)
        child_loop = timed(child, **names)

        def run(n: int) -> float:
            def forever():
                while True:
                    child_loop(1_000_000)

            pid = self.fork(forever)
            try:
                t0 = time.perf_counter()
                parent_loop(200)
                while time.perf_counter() - t0 < WARMUP_S:
                    parent_loop(50)
                return parent_loop(n)
            finally:
                os.kill(pid, signal.SIGKILL)
                self.res.reap(pid)

        return run

    def setup(self) -> None:
        res = self.res
        os.sched_setaffinity(0, {self.cpus[0]})
        self.limit_exe = self.build_limit()
        self.perl = self.find_perl()

        sem_key, sem_id = res.semaphore(1)
        set_key, set_id = res.semaphore(1, count=2)
        rt_a_key, rt_a = res.semaphore(0)
        rt_b_key, rt_b = res.semaphore(0)
        mq_key, mq_id = res.queue()
        rtq_key, rtq_id = res.queue()
        shm_key, shm_id = res.segment(self.copy_bytes)
        cpu_b = self.cpus[1]
        big = self.copy_bytes
        mib = big >> 20
        msg = b"m" * ROUND_TRIP_BYTES
        b64 = b"w" * 64
        src = b"s" * big
        dst = bytearray(big)
        self.keep = [dst]

        # Each type is set up on its own, so that the rows of the others still run when one is
        # missing or broken.
        try:
            import varnel  # noqa: PLC0415

            self.varnel = varnel
        except ImportError as exc:
            self.varnel_error = f"{type(exc).__name__}: {exc}"
            varnel = None

        def make_sem(m, ns: argparse.Namespace) -> None:
            ns.sem = m.Semaphore(sem_key)
            ns.nowait = m.Semaphore(sem_key)
            ns.nowait.block = False
            ns.undo = m.Semaphore(sem_key)
            ns.undo.undo = True
            ns.rt_a = m.Semaphore(rt_a_key)
            ns.rt_b = m.Semaphore(rt_b_key)

        def make_mq(m, ns: argparse.Namespace) -> None:
            ns.mq = m.MessageQueue(mq_key, max_message_size=MAX_MESSAGE_SIZE)
            ns.rtq = m.MessageQueue(rtq_key, max_message_size=MAX_MESSAGE_SIZE)

        def make_shm(m, ns: argparse.Namespace) -> None:
            ns.shm = m.SharedMemory(shm_key)
            if not ns.shm.attached:
                ns.shm.attach()

        def make_set(m, ns: argparse.Namespace) -> None:
            ns.sems = m.SemaphoreSet(set_key)

        def make_lists(m, ns: argparse.Namespace) -> None:
            ns.lists = (m.list_semaphores, m.list_shared_memory, m.list_message_queues)

        def objects(m, error: str | None) -> argparse.Namespace:
            ns = argparse.Namespace(module=m)
            for names, make in ((("sem", "nowait", "undo", "rt_a", "rt_b"), make_sem),
                                (("mq", "rtq"), make_mq), (("shm",), make_shm),
                                (("lists",), make_lists), (("sems",), make_set)):
                try:
                    if m is None:
                        raise Missing(error)
                    make(m, ns)
                except Exception as exc:  # the rows that need it report it
                    why = str(exc) if isinstance(exc, Missing) else f"{type(exc).__name__}: {exc}"
                    for n in names:
                        setattr(ns, n, Missing(why))
            return ns

        # The rows read the objects from v when they are made. With --compare, each varnel row is
        # made a second time with v holding the compared module's objects: the twin runs the same
        # loop on the same kernel objects, measured right after the row in every trial.
        v = objects(varnel, self.varnel_error)
        ours = dict(vars(v))
        theirs = dict(vars(objects(self.compared, None))) if self.compared is not None else None

        def vrow(name: str, group: str, limit: str | None,
                 make: Callable[[], Callable[[int], float]], unit_bytes: int = 0,
                 needs: str = "") -> None:
            builds: list[tuple[str, str | None, str | None, dict]] = [(name, None, limit, ours)]
            if theirs is not None:
                # A row divided by another varnel row is divided by that row's twin.
                twin_limit = limit
                if limit is not None and COMPARED_PREFIX + limit in self.by_name:
                    twin_limit = COMPARED_PREFIX + limit
                builds.append((COMPARED_PREFIX + name, name, twin_limit, theirs))
            for row_name, twin_of, row_limit, objs in builds:
                vars(v).clear()
                vars(v).update(objs)
                try:
                    if isinstance(getattr(v, needs, None), Missing):
                        raise getattr(v, needs)
                    row = Row(row_name, group, "varnel", make(), row_limit, unit_bytes)
                except Missing as exc:
                    row = Row(row_name, group, "varnel", lambda n: 0.0, row_limit, unit_bytes,
                              error=str(exc))
                row.twin_of = twin_of
                self.add(row)
            vars(v).clear()
            vars(v).update(ours)

        def alt(name: str, group: str, limit: str | None, run: Callable[[int], float],
                unit_bytes: int = 0, kind: str = "alternative") -> None:
            self.add(Row(name, group, kind, run, limit, unit_bytes))

        # -- semaphore pairs ------------------------------------------------------------
        g = "semaphore pair"
        self.c_row("C semop pair", g, "sem", sem_id, 0)
        self.c_row("C semop pair IPC_NOWAIT", g, "sem", sem_id, IPC_NOWAIT)
        self.c_row("C semop pair SEM_UNDO", g, "sem", sem_id, SEM_UNDO)
        self.perl_row(PERL_SEM, g, "C semop pair", "sem", sem_id, 0)
        vrow("varnel acquire(); release()", g, "C semop pair",
             lambda: timed("a(); r()", a=v.sem.acquire, r=v.sem.release))
        vrow("varnel with sem:", g, "C semop pair", lambda: timed("with s: pass", s=v.sem),
             needs="sem")
        vrow("varnel pair, block=False", g, "C semop pair IPC_NOWAIT",
             lambda: timed("a(); r()", a=v.nowait.acquire, r=v.nowait.release))
        vrow("varnel pair, undo=True", g, "C semop pair SEM_UNDO",
             lambda: timed("a(); r()", a=v.undo.acquire, r=v.undo.release))
        # Two semaphores of one set at once, written as a caller writes it.
        self.c_row("C semop pair, 2 semaphores of a set", g, "sem-set", set_id)
        vrow("varnel set operate() pair", g, "C semop pair, 2 semaphores of a set",
             lambda: timed("o([(0, -1), (1, -1)]); o([(0, 1), (1, 1)])", o=v.sems.operate),
             needs="sems")
        # The same with the operations built once, as constants of the program: what the lists
        # that the interpreter builds for every call cost.
        vrow("varnel set operate() pair, operations built once", g,
             "C semop pair, 2 semaphores of a set",
             lambda: timed("o(take); o(give)", o=v.sems.operate, take=[(0, -1), (1, -1)],
                           give=[(0, 1), (1, 1)]),
             needs="sems")

        class sembuf(ctypes.Structure):
            _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short),
                        ("sem_flg", ctypes.c_short)]

        # What people write without a module: argtypes declared, the structs built once,
        # and (in its favour) no check of the result.
        semop = ctypes.CDLL(None, use_errno=True).semop
        semop.argtypes = (ctypes.c_int, ctypes.POINTER(sembuf), ctypes.c_size_t)
        semop.restype = ctypes.c_int
        down, up = ctypes.byref(sembuf(0, -1, 0)), ctypes.byref(sembuf(0, 1, 0))
        alt("ctypes semop pair", g, "C semop pair",
            timed("semop(i, down, 1); semop(i, up, 1)", semop=semop, i=sem_id, down=down, up=up))
        mp_sem = multiprocessing.get_context("fork").Semaphore(1)
        alt("multiprocessing.Semaphore pair", g, "C semop pair",
            timed("a(); r()", a=mp_sem.acquire, r=mp_sem.release))

        # -- message pairs --------------------------------------------------------------
        g = "message pair"
        for size in MSG_SIZES:
            limit = f"C msgsnd+msgrcv {size} B"
            self.c_row(limit, g, "msg", mq_id, size, MAX_MESSAGE_SIZE)
            self.perl_row(perl_msg(size), g, limit, "msg", mq_id, size, MAX_MESSAGE_SIZE)
            vrow(f"varnel send(); receive() {size} B", g, limit,
                 lambda size=size: timed("s(p); r()", s=v.mq.send, r=v.mq.receive,
                                         p=b"p" * size))

        # -- small segment access -------------------------------------------------------
        g = "64-byte access"
        self.c_row("C IPC_STAT + 64 B copy out", g, "shm-read64", shm_id)
        self.c_row("C IPC_STAT + 64 B copy in", g, "shm-write64", shm_id)
        vrow("varnel read(64, 64)", g, "C IPC_STAT + 64 B copy out",
             lambda: timed("rd(64, 64)", rd=v.shm.read))
        vrow("varnel write(b, 64)", g, "C IPC_STAT + 64 B copy in",
             lambda: timed("wr(b, 64)", wr=v.shm.write, b=b64))

        # -- big copies -----------------------------------------------------------------
        g = f"{mib} MiB copy"
        c_in, c_out = "C copy into segment", "C copy out of segment"
        self.c_row(c_in, g, "copy-in", shm_id, big, unit_bytes=big)
        self.c_row(c_out, g, "copy-out", shm_id, big, unit_bytes=big)
        self.c_row("C copy out into new memory", g, "copy-out-new", shm_id, big, unit_bytes=big)

        def views():
            view = memoryview(v.shm)
            self.keep.append(view)
            return view

        vrow("varnel write(b)", g, c_in, lambda: timed("wr(src)", wr=v.shm.write, src=src), big)
        vrow("varnel read()", g, c_out, lambda: timed("rd()", rd=v.shm.read), big)
        vrow("varnel memoryview in", g, c_in,
             lambda: timed("view[:] = src", view=views(), src=src), big, "shm")
        vrow("varnel memoryview out", g, c_out,
             lambda: timed("dst[:] = view", view=views(), dst=memoryview(dst)), big, "shm")

        anon = mmap.mmap(-1, big)
        anon[:] = src
        self.keep.append(anon)
        alt("mmap slice assignment", g, c_in, timed("m[:] = src", m=anon, src=src), big)
        alt("mmap slice read", g, c_out, timed("m[:]", m=anon), big)
        pshm = res.posix_segment(big)
        pshm.buf[:] = src
        alt("shared_memory buf in", g, c_in, timed("buf[:] = src", buf=pshm.buf, src=src), big)
        alt("shared_memory buf out", g, c_out,
            timed("dst[:] = buf", buf=pshm.buf, dst=memoryview(dst)), big)
        alt("shared_memory bytes(buf)", g, c_out, timed("bytes(buf)", buf=pshm.buf), big)

        # -- cross-process round trips --------------------------------------------------
        g = "round trip"
        qlimit = f"C queue round trip {ROUND_TRIP_BYTES} B"
        self.c_row("C semaphore round trip", g, "sem-rt", rt_a, rt_b, cpu_b)
        self.c_row(qlimit, g, "msg-rt", rtq_id, ROUND_TRIP_BYTES, MAX_MESSAGE_SIZE, cpu_b)
        vrow("varnel semaphore round trip", g, "C semaphore round trip",
             lambda: self.round_trip("a.release(); b.acquire()", "a.acquire(); b.release()",
                                     a=v.rt_a, b=v.rt_b), needs="sem")
        vrow(f"varnel queue round trip {ROUND_TRIP_BYTES} B", g, qlimit,
             lambda: self.round_trip("q.send(m, type=1); q.receive(type=2)",
                                     "q.receive(type=1); q.send(m, type=2)", q=v.rtq, m=msg),
             needs="mq")
        alt(f"os.pipe round trip {ROUND_TRIP_BYTES} B", g, qlimit, self._pipe_rt(msg))
        alt(f"multiprocessing.Pipe round trip {ROUND_TRIP_BYTES} B", g, qlimit,
            self._mp_pipe_rt(msg))
        alt(f"multiprocessing.Queue round trip {ROUND_TRIP_BYTES} B", g, qlimit,
            self._mp_queue_rt(msg))

        # -- a busy thread --------------------------------------------------------------
        # The interpreter rows show what sharing the interpreter lock with a busy thread costs
        # any code, however little it does.
        g = "busy thread"
        ref = "interpreter: len(b); len(b)"
        alt(ref, g, None, timed("f(b); f(b)", f=len, b=b64), kind="reference")
        alt(ref + ", busy thread", g, ref, self._busy(timed("f(b); f(b)", f=len, b=b64)),
            kind="reference")
        vrow("varnel acquire(); release(), busy thread", g, "varnel acquire(); release()",
             lambda: self._busy(timed("a(); r()", a=v.sem.acquire, r=v.sem.release)))
        vrow("varnel send(); receive() 64 B, busy thread", g, "varnel send(); receive() 64 B",
             lambda: self._busy(timed("s(p); r()", s=v.mq.send, r=v.mq.receive, p=b"p" * 64)))

        # -- listing --------------------------------------------------------------------
        # The three lists over LISTED objects of each kind, against reading and parsing
        # /proc/sysvipc with Python.
        g = "listing"
        parse_row = f"Python parse /proc/sysvipc, {LISTED} of each"
        alt(parse_row, g, None, self._listing(timed("parse()", parse=parse_sysvipc)),
            kind="reference")
        vrow(f"varnel list_*(), {LISTED} of each", g, parse_row,
             lambda: self._listing(timed("s(); m(); q()", s=v.lists[0], m=v.lists[1],
                                         q=v.lists[2])), needs="lists")

        # -- threads without the interpreter lock ---------------------------------------
        # Each thread has its own semaphore set and its own object, so that nothing is shared in
        # the kernel (one lock per set) or in the module: 4 threads against 1 shows what the call
        # path serialises. Checked after the imports, which may have enabled the GIL.
        # Each thread makes its object and bound methods itself: objects that another thread
        # made have their reference counts changed atomically, and objects made one after
        # another share cache lines, which costs the threads a fifth of their speed in the
        # interpreter alone, whatever the module does.
        g = "free-threaded"
        self.ft_skipped = gil_note()
        if self.ft_skipped:
            self.notes.append(f"the free-threaded rows are skipped: {self.ft_skipped}")
        else:
            ft_sems = [res.semaphore(1) for _ in range(FT_THREADS)]
            ft_keys = [k for k, _ in ft_sems]
            ft_cpus = self.thread_cpus(FT_THREADS)
            for count, name in ((1, FT_C_ONE), (FT_THREADS, FT_C_MANY)):
                placed = [x for (_, sid), cpu in zip(ft_sems[:count], ft_cpus) for x in (sid, cpu)]
                self.c_row(name, g, "sem-threads", count, *placed)

            def per_thread(count: int) -> Callable[[], Callable[[int], float]]:
                def make() -> Callable[[int], float]:
                    module = v.module

                    def loop(key: int) -> Callable[[int], float]:
                        s = module.Semaphore(key)
                        return timed("a(); r()", a=s.acquire, r=s.release)

                    return self._threads([functools.partial(loop, k) for k in ft_keys[:count]])

                return make

            vrow(FT_ONE, g, FT_C_ONE, per_thread(1), needs="sem")
            vrow(FT_MANY, g, FT_ONE, per_thread(FT_THREADS), needs="sem")

    # -- loop bodies ----------------------------------------------------------------------

    def thread_cpus(self, count: int) -> list[int]:
        """A CPU for each of count threads: the benchmark's own first, then the highest others;
        repeated when there are fewer CPUs than threads."""
        cpus = [self.cpus[0]] + [c for c in reversed(self.all_cpus) if c != self.cpus[0]]
        note = f"{count} threads share {len(cpus)} CPUs"
        if len(cpus) < count and note not in self.notes:
            self.notes.append(note)
        return [cpus[i % len(cpus)] for i in range(count)]

    def _threads(self, makers: list[Callable[[], Callable[[int], float]]]
                 ) -> Callable[[int], float]:
        """Runs one loop per thread at once, each thread on its own CPU (the benchmark's first),
        each loop made by its thread before the start; returns the wall time from the first start
        to the last end per iteration of all threads together."""
        cpus = self.thread_cpus(len(makers))

        def run(n: int) -> float:
            barrier = threading.Barrier(len(makers))
            spans = [(0, 0)] * len(makers)
            failures: list[BaseException] = []

            def work(i: int) -> None:
                try:
                    os.sched_setaffinity(0, {cpus[i]})  # this thread only
                    loop = makers[i]()
                    barrier.wait()
                    t0 = time.perf_counter_ns()
                    loop(n)
                    spans[i] = (t0, time.perf_counter_ns())
                except BaseException as exc:
                    failures.append(exc)
                    barrier.abort()

            threads = [threading.Thread(target=work, args=(i,), daemon=True)
                       for i in range(len(makers))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failures:
                raise next((f for f in failures if not isinstance(f, threading.BrokenBarrierError)),
                           failures[0])
            start = min(t0 for t0, _ in spans)
            end = max(t1 for _, t1 in spans)
            return (end - start) / (n * len(makers))

        return run


    def _listing(self, loop: Callable[[int], float]) -> Callable[[int], float]:
        """Runs a listing loop where exactly LISTED objects of each kind exist: in a child of its
        own inside a new IPC namespace, which takes the objects with it when the child ends.
        Where the harness may not make one (not root), over objects made once in the host's
        namespace, beside whatever else is there."""
        if not hasattr(self, "private_ipc"):
            self.private_ipc = self._may_unshare_ipc()
            if not self.private_ipc:
                make_listed_objects(self.res)
        if not self.private_ipc:
            return loop

        def run(n: int) -> float:
            read_fd, write_fd = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.close(read_fd)
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
                    _check(libc.unshare(CLONE_NEWIPC), "unshare")
                    make_listed_objects(None)
                    os.write(write_fd, repr(loop(n)).encode())
                    code = 0
                except BaseException:
                    traceback.print_exc()
                finally:
                    os._exit(code)
            self.res.children.add(pid)
            os.close(write_fd)
            try:
                chunks = []
                while chunk := os.read(read_fd, 4096):
                    chunks.append(chunk)
            finally:
                os.close(read_fd)
            if self.res.reap(pid) != 0 or not chunks:
                raise RuntimeError("the listing child failed")
            return float(b"".join(chunks))

        return run

    @staticmethod
    def _may_unshare_ipc() -> bool:
        pid = os.fork()
        if pid == 0:
            os._exit(0 if libc.unshare(CLONE_NEWIPC) == 0 else 1)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0

    def _busy(self, inner: Callable[[int], float]) -> Callable[[int], float]:
        busy_cpu = self.cpus[2]

        def run(n: int) -> float:
            stop: list[int] = []
            started = threading.Event()

            def spin():
                try:
                    os.sched_setaffinity(0, {busy_cpu})  # this thread only
                except OSError:
                    pass
                started.set()
                x = 0
                while not stop:
                    x = (x * 7 + 1) % 1000003

            t = threading.Thread(target=spin, daemon=True)
            t.start()
            started.wait()
            time.sleep(0.01)  # let it settle into competing for the interpreter
            try:
                return inner(n)
            finally:
                stop.append(1)
                t.join()

        return run

    def _pipe_rt(self, msg: bytes) -> Callable[[int], float]:
        def run(n: int) -> float:
            r1, w1 = os.pipe()
            r2, w2 = os.pipe()
            try:
                return self.round_trip("write(w1, m); read(r2, k)", "read(r1, k); write(w2, m)",
                                       read=os.read, write=os.write, m=msg, k=len(msg),
                                       r1=r1, w1=w1, r2=r2, w2=w2)(n)
            finally:
                for fd in (r1, w1, r2, w2):
                    os.close(fd)

        return run

    def _mp_pipe_rt(self, msg: bytes) -> Callable[[int], float]:
        # send_bytes/recv_bytes, the faster form that skips pickling.
        ctx = multiprocessing.get_context("fork")

        def run(n: int) -> float:
            a, b = ctx.Pipe()
            try:
                return self.round_trip("a.send_bytes(m); a.recv_bytes()",
                                       "b.recv_bytes(); b.send_bytes(m)", a=a, b=b, m=msg)(n)
            finally:
                a.close()
                b.close()

        return run

    def _mp_queue_rt(self, msg: bytes) -> Callable[[int], float]:
        ctx = multiprocessing.get_context("fork")

        def run(n: int) -> float:
            # Fresh queues per trial (the killed partner may hold their locks), closed and joined
            # before the next fork, so that no feeder thread is alive when a partner is forked.
            q1, q2 = ctx.Queue(), ctx.Queue()
            try:
                return self.round_trip("q1.put(m); q2.get()", "q1.get(); q2.put(m)",
                                       q1=q1, q2=q2, m=msg)(n)
            finally:
                for q in (q1, q2):
                    q.close()
                    q.join_thread()

        return run

    # -- measuring ------------------------------------------------------------------------

    def calibrate(self, row: Row, target_s: float) -> None:
        n = 1 if row.unit_bytes else (20 if row.group == "round trip" else 200)
        while True:
            with deadline(TRIAL_DEADLINE):
                ns = row.run(n)
            total = ns * n
            if total >= target_s * 1e9 * 0.2 or n >= 10_000_000:
                break
            n *= 10
        if row.group == "busy thread":
            # Many switch intervals (5 ms each) per trial, so that where a trial starts within
            # the threads' turns does not decide its figure.
            target_s *= 3
        row.iterations = max(1, min(10_000_000, int(target_s * 1e9 / max(ns, 1.0))))

    def measure(self) -> None:
        a = self.args
        trials = a.trials or (3 if a.quick else 21)
        target = a.target or (0.01 if a.quick else 0.08)
        live = [r for r in self.rows if r.error is None]
        for row in live:
            try:
                self.calibrate(row, target)
            except (Timeout, KeyboardInterrupt):
                raise
            except Exception as exc:
                row.error = f"{type(exc).__name__}: {exc}"
        live = self.measuring_order([r for r in self.rows if r.error is None])
        for t in range(trials):
            order = live[:]
            if t % 2:
                order.reverse()  # alternate the order so that no row always follows another
            for row in order:
                if row.error:
                    continue
                try:
                    with deadline(TRIAL_DEADLINE):
                        row.trials.append(row.run(row.iterations))
                except (Timeout, KeyboardInterrupt):
                    raise
                except Exception as exc:
                    row.error = f"{type(exc).__name__}: {exc}"
            if not a.quiet:
                print(f"trial {t + 1}/{trials} done", file=sys.stderr)
        for row in live:
            if row.error or row.limit is None:
                continue
            ref = self.by_name[row.limit]
            if ref.error or len(ref.trials) != len(row.trials):
                continue
            row.ratios = [x / y for x, y in zip(row.trials, ref.trials)]

    @staticmethod
    def measuring_order(rows: list[Row]) -> list[Row]:
        """Each row right after the row it is divided by (depth first), so that the two are
        measured back to back in every trial, whichever way the trial runs."""
        names = {r.name for r in rows}
        children: dict[str | None, list[Row]] = {}
        for r in rows:
            parent = r.twin_of if r.twin_of in names else r.limit if r.limit in names else None
            children.setdefault(parent, []).append(r)
        order: list[Row] = []

        def visit(r: Row) -> None:
            order.append(r)
            for c in children.get(r.name, []):
                visit(c)

        for r in children.get(None, []):
            visit(r)
        return order

    def ratio_between(self, a: str, b: str) -> float | None:
        """Median over the trials of time(a) / time(b)."""
        ra, rb = self.by_name[a], self.by_name[b]
        if ra.error or rb.error or not ra.trials or len(ra.trials) != len(rb.trials):
            return None
        return statistics.median(x / y for x, y in zip(ra.trials, rb.trials))

    # -- reporting ------------------------------------------------------------------------

    def table(self) -> str:
        lines = []
        w = max(len(r.name) for r in self.rows) + 2
        head = f"{'row':<{w}}{'median':>12}{'spread':>9}{'x limit':>9}  vs"
        lines.append(head)
        lines.append("-" * (len(head) + 30))
        group = None
        for r in self.rows:
            if r.group != group:
                group = r.group
                lines.append(f"[{group}]")
            if r.error:
                lines.append(f"{r.name:<{w}}{'n/a':>12}   {r.error}")
                continue
            med = r.median()
            if r.unit_bytes:
                cell = f"{med / 1e6:8.2f} ms"
            else:
                cell = f"{med:8.0f} ns" if med >= 100 else f"{med:8.1f} ns"
            ratio = r.ratio()
            rcell = f"{ratio:8.2f}x" if ratio is not None else " " * 9
            note = ""
            if r.unit_bytes:
                note = f"{r.unit_bytes / med:5.2f} GB/s"
            lines.append(f"{r.name:<{w}}{cell:>12}{r.spread() * 100:8.1f}%{rcell}  {note}"
                         f"{'  (vs ' + r.limit + ')' if r.limit and not note else ''}")
        return "\n".join(lines)

    def markdown(self) -> str:
        out = ["| row | median | spread | x its limit | limit row |", "|---|---:|---:|---:|---|"]
        for r in self.rows:
            if r.error:
                out.append(f"| {r.name} | n/a | | | {r.error} |")
                continue
            med = r.median()
            cell = f"{med / 1e6:.2f} ms ({r.unit_bytes / med:.2f} GB/s)" if r.unit_bytes \
                else f"{med:,.0f} ns"
            ratio = r.ratio()
            out.append(f"| {r.name} | {cell} | {r.spread() * 100:.1f}% | "
                       f"{'' if ratio is None else f'{ratio:.2f}x'} | {r.limit or ''} |")
        out += ["", "| varnel | against | times faster |", "|---|---|---:|"]
        out += [f"| {a} | {b} | {r:.2f}x |" for a, b, r in self.peers() if r is not None]
        if self.compared is not None:
            out += ["", f"Against {self.compared.__file__}:", "", self.comparison_table(True)]
        if self.notes:
            out += [""] + [f"Note: {note}" for note in self.notes]
        if not self.args.quick:
            out += ["", "| goal | figure | met |", "|---|---|---|"]
            out += [f"| {n} | {f} | {dict([(True, 'yes'), (False, '**no**'), (None, 'n/a')])[m]} |"
                    for n, f, m in self.goals()]
        return "\n".join(out) + "\n"

    def comparisons(self) -> list[tuple[Row, Row, float, float, float, str]]:
        """With --compare: each varnel row against its twin, as the median of the per-trial
        ratios time(this build) / time(compared build), its interval (median_interval), and
        "slower" or "faster" only when the whole interval lies on that side of 1, "same"
        (within the noise) otherwise."""
        out = []
        for twin in self.rows:
            row = self.by_name.get(twin.twin_of or "")
            if row is None or row.error or twin.error or not row.trials:
                continue
            if len(row.trials) != len(twin.trials):
                continue
            ratios = [a / b for a, b in zip(row.trials, twin.trials)]
            lo, hi = median_interval(ratios)
            verdict = "slower" if lo > 1 else "faster" if hi < 1 else "same"
            out.append((row, twin, statistics.median(ratios), lo, hi, verdict))
        return out

    def comparison_table(self, markdown: bool) -> str:
        rows = self.comparisons()
        if markdown:
            out = ["| row | this build | compared build | this / compared | 95% interval | |",
                   "|---|---:|---:|---:|---|---|"]
            for row, twin, r, lo, hi, verdict in rows:
                out.append(f"| {row.name} | {self._cell(row)} | {self._cell(twin)} | {r:.3f} | "
                           f"{lo:.3f} - {hi:.3f} | {verdict} |")
            return "\n".join(out)
        w = max((len(r[0].name) for r in rows), default=10) + 2
        out = [f"{'row':<{w}}{'this':>12}{'compared':>12}{'ratio':>8}  95% interval"]
        for row, twin, r, lo, hi, verdict in rows:
            out.append(f"{row.name:<{w}}{self._cell(row):>12}{self._cell(twin):>12}{r:8.3f}  "
                       f"{lo:.3f} - {hi:.3f}  {verdict}")
        return "\n".join(out)

    @staticmethod
    def _cell(r: Row) -> str:
        med = r.median()
        if r.unit_bytes:
            return f"{med / 1e6:.2f} ms"
        return f"{med:,.0f} ns" if med >= 100 else f"{med:.1f} ns"

    def peers(self) -> list[tuple[str, str, float | None]]:
        """Row a against row b, as 'a is N times faster than b' (time(b) / time(a))."""
        pairs = [
            ("varnel acquire(); release()", "ctypes semop pair"),
            ("varnel acquire(); release()", "multiprocessing.Semaphore pair"),
            ("varnel queue round trip 64 B", "os.pipe round trip 64 B"),
            ("varnel queue round trip 64 B", "multiprocessing.Pipe round trip 64 B"),
            ("varnel queue round trip 64 B", "multiprocessing.Queue round trip 64 B"),
            ("varnel semaphore round trip", "os.pipe round trip 64 B"),
            ("varnel write(b)", "mmap slice assignment"),
            ("varnel memoryview in", "shared_memory buf in"),
            ("varnel memoryview out", "shared_memory buf out"),
            ("varnel read()", "mmap slice read"),
            ("varnel read()", "shared_memory bytes(buf)"),
            ("varnel read()", "C copy out into new memory"),
        ]
        out = []
        for a, b in pairs:
            r = self.ratio_between(b, a)
            out.append((a, b, r))
        return out

    def goals(self) -> list[tuple[str, str, bool | None]]:
        g: list[tuple[str, str, bool | None]] = []

        def at_most(label: str, row: str, bound: float) -> None:
            r = self.by_name[row].ratio()
            if r is None:
                g.append((label, "not measured", None))
            else:
                g.append((label, f"{r:.2f}x (<= {bound}x)", r <= bound))

        at_most("semaphore pair", "varnel acquire(); release()", 1.35)
        at_most("semaphore pair, block=False", "varnel pair, block=False", 1.35)
        at_most("semaphore pair, undo=True", "varnel pair, undo=True", 1.35)
        at_most("set operate() pair, 2 semaphores", "varnel set operate() pair", 1.15)
        at_most("with sem:", "varnel with sem:", 1.45)
        for size in MSG_SIZES:
            at_most(f"message pair {size} B", f"varnel send(); receive() {size} B", 1.4)
        at_most("read(64, 64)", "varnel read(64, 64)", 1.25)
        at_most("write(b, 64)", "varnel write(b, 64)", 1.25)
        for row in ("varnel write(b)", "varnel read()", "varnel memoryview in",
                    "varnel memoryview out"):
            r = self.by_name[row].ratio()
            label = f"{self.copy_bytes >> 20} MiB {row[len('varnel '):]}"
            if r is None:
                g.append((label, "not measured", None))
            else:
                g.append((label, f"{1 / r:.3f} of the C copy (>= 0.95)", 1 / r >= 0.95))
        # read() returns a new bytes object, so its least work also faults in fresh pages; this
        # line compares it with a C loop that does that too.
        r = self.ratio_between("varnel read()", "C copy out into new memory")
        label = f"{self.copy_bytes >> 20} MiB read() vs C copy into new memory"
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{1 / r:.3f} of that C copy (>= 0.95)", 1 / r >= 0.95))
        at_most("semaphore round trip", "varnel semaphore round trip", 1.10)
        at_most("queue round trip", "varnel queue round trip 64 B", 1.10)

        def faster(label: str, a: str, b: str, factor: float) -> None:
            r = self.ratio_between(b, a)
            if r is None:
                g.append((label, "not measured", None))
            else:
                g.append((label, f"{r:.2f}x faster (>= {factor}x)", r >= factor))

        faster("queue round trip vs multiprocessing.Pipe", "varnel queue round trip 64 B",
               "multiprocessing.Pipe round trip 64 B", 1.0)
        faster("queue round trip vs multiprocessing.Queue", "varnel queue round trip 64 B",
               "multiprocessing.Queue round trip 64 B", 3.0)
        faster("semaphore pair vs ctypes semop", "varnel acquire(); release()",
               "ctypes semop pair", 2.5)
        # How far any binding can get ahead of ctypes here: the C loop itself against it.
        bound = self.ratio_between("ctypes semop pair", "C semop pair")
        if bound is not None and g[-1][2] is not None:
            g[-1] = (g[-1][0], g[-1][1] + f"; the C loop itself: {bound:.2f}x", g[-1][2])
        # Against the thinnest binding in another language: the same loops in Perl, trial by trial.
        def against_perl(label: str, row: str, perl_row: str, bound: float) -> None:
            r = self.ratio_between(row, perl_row) if perl_row in self.by_name else None
            if r is None:
                g.append((label, "not measured", None))
            else:
                g.append((label, f"{r:.3f}x Perl (<= {bound}x)", r <= bound))

        against_perl("semaphore pair vs Perl", "varnel acquire(); release()", PERL_SEM, 1.02)
        for size in MSG_SIZES:
            against_perl(f"message pair {size} B vs Perl", f"varnel send(); receive() {size} B",
                         perl_msg(size), 1.05)
        at_most("semaphore pair, busy thread", "varnel acquire(); release(), busy thread", 2.0)
        at_most("message pair 64 B, busy thread", "varnel send(); receive() 64 B, busy thread",
                2.0)
        at_most(f"listing {LISTED} of each kind vs parsing /proc/sysvipc",
                f"varnel list_*(), {LISTED} of each", 1.0)

        label = f"{FT_THREADS} threads, own semaphores, against 1 thread"
        r = self.ratio_between(FT_ONE, FT_MANY) if FT_MANY in self.by_name else None
        if r is None:
            g.append((label, self.ft_skipped or "not measured", None))
        else:
            figure = f"{r:.2f}x the throughput (>= 3.5x)"
            bound = self.ratio_between(FT_C_ONE, FT_C_MANY)
            if bound is not None:
                figure += f"; the C loop itself: {bound:.2f}x"
            g.append((label, figure, r >= 3.5))

        if self.compared is not None:
            cmp = self.comparisons()
            slower = [row.name for row, _, _, _, _, verdict in cmp if verdict == "slower"]
            figure = f"{len(cmp)} rows compared, {len(slower)} slower"
            if slower:
                figure += ": " + ", ".join(slower)
            g.append(("no varnel row slower than the compared build", figure,
                      not slower if cmp else None))
        return g

    def report(self) -> dict:
        return {
            "mode": "quick" if self.args.quick else "full",
            "python": sys.version,
            "platform": platform.platform(),
            "machine": platform.machine(),
            "cpus": {"benchmark": self.cpus[0], "partner": self.cpus[1], "busy": self.cpus[2]},
            "varnel": getattr(self.varnel, "__version__", None),
            "varnel_error": self.varnel_error,
            "copy_bytes": self.copy_bytes,
            "kernel_objects": {"sem": self.res.sems, "shm": self.res.shms, "msg": self.res.msgs},
            "rows": [
                {
                    "name": r.name,
                    "group": r.group,
                    "kind": r.kind,
                    "limit": r.limit,
                    "iterations": r.iterations,
                    "trials_ns": r.trials,
                    "median_ns": r.median() if r.trials else None,
                    "spread": r.spread() if r.trials else None,
                    "ratios_to_limit": r.ratios,
                    "ratio_to_limit": r.ratio(),
                    "error": r.error,
                }
                for r in self.rows
            ],
            "peers": [{"row": a, "against": b, "times_faster": r} for a, b, r in self.peers()],
            "compared": None if self.compared is None else {
                "module": getattr(self.compared, "__file__", None),
                "rows": [{"row": row.name, "ratio": r, "interval": [lo, hi], "verdict": verdict}
                         for row, _, r, lo, hi, verdict in self.comparisons()],
            },
            "notes": self.notes,
            "goals": [{"goal": n, "figure": f, "met": m} for n, f, m in self.goals()],
        }

    def chart(self, path: str) -> bool:
        try:
            import matplotlib  # noqa: PLC0415

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt  # noqa: PLC0415
        except ImportError:
            return False
        rows = [r for r in self.rows if r.ratio() is not None]
        colours = {"varnel": "tab:blue", "alternative": "tab:orange", "reference": "tab:gray"}
        fig, ax = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.5))
        ys = range(len(rows))
        ax.barh(list(ys), [r.ratio() for r in rows], color=[colours[r.kind] for r in rows])
        ax.set_yticks(list(ys), [f"{r.name}  (/ {r.limit})" for r in rows], fontsize=7)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xlabel("time relative to its limit row (median of per-trial ratios; 1 = the limit)")
        ax.set_title(f"varnel benchmarks ({'quick' if self.args.quick else 'full'} run)")
        fig.subplots_adjust(left=0.45, right=0.97)
        fig.savefig(path, dpi=110)
        plt.close(fig)
        return True


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="a short run that proves the harness works")
    p.add_argument("--trials", type=int, help="trials per row (default 21, quick 3)")
    p.add_argument("--target", type=float, help="seconds per row and trial (default 0.08)")
    p.add_argument("--cpus", help="CPU for the benchmark, its partner process and the busy thread")
    p.add_argument("--json", help="write the raw figures to this file")
    p.add_argument("--markdown", help="write the table as Markdown to this file")
    p.add_argument("--chart", default="varnel-bench.png", help="PNG chart (needs matplotlib)")
    p.add_argument("--no-chart", action="store_true")
    p.add_argument("--only", help="only the rows whose names contain one of these words "
                                  "(comma-separated), with their limit rows")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--compare", metavar="SO",
                   help="another build of the module (a _varnel*.so file): every varnel row is "
                        "measured a second time with it, right after the row in each trial, and "
                        "the report compares the two trial by trial")
    args = p.parse_args()

    signal.signal(signal.SIGALRM, _on_alarm)
    # Also when started from a shell that ignores SIGINT in background jobs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(128 + s))
    signal.signal(signal.SIGHUP, lambda s, f: sys.exit(128 + s))
    res = Resources()
    try:
        bench = Bench(args, res)
        bench.setup()
        if args.only:
            keys = args.only.split(",")
            keep = {r.name for r in bench.rows if any(k in r.name for k in keys)}
            keep |= {r.limit for r in bench.rows if r.name in keep and r.limit}
            bench.rows = [r for r in bench.rows if r.name in keep]
        bench.measure()
        print()
        print(f"varnel {getattr(bench.varnel, '__version__', '(not importable)')}, "
              f"Python {platform.python_version()}, {platform.machine()}, "
              f"CPUs {bench.cpus[0]}/{bench.cpus[1]}/{bench.cpus[2]} "
              f"(benchmark/partner/busy thread), {'quick' if args.quick else 'full'} run")
        print(bench.table())
        print()
        if bench.compared is not None:
            print(f"This build against {bench.compared.__file__} (median of the per-trial time "
                  "ratios; slower or faster only when the whole interval lies past 1):")
            print(bench.comparison_table(markdown=False))
            print()
        for note in bench.notes:
            print(f"note: {note}")
        if bench.notes:
            print()
        print("varnel against the alternatives (times faster; < 1 means slower):")
        for a, b, r in bench.peers():
            if r is not None:
                print(f"  {a:<34} vs {b:<40} {r:6.2f}x")
        report = bench.report()
        if not args.quick:
            print()
            print("Goals:")
            for name, figure, met in bench.goals():
                mark = {True: "met", False: "MISSED", None: "n/a"}[met]
                print(f"  {mark:<7} {name:<45} {figure}")
            ref = bench.by_name.get("interpreter: len(b); len(b), busy thread")
            if ref is not None and ref.ratio() is not None:
                print("  (the interpreter alone slows by "
                      f"{ref.ratio():.2f}x with a busy thread: the two threads share its lock)")
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(bench.markdown())
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=1)
        if not args.no_chart and bench.chart(args.chart):
            print(f"\nchart: {args.chart}")
        failed = [r for r in bench.rows if r.error]
        if failed:
            print(f"\n{len(failed)} rows failed", file=sys.stderr)
            return 1
        return 0
    finally:
        res.close()


if __name__ == "__main__":
    sys.exit(main())
