"""One segment shared by threads without the interpreter lock: one SharedMemory object used by 1,
2 and 4 threads at once, each at its own offset (64-byte write+read pairs in a page of its own,
1 MiB reads from a MiB of its own), side by side with C threads copying through one attachment of
the same segment (limit.c, shm-threads), and with an object per thread, which shows what the
interpreter alone allows. The figure that matters is the scaling, the operations per second of
all threads at N threads against 1 thread, varnel's against C's, trial by trial.

The C threads read into a buffer of their own, as read_into(buffer) does: those rows carry the
goal. read() also makes a new 1 MiB bytes object per call; its rows show what the interpreter's
allocator adds (its large blocks are given back to the kernel and faulted in again, in every
thread at once), and are compared with the same C rows.

Before every trial the threads of both sides are placed on the CPUs that were idlest just before:
other programs on the machine slow the threads that share their CPUs, whichever side they belong
to. Skipped, as the other free-threaded rows, where the interpreter runs with the GIL."""

from __future__ import annotations

import functools
import statistics
import subprocess
import time
from typing import TYPE_CHECKING, Callable

from ..timing import Row, timed

if TYPE_CHECKING:
    from ..harness import Bench

COUNTS = (1, 2, 4)
SMALL = 64
LARGE = 1024 * 1024
PAGE = 4096
GOAL = 0.9
GROUP = "free-threaded, one segment"
# (varnel's operation, its label, the stride between threads, the C operation and its label)
OPS = (("pair", "64 B write+read", PAGE, "pair", "64 B write+read"),
       ("read_into", "1 MiB read_into", LARGE, "read", "1 MiB read"),
       ("read", "1 MiB read", LARGE, "read", "1 MiB read"))
# The operations with a goal, by their names in the goals.
SHORT = {"pair": "64 B pairs", "read_into": "1 MiB reads into a buffer"}


def threads_label(count: int) -> str:
    return f"{count} thread" + ("s" if count > 1 else "")


def c_name(label: str, count: int) -> str:
    return f"C {label}, {threads_label(count)}"


def shared_name(label: str, count: int) -> str:
    return f"varnel {label}, one object, {threads_label(count)}"


def own_name(label: str, count: int) -> str:
    return f"varnel {label}, an object per thread, {threads_label(count)}"


def idle_times() -> dict[int, int]:
    """Each CPU's idle time so far, in clock ticks."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
    return times


class IdleCpus:
    """The CPUs the threads of both sides run on, the idlest over a short look first, chosen
    again before every trial."""

    def __init__(self, allowed: list[int], look_s: float) -> None:
        self.allowed = allowed
        self.look_s = look_s
        self.order = sorted(allowed, reverse=True)

    def choose(self) -> None:
        before = idle_times()
        time.sleep(self.look_s)
        after = idle_times()
        self.order = sorted(self.allowed, key=lambda c: after.get(c, 0) - before.get(c, 0),
                            reverse=True)

    def take(self, count: int) -> list[int]:
        """A CPU for each thread: distinct ones while there are enough, then repeated."""
        return [self.order[i % len(self.order)] for i in range(count)]


def add_rows(bench: "Bench") -> None:
    if bench.ft_skipped:  # the free_threaded module has said why
        return
    size = max(COUNTS) * LARGE
    key, sid = bench.res.segment(size)

    def make(m, ns) -> None:
        ns.segment = m.SharedMemory(key)
        if not ns.segment.attached:
            ns.segment.attach()

    v = bench.objects([(("segment",), make)])
    cpus = IdleCpus(bench.all_cpus, 0.05 if bench.args.quick else 0.2)
    if len(bench.all_cpus) < max(COUNTS):
        bench.notes.append(f"{max(COUNTS)} threads share {len(bench.all_cpus)} CPUs in the "
                           f"rows of one segment")

    def before_trial() -> None:
        if any(r.group == GROUP for r in bench.rows):
            cpus.choose()

    bench.before_trial.append(before_trial)

    def c_run(op: str, stride: int, count: int) -> Callable[[int], float]:
        def run(n: int) -> float:
            cmd = [bench.limit_exe, "shm-threads", str(n), str(sid), op, str(stride),
                   *map(str, cpus.take(count))]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60)
            return float(out.stdout)

        return run

    def thread_loop(module, mem, own: bool, op: str, i: int) -> Callable[[int], float]:
        """Made by thread i: its bound methods, and ints of its own (an int that every thread
        uses would have its reference count changed by all of them at once)."""
        obj = mem
        if own:
            obj = module.SharedMemory(mem.key)
            if not obj.attached:
                obj.attach()
        if op == "pair":
            loop = timed("w(d, o); r(s, o)", w=obj.write, r=obj.read, d=bytes([i + 1]) * SMALL,
                         o=int.from_bytes((i * PAGE).to_bytes(4, "little"), "little"),
                         s=int.from_bytes(SMALL.to_bytes(4, "little"), "little"))
        elif op == "read_into":
            loop = timed("r(b, o)", r=obj.read_into, b=bytearray(LARGE),
                         o=int.from_bytes((i * LARGE).to_bytes(4, "little"), "little"))
        else:
            loop = timed("r(s, o)", r=obj.read,
                         o=int.from_bytes((i * LARGE).to_bytes(4, "little"), "little"),
                         s=int.from_bytes(LARGE.to_bytes(4, "little"), "little"))
        if not own:
            return loop

        def run(n: int) -> float:
            try:
                return loop(n)
            finally:
                obj.detach()

        return run

    def python_rows(own: bool, op: str, count: int) -> Callable[[], Callable[[int], float]]:
        def make_row() -> Callable[[int], float]:
            module, mem = v.module, v.segment
            return bench.threads([functools.partial(thread_loop, module, mem, own, op, i)
                                  for i in range(count)], cpus_for=cpus.take)

        return make_row

    g = GROUP
    made_c = set()
    for op, label, stride, c_op, c_label in OPS:
        c_one = c_name(c_label, 1)
        for count in COUNTS:
            if c_op not in made_c:
                bench.add(Row(c_name(c_label, count), g, "C", c_run(c_op, stride, count),
                              None if count == 1 else c_one))
        made_c.add(c_op)
        for name, own in ((shared_name, False), (own_name, True)):
            one = name(label, 1)
            for count in COUNTS:
                bench.vrow(name(label, count), g, c_one if count == 1 else one,
                           python_rows(own, op, count), needs="segment")


def scaling(bench: "Bench", one: str, many: str) -> list[float]:
    """Per trial: the operations per second at many threads over those at 1."""
    a, b = bench.by_name.get(one), bench.by_name.get(many)
    if a is None or b is None or a.error or b.error or len(a.trials) != len(b.trials):
        return []
    return [x / y for x, y in zip(a.trials, b.trials)]


def goals(bench: "Bench") -> list[tuple[str, str, bool | None]]:
    g: list[tuple[str, str, bool | None]] = []
    for op, label, _, _, c_label in OPS:
        if op not in SHORT:
            continue
        for count in COUNTS[1:]:
            goal = f"{SHORT[op]}, one object, {count} threads vs C"
            if bench.ft_skipped:
                g.append((goal, bench.ft_skipped, None))
                continue
            ours = scaling(bench, shared_name(label, 1), shared_name(label, count))
            theirs = scaling(bench, c_name(c_label, 1), c_name(c_label, count))
            own = scaling(bench, own_name(label, 1), own_name(label, count))
            if not ours or len(ours) != len(theirs):
                g.append((goal, "not measured", None))
                continue
            r = statistics.median(x / y for x, y in zip(ours, theirs))
            figure = (f"{r:.2f} of C's scaling (>= {GOAL}); varnel {statistics.median(ours):.2f}x, "
                      f"C {statistics.median(theirs):.2f}x")
            if own:
                figure += f", an object per thread {statistics.median(own):.2f}x"
            if op == "read_into":
                # read(), with its new bytes object per call, for comparison.
                fresh = scaling(bench, shared_name("1 MiB read", 1),
                                shared_name("1 MiB read", count))
                if fresh:
                    figure += f"; read() {statistics.median(fresh):.2f}x"
            g.append((goal, figure, r >= GOAL))
    return g

