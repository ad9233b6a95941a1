"""Timing and the schedule: the compiled loops that rows time, the row record, calibration, and
the trials that interleave every row with the row it is divided by."""

from __future__ import annotations

import itertools
import math
import signal
import statistics
import sys
import textwrap
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable

if TYPE_CHECKING:
    from .harness import Bench

WARMUP_S = 0.05  # round trips run warm first; see limit.c
TRIAL_DEADLINE = 60.0  # seconds; a trial that waits longer has lost its partner


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("a trial did not finish in time")


class deadline:
    """Bounds a trial that may wait on another process, so that a dead partner cannot hang us."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    def __enter__(self):
        signal.setitimer(signal.ITIMER_REAL, self.seconds)

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)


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


def calibrate(row: Row, target_s: float) -> None:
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


def measure(bench: "Bench") -> None:
    """Calibrates every row, then runs the trials: each trial runs every row once, in the
    measuring order, reversed on every other trial; then each row's per-trial ratios to its
    limit row."""
    a = bench.args
    trials = a.trials or (3 if a.quick else 21)
    target = a.target or (0.01 if a.quick else 0.08)
    live = [r for r in bench.rows if r.error is None]
    for hook in bench.before_trial:
        hook()
    for row in live:
        try:
            calibrate(row, target)
        except (Timeout, KeyboardInterrupt):
            raise
        except Exception as exc:
            row.error = f"{type(exc).__name__}: {exc}"
    live = measuring_order([r for r in bench.rows if r.error is None])
    for t in range(trials):
        for hook in bench.before_trial:
            hook()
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
        ref = bench.by_name[row.limit]
        if ref.error or len(ref.trials) != len(row.trials):
            continue
        row.ratios = [x / y for x, y in zip(row.trials, ref.trials)]


def ratio_between(by_name: dict[str, Row], a: str, b: str) -> float | None:
    """Median over the trials of time(a) / time(b)."""
    ra, rb = by_name[a], by_name[b]
    if ra.error or rb.error or not ra.trials or len(ra.trials) != len(rb.trials):
        return None
    return statistics.median(x / y for x, y in zip(ra.trials, rb.trials))
