#!/usr/bin/env python3
"""Benchmarks of queue waits: what a timeout costs a call that need not wait, what receive_into
saves, and how close to its deadline a timed receive ends.

    python benchmarks/queue_waits.py            full run, a table and whether each goal is met
    python benchmarks/queue_waits.py --quick    a short run that only proves the script works

Paired rows are measured back to back in every trial, in alternating order (A B B A), and the
row reports the median of the per-trial ratios: absolute times drift on a shared machine, ratios
measured that way do not. The queue is made with varnel and removed on exit, also on Ctrl-C or
SIGTERM.
"""

from __future__ import annotations

import argparse
import signal
import statistics
import sys
import time

import varnel

BATCH = 200  # calls per timed batch, at most; the queue never holds more than one batch


def loop(statement: str):
    """A function that runs `statement` count times (q, m and buf in scope) and returns the
    nanoseconds it took: the loop is compiled, so no call of a wrapper adds to the rows."""
    source = (f"def run(q, m, buf, count, clock):\n"
              f"    start = clock()\n"
              f"    for _ in range(count):\n"
              f"        {statement}\n"
              f"    return clock() - start\n")
    names: dict = {}
    exec(source, names)
    return names["run"]


def batch_receive(q: varnel.MessageQueue, m: bytes, buf: bytearray, statement: str,
                  count: int):
    """Nanoseconds of `count` receives, from a queue filled beforehand (not timed)."""
    run = loop(statement)

    def measure() -> int:
        for _ in range(count):
            q.send(m)
        return run(q, m, buf, count, time.perf_counter_ns)

    return measure


def batch_send(q: varnel.MessageQueue, m: bytes, statement: str, count: int):
    """Nanoseconds of `count` sends into an empty queue, drained after (not timed)."""
    run = loop(statement)

    def measure() -> int:
        elapsed = run(q, m, None, count, time.perf_counter_ns)
        for _ in range(count):
            q.receive()
        return elapsed

    return measure


def paired(trials: int, batches: int, count: int, measure_a, measure_b):
    """(median ns per call of A, of B, median of the per-trial ratios B / A)."""
    a_times, b_times, ratios = [], [], []
    for _ in range(trials):
        a = b = 0
        for i in range(batches):
            if i % 2 == 0:
                a += measure_a()
                b += measure_b()
            else:
                b += measure_b()
                a += measure_a()
        a_times.append(a / (batches * count))
        b_times.append(b / (batches * count))
        ratios.append(b / a)
    return statistics.median(a_times), statistics.median(b_times), statistics.median(ratios)


def deadline_overshoot(q: varnel.MessageQueue, samples: int, seconds: float) -> list[float]:
    """How long after the deadline each timed receive on the empty queue returned, in ms."""
    late = []
    for _ in range(samples):
        start = time.monotonic()
        try:
            q.receive(timeout=seconds)
        except varnel.BusyError:
            pass
        else:
            raise RuntimeError("a message arrived on the benchmark's private queue")
        late.append((time.monotonic() - start - seconds) * 1000)
    return late


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    args = parser.parse_args()
    trials, batches, samples = (3, 4, 20) if args.quick else (15, 40, 300)

    q = varnel.MessageQueue(None, varnel.IPC_CREX, max_message_size=8192)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    rows: list[tuple[str, str, str, bool | None]] = []  # None: a row without a goal
    try:
        for size in (64, 1024):
            m = b"m" * size
            # A batch fits the queue's byte limit (each message also counts its type word).
            n = min(BATCH, q.max_size // (size + 8))
            buf = bytearray(size)
            # The goal rows compare calls of the same form, the timeout a number or None: a
            # keyword argument of any kind costs the interpreter's general call path (about 150
            # ns on 3.11), which the rows against the call without keywords show.
            for label, timed, plain, goal in (
                ("receive(timeout=5.0) vs receive(timeout=None)",
                 "q.receive(timeout=5.0)", "q.receive(timeout=None)", True),
                ("receive(timeout=5.0) vs receive()",
                 "q.receive(timeout=5.0)", "q.receive()", False),
                ("send(m, timeout=5.0) vs send(m, timeout=None)",
                 "q.send(m, timeout=5.0)", "q.send(m, timeout=None)", True),
                ("send(m, timeout=5.0) vs send(m)",
                 "q.send(m, timeout=5.0)", "q.send(m)", False),
            ):
                batch = batch_send if "send" in timed else batch_receive
                objects = (q, m) if batch is batch_send else (q, m, buf)
                a, b, ratio = paired(trials, batches * BATCH // n, n,
                                     batch(*objects, plain, n), batch(*objects, timed, n))
                rows.append((f"{label}, {size} B, no wait", f"{b:.0f} ns vs {a:.0f} ns",
                             f"{ratio:.3f}x", ratio <= 1.03 if goal else None))
            plain_r, into_r, ratio = paired(
                trials, batches * BATCH // n, n,
                batch_receive(q, m, buf, "q.receive()", n),
                batch_receive(q, m, buf, "q.receive_into(buf)", n))
            rows.append((f"receive_into(reused bytearray), {size} B",
                         f"{into_r:.0f} ns vs receive() {plain_r:.0f} ns", f"{ratio:.3f}x",
                         ratio <= 1.00))
        late = deadline_overshoot(q, samples, 0.020)
        med, p99 = statistics.median(late), percentile(late, 99)
        rows.append((f"receive(timeout=0.02) on an empty queue, {samples} waits",
                     f"overshoot median {med:.3f} ms", f"p99 {p99:.3f} ms",
                     med <= 2.0 and p99 <= 20.0))
    finally:
        q.remove()

    goals = {
        "no wait": "<= 1.03x the plain call",
        "receive_into": "<= 1.00x receive()",
        "timeout=0.02": "median <= 2 ms, p99 <= 20 ms",
    }
    width = max(len(r[0]) for r in rows)
    print(f"{'row'.ljust(width)}  {'time':34}  {'ratio':>12}  goal")
    for name, times, ratio, met in rows:
        if met is None:
            verdict = "(no goal: the keyword call's own cost)"
        else:
            goal = next(text for key, text in goals.items() if key in name)
            verdict = f"{'met' if met else 'NOT met'} ({goal})"
        print(f"{name.ljust(width)}  {times:34}  {ratio:>12}  {verdict}")
    return 0 if args.quick or all(r[3] is not False for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
