"""Awaitable waits against the blocking calls and against asyncio.to_thread.

- fast path: `await sem.acquire_async(); sem.release()` against `sem.acquire(); sem.release()`,
  and `q.send(m); await q.receive_async()` against `q.send(m); q.receive()`, each pair in the
  same coroutine (one event loop per call of the row, only the loop of calls timed).
- wake: a round trip to an echo process (a partner that answers every message of type 1 with
  type 2), the answer awaited through receive_async, awaited through
  asyncio.to_thread(q.receive), and received blocking. For context, the same round trip over two
  pipes, awaited through the loop's add_reader and read blocking: what any wake through the loop
  costs, with no varnel and no thread.
- scale: 1,000 pending acquires on one semaphore, and spread over 200; the helper threads seen
  while they wait, and the time from their release until all have completed (one sample per
  call of the row, whatever n).
- shutdown: asyncio.run() returning with 100 pending waits, which it cancels (one per call)."""

from __future__ import annotations

import asyncio
import os
import signal
import time
import warnings
from typing import TYPE_CHECKING, Any, Callable

from ..timing import WARMUP_S

if TYPE_CHECKING:
    from ..harness import Bench

GROUP = "async waits"
MESSAGE = b"p" * 64
SEM_BLOCKING = "varnel acquire(); release(), in a coroutine"
SEM_AWAITED = "varnel await acquire_async(); release()"
MQ_BLOCKING = "varnel send(); receive() 64 B, in a coroutine"
MQ_AWAITED = "varnel send(); await receive_async() 64 B"
RT_BLOCKING = "varnel queue round trip, receive() blocking"
RT_THREAD = "varnel queue round trip, await asyncio.to_thread(receive)"
RT_AWAITED = "varnel queue round trip, await receive_async()"
PIPE_BLOCKING = "pipe round trip, blocking read"
PIPE_AWAITED = "pipe round trip, add_reader"
SCALE_KINDS = (1, 200)
SHUTDOWN_ROW = "asyncio.run() ending with 100 pending waits"
MAX_HELPERS = 32
SCALE_DEADLINE_S = 10.0
SHUTDOWN_S = 0.5

# Per scale row: the most helper threads seen and the seconds from release to completion, one
# pair per sample, this build's only (the compared build's twins fill lists of their own); the
# shutdown row's seconds, one list per build, this build's first.
_scale: dict[int, list[tuple[int, float]]] = {}
_shutdown: list[list[float]] = []


def scale_row(kinds: int) -> str:
    where = "one semaphore" if kinds == 1 else f"{kinds} semaphores"
    return f"varnel 1,000 pending acquire_async() on {where}, release to done"


def in_loop(body: Callable[[int], Any]) -> Callable[[int], float]:
    """A row whose loop runs in a coroutine: one event loop per call, the coroutine timing
    itself and returning ns per iteration."""
    return lambda n: asyncio.run(body(n))


def sem_pair(sem, awaited: bool) -> Callable[[int], float]:
    acquire, acquire_async, release = sem.acquire, sem.acquire_async, sem.release

    async def blocking(n: int) -> float:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            acquire()
            release()
        return (time.perf_counter_ns() - t0) / n

    async def by_await(n: int) -> float:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            await acquire_async()
            release()
        return (time.perf_counter_ns() - t0) / n

    return in_loop(by_await if awaited else blocking)


def mq_pair(q, awaited: bool) -> Callable[[int], float]:
    send, receive, receive_async = q.send, q.receive, q.receive_async
    m = MESSAGE

    async def blocking(n: int) -> float:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            send(m)
            receive()
        return (time.perf_counter_ns() - t0) / n

    async def by_await(n: int) -> float:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            send(m)
            await receive_async()
        return (time.perf_counter_ns() - t0) / n

    return in_loop(by_await if awaited else blocking)


def _with_partner(bench: "Bench", body: Callable[[], None],
                  timed: Callable[[int], float]) -> Callable[[int], float]:
    """Runs timed(n) while a forked partner runs body; the partner is killed afterwards."""
    def run(n: int) -> float:
        with warnings.catch_warnings():
            # Idle helper threads of earlier rows may be alive; the partner only makes
            # blocking calls and needs nothing that they hold.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = bench.fork(body)
        try:
            return timed(n)
        finally:
            os.kill(pid, signal.SIGKILL)
            bench.res.reap(pid)

    return run


def queue_round_trip(bench: "Bench", module, key: int, how: str) -> Callable[[int], float]:
    """n round trips to an echo partner over one queue: the answer received as how says
    ("blocking", "thread" or "await"), after a warm-up of the same kind."""
    q = module.MessageQueue(key)
    send, receive, receive_async = q.send, q.receive, q.receive_async
    m = MESSAGE

    def echo() -> None:
        mine = module.MessageQueue(key)
        while True:
            text, _ = mine.receive(type=1)
            mine.send(text, type=2)

    async def trips(n: int) -> float:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            send(m, type=1)
            if how == "blocking":
                receive(type=2)
            elif how == "thread":
                await asyncio.to_thread(receive, True, 2)
            else:
                await receive_async(type=2)
        return (time.perf_counter_ns() - t0) / n

    async def main(n: int) -> float:
        start = time.perf_counter()
        await trips(20)
        while time.perf_counter() - start < WARMUP_S:
            await trips(20)
        return await trips(n)

    return _with_partner(bench, echo, lambda n: asyncio.run(main(n)))


def pipe_round_trip(bench: "Bench", awaited: bool) -> Callable[[int], float]:
    """n round trips over two pipes to an echo partner, awaited through add_reader or read
    blocking."""
    a_read, a_write = os.pipe()
    b_read, b_write = os.pipe()
    bench.keep.append([os.fdopen(fd, "rb", buffering=0, closefd=True)
                       for fd in (a_read, a_write, b_read, b_write)])  # closed at exit

    def echo() -> None:
        while True:
            os.read(a_read, 1)
            os.write(b_write, b"x")

    async def main(n: int) -> float:
        loop = asyncio.get_running_loop()
        future: Any = None

        def ready() -> None:
            os.read(b_read, 1)
            future.set_result(None)

        async def trips(n: int) -> float:
            nonlocal future
            t0 = time.perf_counter_ns()
            for _ in range(n):
                os.write(a_write, b"x")
                if awaited:
                    future = loop.create_future()
                    await future
                else:
                    os.read(b_read, 1)
            return (time.perf_counter_ns() - t0) / n

        if awaited:
            loop.add_reader(b_read, ready)
        try:
            start = time.perf_counter()
            await trips(20)
            while time.perf_counter() - start < WARMUP_S:
                await trips(20)
            return await trips(n)
        finally:
            if awaited:
                loop.remove_reader(b_read)

    return _with_partner(bench, echo, lambda n: asyncio.run(main(n)))


def pending(bench: "Bench", sems: list, samples: list[tuple[int, float]]) -> Callable[[int], float]:
    """A fixed number of pending acquires spread over sems, whatever n: the most threads of the
    process but the main one seen while they wait, and the time from their release until all
    have completed, in ns. Each sample goes to samples."""
    count, polls = (200, 5) if bench.args.quick else (1000, 20)
    kinds = len(sems)

    async def main() -> float:
        tasks = [asyncio.ensure_future(sems[i % kinds].acquire_async()) for i in range(count)]
        threads = 0
        try:
            for _ in range(polls):
                await asyncio.sleep(0.01)
                threads = max(threads, len(os.listdir("/proc/self/task")) - 1)
            t0 = time.perf_counter()
            for i, sem in enumerate(sems):
                if i < count:
                    sem.release(delta=len(range(i, count, kinds)))
            await asyncio.wait_for(asyncio.gather(*tasks), timeout=60)
            took = time.perf_counter() - t0
        finally:
            for t in tasks:
                t.cancel()
        samples.append((threads, took))
        return took * 1e9

    return lambda n: asyncio.run(main())


def shutdown(bench: "Bench", sem, q, samples: list[float]) -> Callable[[int], float]:
    """asyncio.run() with 100 pending waits that it cancels: the time from the main coroutine's
    end until run() returns, in ns (one per call, whatever n)."""
    settle = 0.02 if bench.args.quick else 0.2

    def run(n: int) -> float:
        async def main() -> float:
            for i in range(100):
                asyncio.ensure_future(sem.acquire_async() if i % 2 else q.receive_async())
            await asyncio.sleep(settle)
            return time.perf_counter()

        ended = asyncio.run(main())
        took = time.perf_counter() - ended
        samples.append(took)
        return took * 1e9

    return run


def add_rows(bench: "Bench") -> None:
    res = bench.res
    sem_key, _ = res.semaphore(1)
    q_key, _ = res.queue()
    rt_key, _ = res.queue()
    idle_key, _ = res.semaphore(0)
    idle_q_key, _ = res.queue()
    scale_keys = {kinds: [res.semaphore(0)[0] for _ in range(kinds)] for kinds in SCALE_KINDS}

    def make_fast(m, ns) -> None:
        ns.async_sem = m.Semaphore(sem_key)
        ns.async_q = m.MessageQueue(q_key)

    def make_idle(m, ns) -> None:
        ns.idle_sem = m.Semaphore(idle_key)
        ns.idle_q = m.MessageQueue(idle_q_key)

    def make_scale(m, ns) -> None:
        ns.scale_sems = {kinds: [m.Semaphore(k) for k in keys]
                         for kinds, keys in scale_keys.items()}

    v = bench.objects([(("async_sem", "async_q"), make_fast), (("idle_sem", "idle_q"), make_idle),
                       (("scale_sems",), make_scale)])
    _scale.clear()
    _shutdown.clear()
    if bench.args.quick:
        bench.notes.append("quick run: the rows of 1,000 pending acquires hold 200 of them")
    if bench.compared is not None:
        # An await that must wait is handed over by the package's Python side, which drives the
        # helper threads of the extension on the path; a compared extension's objects cannot
        # wait through it. Awaits that complete at once stay in the extension's own code.
        bench.notes.append("the async rows whose awaits wait run with this build only; the "
                           "fast path is compared")

    g = f"{GROUP}: fast path"
    bench.vrow(SEM_BLOCKING, g, None, lambda: sem_pair(v.async_sem, False), needs="async_sem")
    bench.vrow(SEM_AWAITED, g, SEM_BLOCKING, lambda: sem_pair(v.async_sem, True),
               needs="async_sem")
    bench.vrow(MQ_BLOCKING, g, None, lambda: mq_pair(v.async_q, False), needs="async_q")
    bench.vrow(MQ_AWAITED, g, MQ_BLOCKING, lambda: mq_pair(v.async_q, True), needs="async_q")

    g = f"{GROUP}: wake"
    bench.vrow(RT_BLOCKING, g, None,
               lambda: queue_round_trip(bench, v.module, rt_key, "blocking"), needs="async_q")
    bench.vrow(RT_THREAD, g, RT_BLOCKING,
               lambda: queue_round_trip(bench, v.module, rt_key, "thread"), needs="async_q")
    bench.vrow(RT_AWAITED, g, RT_THREAD,
               lambda: queue_round_trip(bench, v.module, rt_key, "await"), needs="async_q",
               compare=False)
    bench.alt(PIPE_BLOCKING, g, None, pipe_round_trip(bench, False), kind="reference")
    bench.alt(PIPE_AWAITED, g, PIPE_BLOCKING, pipe_round_trip(bench, True), kind="reference")

    g = f"{GROUP}: scale"
    for kinds in SCALE_KINDS:
        def make(kinds: int = kinds) -> Callable[[int], float]:
            # The first call makes this build's row, a second one the compared build's twin.
            samples: list[tuple[int, float]] = []
            _scale.setdefault(kinds, samples)
            return pending(bench, v.scale_sems[kinds], samples)

        bench.vrow(scale_row(kinds), g, None, make, needs="scale_sems", compare=False)
    def make_shutdown() -> Callable[[int], float]:
        samples: list[float] = []
        _shutdown.append(samples)
        return shutdown(bench, v.idle_sem, v.idle_q, samples)

    bench.vrow(SHUTDOWN_ROW, g, None, make_shutdown, needs="idle_sem", compare=False)


def goals(bench: "Bench") -> list[tuple[str, str, bool | None]]:
    from ..timing import ratio_between  # noqa: PLC0415

    g: list[tuple[str, str, bool | None]] = []
    by_name = bench.by_name

    def ratio(label: str, a: str, b: str, bound: float) -> None:
        r = ratio_between(by_name, a, b) if a in by_name and b in by_name else None
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{r:.2f}x (<= {bound}x)", r <= bound))

    ratio("await acquire_async() pair vs blocking pair", SEM_AWAITED, SEM_BLOCKING, 1.5)
    ratio("await receive_async(), message waiting, vs receive()", MQ_AWAITED, MQ_BLOCKING, 1.5)
    ratio("round trip: receive_async vs to_thread(receive)", RT_AWAITED, RT_THREAD, 1.0)
    ratio("round trip: receive_async vs blocking receive", RT_AWAITED, RT_BLOCKING, 1.5)
    for kinds in SCALE_KINDS:
        row = by_name.get(scale_row(kinds))
        samples = _scale.get(kinds, [])
        where = "1 semaphore" if kinds == 1 else f"{kinds} semaphores"
        label = f"1,000 pending awaits on {where}"
        if row is None or row.error or not samples:
            g.append((label, "not measured", None))
            continue
        threads = max(t for t, _ in samples)
        slowest = max(s for _, s in samples)
        g.append((label, f"at most {threads} helper threads, all done {slowest:.3f} s after "
                         f"release, worst of {len(samples)} (<= {MAX_HELPERS}, <= "
                         f"{SCALE_DEADLINE_S:.0f} s)",
                  threads <= MAX_HELPERS and slowest <= SCALE_DEADLINE_S))
    row = by_name.get(SHUTDOWN_ROW)
    if row is None or row.error or not _shutdown or not _shutdown[0]:
        g.append(("asyncio.run() ends with 100 pending waits", "not measured", None))
    else:
        worst = max(_shutdown[0])
        g.append(("asyncio.run() ends with 100 pending waits",
                  f"worst {worst:.3f} s of {len(_shutdown[0])} (<= {SHUTDOWN_S} s)",
                  worst <= SHUTDOWN_S))
    return g
