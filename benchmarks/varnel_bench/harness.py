"""The run's state and what rows are built from: the CPUs, the list of rows, the varnel objects
that varnel rows read (twice over with --compare), partner processes, busy threads, threads of
their own and private IPC namespaces."""

from __future__ import annotations

import argparse
import os
import signal
import threading
import time
import traceback
from typing import Callable

from . import rows as row_modules
from . import shared
from .kernel import CLONE_NEWIPC, Resources, check, libc, make_listed_objects
from .peers import c, perl
from .timing import WARMUP_S, Row, timed

COMPARED_PREFIX = "compared: "


class Missing(Exception):
    """Stands in for a varnel object that could not be made; using it fails its rows."""

    def __getattr__(self, name: str):
        if name.startswith("__"):
            raise AttributeError(name)
        raise Missing(str(self))

    def __enter__(self):
        raise Missing(str(self))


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


# A maker fills a namespace with the objects of one kind, made with a module (varnel, or the
# compared build); the names are the attributes it sets, which become Missing when it fails.
Maker = tuple[tuple[str, ...], Callable[[object, argparse.Namespace], None]]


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
        self.keep: list[object] = []  # buffers and views that rows use, kept alive
        # Called before the calibration and before every trial (see timing.measure).
        self.before_trial: list[Callable[[], None]] = []
        # Each namespace of varnel objects with what it holds for this build and for the
        # compared one (None without --compare).
        self._spaces: list[tuple[argparse.Namespace, dict, dict | None]] = []

    @staticmethod
    def _choose_cpus(choice: str | None) -> tuple[int, int, int]:
        """The benchmark's own CPU, the partner process's CPU and the busy thread's CPU."""
        if choice:
            cpus = [int(x) for x in choice.split(",")]
        else:
            cpus = sorted(os.sched_getaffinity(0))[-3:][::-1]
        while len(cpus) < 3:
            cpus.append(cpus[-1])
        return cpus[0], cpus[1], cpus[2]

    # -- setup ----------------------------------------------------------------------------

    def setup(self) -> None:
        os.sched_setaffinity(0, {self.cpus[0]})
        self.limit_exe = c.build(self)
        self.perl = perl.find(self)
        try:
            import varnel  # noqa: PLC0415

            self.varnel = varnel
        except ImportError as exc:
            self.varnel_error = f"{type(exc).__name__}: {exc}"
        shared.make(self)
        for module in row_modules.MODULES:
            module.add_rows(self)

    def objects(self, makers: list[Maker]) -> argparse.Namespace:
        """The namespace that varnel rows read their objects from when they are made. Each kind
        is made on its own, so that the rows of the others still run when one is missing or
        broken. With --compare the same objects are made a second time with the compared
        module, and vrow() makes each row's twin with the namespace holding those."""
        v = self._fill(self.varnel, self.varnel_error, makers)
        ours = dict(vars(v))
        theirs = None
        if self.compared is not None:
            theirs = dict(vars(self._fill(self.compared, None, makers)))
        self._spaces.append((v, ours, theirs))
        return v

    @staticmethod
    def _fill(m, error: str | None, makers: list[Maker]) -> argparse.Namespace:
        ns = argparse.Namespace(module=m)
        for names, make in makers:
            try:
                if m is None:
                    raise Missing(error)
                make(m, ns)
            except Exception as exc:  # the rows that need it report it
                why = str(exc) if isinstance(exc, Missing) else f"{type(exc).__name__}: {exc}"
                for n in names:
                    setattr(ns, n, Missing(why))
        return ns

    def _show(self, which: int) -> None:
        """Points every namespace at this build's objects (1) or the compared build's (2)."""
        for v, ours, theirs in self._spaces:
            vars(v).clear()
            vars(v).update(ours if which == 1 or theirs is None else theirs)

    # -- rows -----------------------------------------------------------------------------

    def add(self, row: Row) -> None:
        self.rows.append(row)
        self.by_name[row.name] = row

    def vrow(self, name: str, group: str, limit: str | None,
             make: Callable[[], Callable[[int], float]], unit_bytes: int = 0,
             needs: str = "", compare: bool = True) -> None:
        """A varnel row: make() builds its loop from the objects in the namespaces (it is
        called again for the twin with --compare, unless compare is False: a row of Python code
        in the package, which the compared extension does not bring). needs names an object of
        a namespace that make() does not use in a way that fails by itself; when it is Missing,
        the row fails with its reason."""
        builds: list[tuple[str, str | None, str | None, int]] = [(name, None, limit, 1)]
        if self.compared is not None and compare:
            # A row divided by another varnel row is divided by that row's twin.
            twin_limit = limit
            if limit is not None and COMPARED_PREFIX + limit in self.by_name:
                twin_limit = COMPARED_PREFIX + limit
            builds.append((COMPARED_PREFIX + name, name, twin_limit, 2))
        for row_name, twin_of, row_limit, which in builds:
            self._show(which)
            try:
                for ns, _, _ in self._spaces:
                    if isinstance(getattr(ns, needs, None), Missing):
                        raise getattr(ns, needs)
                row = Row(row_name, group, "varnel", make(), row_limit, unit_bytes)
            except Missing as exc:
                row = Row(row_name, group, "varnel", lambda n: 0.0, row_limit, unit_bytes,
                          error=str(exc))
            row.twin_of = twin_of
            self.add(row)
        self._show(1)

    def alt(self, name: str, group: str, limit: str | None, run: Callable[[int], float],
            unit_bytes: int = 0, kind: str = "alternative") -> None:
        """A row of what people use instead of varnel ("alternative"), or a reference."""
        self.add(Row(name, group, kind, run, limit, unit_bytes))

    # -- loops that need more than one process or thread -----------------------------------

    def fork(self, body: Callable[[], None], cpu: int | None = None) -> int:
        """Runs body in a forked partner pinned to the partner CPU (or to cpu); it dies with us."""
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                signal.setitimer(signal.ITIMER_REAL, 0)
                libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
                if os.getppid() != parent:
                    os._exit(3)
                os.sched_setaffinity(0, {self.cpus[1] if cpu is None else cpu})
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

    def thread_cpus(self, count: int) -> list[int]:
        """A CPU for each of count threads: the benchmark's own first, then the highest others;
        repeated when there are fewer CPUs than threads."""
        cpus = [self.cpus[0]] + [x for x in reversed(self.all_cpus) if x != self.cpus[0]]
        note = f"{count} threads share {len(cpus)} CPUs"
        if len(cpus) < count and note not in self.notes:
            self.notes.append(note)
        return [cpus[i % len(cpus)] for i in range(count)]

    def threads(self, makers: list[Callable[[], Callable[[int], float]]],
                cpus_for: Callable[[int], list[int]] | None = None) -> Callable[[int], float]:
        """Runs one loop per thread at once, each thread on its own CPU (the benchmark's first,
        or those that cpus_for(count) gives at each run), each loop made by its thread before the
        start; returns the wall time from the first start to the last end per iteration of all
        threads together."""
        fixed = self.thread_cpus(len(makers)) if cpus_for is None else None

        def run(n: int) -> float:
            cpus = fixed if fixed is not None else cpus_for(len(makers))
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

    def busy(self, inner: Callable[[int], float]) -> Callable[[int], float]:
        """The loop timed while another thread of this process spins on the busy CPU."""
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

    def listing(self, loop: Callable[[int], float]) -> Callable[[int], float]:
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
                    check(libc.unshare(CLONE_NEWIPC), "unshare")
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
