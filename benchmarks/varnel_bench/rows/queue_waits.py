"""Queue waits: what a timeout costs a call that need not wait, what receive_into saves, and how
close to its deadline a timed receive on an empty queue ends.

The calls are timed in batches: a batch of receives takes from a queue filled beforehand, a batch
of sends goes into an empty queue drained afterwards, neither filling nor draining timed. The
rows compared by a goal are measured back to back in every trial (a row right after its limit
row), and the goal is the median of the per-trial ratios."""

from __future__ import annotations

import statistics
import time
from typing import TYPE_CHECKING, Callable

from ..shared import MAX_MESSAGE_SIZE
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench

WAIT_SIZES = (64, 1024)
BATCH = 200  # calls per timed batch, at most; the queue never holds more than one batch
DEADLINE_S = 0.020
GROUP = "queue waits"
DEADLINE_ROW = f"varnel receive(timeout={DEADLINE_S}), empty queue"

# The overshoots of the deadline row, in ms: one list per build (this one first, then the
# compared one with --compare), filled as the row runs.
_late: list[list[float]] = []


def _batch(n: int, per_batch: int, fill: Callable[[int], None], loop: Callable[[int], float],
           drain: Callable[[int], None]) -> float:
    """n timed calls in batches of per_batch; fill and drain run around each batch, untimed."""
    total = 0.0
    done = 0
    while done < n:
        k = min(per_batch, n - done)
        fill(k)
        total += loop(k) * k
        drain(k)
        done += k
    return total / n


def receives(q, statement: str, m: bytes, buf: bytearray) -> Callable[[int], float]:
    """Receives timed from a queue filled beforehand with messages of len(m) bytes."""
    loop = timed(statement, q=q, buf=buf)
    # A batch fits the queue's byte limit (each message also counts its type word).
    per_batch = max(1, min(BATCH, q.max_size // (len(m) + 8)))
    send = q.send

    def fill(k: int) -> None:
        for _ in range(k):
            send(m)

    return lambda n: _batch(n, per_batch, fill, loop, lambda k: None)


def sends(q, statement: str, m: bytes) -> Callable[[int], float]:
    """Sends timed into an empty queue, drained after each batch."""
    loop = timed(statement, q=q, m=m)
    per_batch = max(1, min(BATCH, q.max_size // (len(m) + 8)))
    receive = q.receive

    def drain(k: int) -> None:
        for _ in range(k):
            receive()

    return lambda n: _batch(n, per_batch, lambda k: None, loop, drain)


def overshoots(bench: "Bench", q, busy_error: type[BaseException],
               late: list[float]) -> Callable[[int], float]:
    """A fixed number of timed receives on the empty queue per call, whatever n: each one waits
    its whole deadline. Returns the mean wait in ns, and adds each overshoot (ms) to late."""
    samples = 3 if bench.args.quick else 15
    receive = q.receive

    def run(n: int) -> float:
        total = 0.0
        for _ in range(samples):
            start = time.monotonic()
            try:
                receive(timeout=DEADLINE_S)
            except busy_error:
                pass
            else:
                raise RuntimeError("a message arrived on the benchmark's private queue")
            waited = time.monotonic() - start
            late.append((waited - DEADLINE_S) * 1000)
            total += waited
        return total / samples * 1e9

    return run


def add_rows(bench: "Bench") -> None:
    key, _ = bench.res.queue()
    empty_key, _ = bench.res.queue()

    def make(m, ns) -> None:
        ns.q = m.MessageQueue(key, max_message_size=MAX_MESSAGE_SIZE)
        ns.empty = m.MessageQueue(empty_key, max_message_size=MAX_MESSAGE_SIZE)

    v = bench.objects([(("q", "empty"), make)])
    _late.clear()
    g = GROUP
    for size in WAIT_SIZES:
        m = b"m" * size
        buf = bytearray(size)
        bench.keep.append(buf)
        plain = f"varnel receive() {size} B"
        untimed = f"varnel receive(timeout=None) {size} B"
        bench.vrow(plain, g, None, lambda m=m: receives(v.q, "q.receive()", m, buf), needs="q")
        # Added before the keyword rows, so that it is measured right after receive().
        bench.vrow(f"varnel receive_into(buf) {size} B", g, plain,
                   lambda m=m, buf=buf: receives(v.q, "q.receive_into(buf)", m, buf), needs="q")
        # The goal rows compare calls of the same form, the timeout a number or None: a keyword
        # argument of any kind costs the interpreter's general call path, which the rows with
        # timeout=None against the calls without keywords show.
        bench.vrow(untimed, g, plain,
                   lambda m=m: receives(v.q, "q.receive(timeout=None)", m, buf), needs="q")
        bench.vrow(f"varnel receive(timeout=5.0) {size} B", g, untimed,
                   lambda m=m: receives(v.q, "q.receive(timeout=5.0)", m, buf), needs="q")
        plain = f"varnel send(m) {size} B"
        untimed = f"varnel send(m, timeout=None) {size} B"
        bench.vrow(plain, g, None, lambda m=m: sends(v.q, "q.send(m)", m), needs="q")
        bench.vrow(untimed, g, plain, lambda m=m: sends(v.q, "q.send(m, timeout=None)", m),
                   needs="q")
        bench.vrow(f"varnel send(m, timeout=5.0) {size} B", g, untimed,
                   lambda m=m: sends(v.q, "q.send(m, timeout=5.0)", m), needs="q")

    def deadline_row() -> Callable[[int], float]:
        _late.append([])
        return overshoots(bench, v.empty, v.module.BusyError, _late[-1])

    bench.vrow(DEADLINE_ROW, g, None, deadline_row, needs="empty")


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def goals(bench: "Bench") -> list[tuple[str, str, bool | None]]:
    g: list[tuple[str, str, bool | None]] = []

    def at_most(label: str, row: str, bound: float) -> None:
        r = bench.by_name[row].ratio() if row in bench.by_name else None
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{r:.3f}x (<= {bound}x)", r <= bound))

    for size in WAIT_SIZES:
        at_most(f"receive(timeout=5.0), no wait, {size} B", f"varnel receive(timeout=5.0) {size} B",
                1.03)
        at_most(f"send(m, timeout=5.0), no wait, {size} B",
                f"varnel send(m, timeout=5.0) {size} B", 1.03)
        at_most(f"receive_into(reused bytearray), {size} B", f"varnel receive_into(buf) {size} B",
                1.00)
    label = f"{DEADLINE_S * 1000:.0f} ms timed receive, overshoot"
    row = bench.by_name.get(DEADLINE_ROW)
    late = _late[0] if _late else []
    if row is None or row.error or not late:
        g.append((label, "not measured", None))
    else:
        med, p99 = statistics.median(late), percentile(late, 99)
        g.append((label, f"median {med:.3f} ms, p99 {p99:.3f} ms over {len(late)} waits "
                         "(<= 2 ms, <= 20 ms)", med <= 2.0 and p99 <= 20.0))
    return g
