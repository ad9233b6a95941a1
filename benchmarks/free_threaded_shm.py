"""One SharedMemory object shared by 1, 2 and 4 threads on the free-threaded build, side by side
with C threads copying through one attachment of the same segment.

Each thread copies at its own offset: 64-byte write+read pairs (in a page of its own), and 1 MiB
reads (from a MiB of its own). The figure that matters is the scaling, the operations per second
of all threads at N threads against those of 1 thread, and varnel's scaling against C's. Run it
with a free-threaded interpreter (the GIL off) that has varnel installed; a C compiler builds the
C side (shm_threads.c, beside this file). Prints one table.

    python benchmarks/free_threaded_shm.py [--rounds 5] [--seconds 0.3]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections.abc import Callable

import varnel

HERE = os.path.dirname(os.path.abspath(__file__))
COUNTS = (1, 2, 4)
SMALL = 64
LARGE = 1024 * 1024
PAGE = 4096
GOAL = 0.9


def idle_times() -> dict[int, int]:
    """Each CPU's idle time so far, in clock ticks."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
    return times


# The CPUs the threads run on, the same for both sides, chosen again for every round.
CPUS: list[int] = sorted(os.sched_getaffinity(0), reverse=True)


def choose_cpus() -> None:
    """The CPUs this process may use, the idlest over a short look first: other programs on the
    machine slow the threads that share their CPUs, whichever side they belong to."""
    allowed = os.sched_getaffinity(0)
    before = idle_times()
    time.sleep(0.2)
    after = idle_times()
    CPUS[:] = sorted(allowed, key=lambda c: after.get(c, 0) - before.get(c, 0), reverse=True)


def cpus_for(count: int) -> list[int]:
    """A CPU for each thread: distinct ones while there are enough, then repeated."""
    return [CPUS[i % len(CPUS)] for i in range(count)]


def python_run(mem: varnel.SharedMemory, op: str, count: int, n: int, own: bool = False) -> float:
    """Operations per second of count threads, each doing n operations at its own offset; with
    `own`, each thread through an object of its own on the same segment, which shows what the
    interpreter alone allows."""
    cpus = cpus_for(count)
    barrier = threading.Barrier(count)
    spans: list[tuple[int, int]] = [(0, 0)] * count
    failures: list[BaseException] = []

    def work(i: int) -> None:
        try:
            os.sched_setaffinity(0, {cpus[i]})
            obj = varnel.SharedMemory(mem.key) if own else mem
            read, write = obj.read, obj.write
            loop: Callable[[], None]
            if op == "pair":
                offset = i * PAGE
                data = bytes([i + 1]) * SMALL

                def loop() -> None:
                    for _ in range(n):
                        write(data, offset)
                        read(SMALL, offset)
            else:
                offset = i * LARGE
                # An int of this thread's own: the module's LARGE would have its reference count
                # changed by every thread at once.
                large = int.from_bytes(LARGE.to_bytes(4, "little"), "little")

                def loop() -> None:
                    for _ in range(n):
                        read(large, offset)

            barrier.wait()
            t0 = time.perf_counter_ns()
            loop()
            spans[i] = (t0, time.perf_counter_ns())
            if own:
                obj.detach()
        except BaseException as exc:
            failures.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    wall = max(t1 for _, t1 in spans) - min(t0 for t0, _ in spans)
    return count * n / (wall / 1e9)


def c_run(exe: str, mem: varnel.SharedMemory, op: str, count: int, n: int) -> float:
    stride = PAGE if op == "pair" else LARGE
    cmd = [exe, str(mem.id), op, str(n), str(stride), *map(str, cpus_for(count))]
    wall = int(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    return count * n / (wall / 1e9)


def calibrate(run: Callable[[int], float], seconds: float) -> int:
    """Iterations that take about `seconds` at one thread."""
    n = 100
    while True:
        rate = run(n)
        if n / rate >= seconds / 10:
            return max(100, int(rate * seconds))
        n *= 10


def build_c(tmp: str) -> str:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("no C compiler found (cc or gcc)")
    exe = os.path.join(tmp, "shm_threads")
    subprocess.run([cc, "-O2", "-pthread", "-o", exe, os.path.join(HERE, "shm_threads.c")],
                   check=True)
    return exe


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="best of this many runs")
    parser.add_argument("--seconds", type=float, default=0.3, help="length of one run")
    args = parser.parse_args()

    notes = []
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        notes.append("not a free-threaded interpreter: the varnel figures show the GIL")
    elif getattr(sys, "_is_gil_enabled", lambda: True)():
        notes.append("the GIL is enabled (PYTHON_GIL=0 turns it off)")
    if len(os.sched_getaffinity(0)) < max(COUNTS):
        notes.append(f"only {len(os.sched_getaffinity(0))} CPUs for {max(COUNTS)} threads")

    mem = varnel.SharedMemory(None, varnel.IPC_CREX, size=max(COUNTS) * LARGE,
                              init_character=b"\0")
    rows = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            exe = build_c(tmp)
            for op, label in (("pair", "64 B write+read pair"), ("read", "1 MiB read")):
                runners = {
                    "varnel": lambda c, n: python_run(mem, op, c, n),
                    "C": lambda c, n: c_run(exe, mem, op, c, n),
                    "own": lambda c, n: python_run(mem, op, c, n, own=True),
                }
                sizes = {who: calibrate(lambda k: run(1, k), args.seconds)
                         for who, run in runners.items()}
                rates = {who: {c: 0.0 for c in COUNTS} for who in runners}
                # Each round runs every thread count of both sides, one after the other, so that a
                # slow moment of the machine falls on both sides and on every count alike.
                for _ in range(args.rounds):
                    choose_cpus()
                    for c in COUNTS:
                        for who, run in runners.items():
                            rates[who][c] = max(rates[who][c], run(c, sizes[who]))
                for c in COUNTS:
                    v = rates["varnel"][c] / rates["varnel"][1]
                    k = rates["C"][c] / rates["C"][1]
                    o = rates["own"][c] / rates["own"][1]
                    rows.append((label, c, rates["varnel"][c], v, rates["C"][c], k, v / k, o))
    finally:
        mem.detach()
        mem.remove()

    print(f"One SharedMemory shared by N threads, each at its own offset "
          f"(Python {sys.version.split()[0]}, varnel {varnel.__version__}; best of {args.rounds})")
    header = ("operation", "N", "varnel ops/s", "scaling", "C ops/s", "scaling",
              "varnel/C scaling", "scaling, an object per thread")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    failed = False
    for label, c, vr, vs, cr, cs, ratio, os_ in rows:
        mark = ""
        if c > 1 and ratio < GOAL:
            mark = " (below goal)"
            failed = True
        print(f"| {label} | {c} | {vr:,.0f} | {vs:.2f}x | {cr:,.0f} | {cs:.2f}x | "
              f"{ratio:.2f}{mark} | {os_:.2f}x |")
    print(f"goal: varnel's scaling at least {GOAL}x of C's at 2 and 4 threads")
    for note in notes:
        print("note:", note)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
