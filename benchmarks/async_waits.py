#!/usr/bin/env python3
"""Awaitable waits against the blocking calls and against asyncio.to_thread, printed as a table.

Rows (goal in brackets):
  fast path      `await sem.acquire_async(); sem.release()` against `sem.acquire(); sem.release()`
                 in the same coroutine [<= 1.5x]; `q.send(m); await q.receive_async()` against
                 `q.send(m); q.receive()` [<= 1.5x]
  wake           a round trip to an echo process awaiting receive_async, against the same awaiting
                 asyncio.to_thread(q.receive) [<= 1.0x] and against the blocking round trip
                 [<= 1.5x]
  scale          1,000 pending awaits on one semaphore, and spread over 200: the helper threads
                 they use [<= 32], and the time from their release until all have completed
                 [<= 10 s]
  shutdown       asyncio.run() returning with 100 pending waits, which it cancels [<= 0.5 s]

Each timing is the median of several rounds; the ratio pairs run interleaved in the same process.
Usage: python benchmarks/async_waits.py [--rounds N]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
import warnings
from typing import Any

import varnel


def median_ns(samples: list[float]) -> float:
    return statistics.median(samples) * 1e9


async def fast_path(rounds: int, n: int) -> list[tuple[str, float, float]]:
    sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)
    q = varnel.MessageQueue(None, varnel.IPC_CREX)
    try:
        blocking_sem, async_sem, blocking_q, async_q = [], [], [], []
        for _ in range(rounds):
            t = time.perf_counter()
            for _ in range(n):
                sem.acquire()
                sem.release()
            blocking_sem.append((time.perf_counter() - t) / n)
            t = time.perf_counter()
            for _ in range(n):
                await sem.acquire_async()
                sem.release()
            async_sem.append((time.perf_counter() - t) / n)
            t = time.perf_counter()
            for _ in range(n):
                q.send(b"m")
                q.receive()
            blocking_q.append((time.perf_counter() - t) / n)
            t = time.perf_counter()
            for _ in range(n):
                q.send(b"m")
                await q.receive_async()
            async_q.append((time.perf_counter() - t) / n)
        return [
            ("fast path: acquire + release", median_ns(async_sem), median_ns(blocking_sem)),
            ("fast path: send + receive", median_ns(async_q), median_ns(blocking_q)),
        ]
    finally:
        sem.remove()
        q.remove()


def echo(key: int) -> None:
    """Answers every message of type 1 with the same text as type 2, until it gets b"stop"."""
    q = varnel.MessageQueue(key)
    while True:
        text, _ = q.receive(type=1)
        if text == b"stop":
            return
        q.send(text, type=2)


def round_trips(rounds: int, n: int) -> list[tuple[str, float, float]]:
    q = varnel.MessageQueue(None, varnel.IPC_CREX)
    pid = os.fork()
    if pid == 0:
        try:
            echo(q.key)
        finally:
            os._exit(0)
    try:
        blocking, awaited, threaded = [], [], []

        async def by_await() -> float:
            t = time.perf_counter()
            for _ in range(n):
                q.send(b"ping")
                await q.receive_async(type=2)
            return (time.perf_counter() - t) / n

        async def by_thread() -> float:
            t = time.perf_counter()
            for _ in range(n):
                q.send(b"ping")
                await asyncio.to_thread(q.receive, True, 2)
            return (time.perf_counter() - t) / n

        async def main() -> None:
            for _ in range(rounds):
                t = time.perf_counter()
                for _ in range(n):
                    q.send(b"ping")
                    q.receive(type=2)
                blocking.append((time.perf_counter() - t) / n)
                awaited.append(await by_await())
                threaded.append(await by_thread())

        asyncio.run(main())
        q.send(b"stop")
        floor, plain = pipe_round_trips(rounds, n)
        return [
            ("wake: round trip, receive_async / to_thread", median_ns(awaited),
             median_ns(threaded)),
            ("wake: round trip, receive_async / blocking", median_ns(awaited),
             median_ns(blocking)),
            # What any wake through the loop costs: no varnel, no thread, a pipe and add_reader.
            ("  for scale: pipe round trip, add_reader / blocking", floor, plain),
        ]
    finally:
        os.waitpid(pid, 0)
        q.remove()


def pipe_round_trips(rounds: int, n: int) -> tuple[float, float]:
    """A round trip to an echo process over two pipes: awaited through asyncio's add_reader,
    and blocking; the floor of any wake through the loop."""
    a_read, a_write = os.pipe()
    b_read, b_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            while os.read(a_read, 1) != b"q":
                os.write(b_write, b"x")
        finally:
            os._exit(0)
    try:
        awaited, blocking = [], []

        async def main() -> None:
            loop = asyncio.get_running_loop()
            future: Any = None

            def ready() -> None:
                os.read(b_read, 1)
                future.set_result(None)

            loop.add_reader(b_read, ready)
            for _ in range(rounds):
                t = time.perf_counter()
                for _ in range(n):
                    future = loop.create_future()
                    os.write(a_write, b"x")
                    await future
                awaited.append((time.perf_counter() - t) / n)
                t = time.perf_counter()
                for _ in range(n):
                    os.write(a_write, b"x")
                    os.read(b_read, 1)
                blocking.append((time.perf_counter() - t) / n)
            loop.remove_reader(b_read)

        asyncio.run(main())
        return median_ns(awaited), median_ns(blocking)
    finally:
        os.write(a_write, b"q")
        os.waitpid(pid, 0)
        for fd in (a_read, a_write, b_read, b_write):
            os.close(fd)


def helper_threads(baseline: int) -> int:
    return len(os.listdir("/proc/self/task")) - baseline


def scale(kinds: int) -> tuple[int, float]:
    """1,000 pending acquires spread over `kinds` semaphores: the most helper threads seen while
    they wait, and the seconds from their release until all have completed."""
    sems = [varnel.Semaphore(None, varnel.IPC_CREX) for _ in range(kinds)]
    try:
        async def main() -> tuple[int, float]:
            tasks = [asyncio.ensure_future(sems[i % kinds].acquire_async()) for i in range(1000)]
            threads = 0
            for _ in range(20):
                await asyncio.sleep(0.01)
                # Every thread of the process but the main one is a waiter.
                threads = max(threads, len(os.listdir("/proc/self/task")) - 1)
            t = time.perf_counter()
            for sem in sems:
                sem.release(delta=1000 // kinds)
            await asyncio.gather(*tasks)
            return threads, time.perf_counter() - t

        return asyncio.run(main())
    finally:
        for sem in sems:
            sem.remove()


def shutdown() -> float:
    sem = varnel.Semaphore(None, varnel.IPC_CREX)
    q = varnel.MessageQueue(None, varnel.IPC_CREX)
    try:
        async def main() -> float:
            for i in range(100):
                asyncio.ensure_future(sem.acquire_async() if i % 2 else q.receive_async())
            await asyncio.sleep(0.2)
            return time.perf_counter()

        started = asyncio.run(main())
        return time.perf_counter() - started
    finally:
        sem.remove()
        q.remove()


def main() -> int:
    # The echo processes are forked while idle waiter threads of earlier rows may be alive; they
    # hold nothing that the children need, which only make blocking calls.
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    rows = asyncio.run(fast_path(args.rounds, 20_000)) + round_trips(args.rounds, 2_000)
    goals = [1.5, 1.5, 1.0, 1.5, None]
    print(f"varnel {varnel.VERSION}, Python {sys.version.split()[0]}")
    print(f"{'row':48} {'async':>10} {'against':>10} {'ratio':>7} {'goal':>6}  met")
    met_all = True
    for (name, mine, other), goal in zip(rows, goals):
        ratio = mine / other
        if goal is None:
            print(f"{name:48} {mine:8.0f}ns {other:8.0f}ns {ratio:7.2f}")
            continue
        met = ratio <= goal
        met_all &= met
        print(f"{name:48} {mine:8.0f}ns {other:8.0f}ns {ratio:7.2f} {goal:6.2f}  "
              f"{'yes' if met else 'NO'}")
    for kinds in (1, 200):
        threads, seconds = scale(kinds)
        where = "one semaphore" if kinds == 1 else f"{kinds} semaphores"
        print(f"{'scale: 1000 awaits on ' + where + ', threads':48} {threads:10d} {'':>10} "
              f"{'':>7} {32:6d}  {'yes' if threads <= 32 else 'NO'}")
        print(f"{'scale: ... all complete after release (s)':48} {seconds:10.3f} {'':>10} "
              f"{'':>7} {10:6d}  {'yes' if seconds <= 10 else 'NO'}")
        met_all &= threads <= 32 and seconds <= 10
    took = shutdown()
    print(f"{'shutdown: asyncio.run, 100 pending waits (s)':48} {took:10.3f} {'':>10} {'':>7} "
          f"{0.5:6.2f}  {'yes' if took <= 0.5 else 'NO'}")
    met_all &= took <= 0.5
    return 0 if met_all else 1


if __name__ == "__main__":
    sys.exit(main())
