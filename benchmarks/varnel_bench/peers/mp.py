"""multiprocessing: its Semaphore, Pipe, Queue and shared_memory."""

from __future__ import annotations

import multiprocessing
from typing import TYPE_CHECKING, Callable

from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench


def semaphore_pair() -> Callable[[int], float]:
    mp_sem = multiprocessing.get_context("fork").Semaphore(1)
    return timed("a(); r()", a=mp_sem.acquire, r=mp_sem.release)


def pipe_round_trip(bench: "Bench", msg: bytes) -> Callable[[int], float]:
    # send_bytes/recv_bytes, the faster form that skips pickling.
    ctx = multiprocessing.get_context("fork")

    def run(n: int) -> float:
        a, b = ctx.Pipe()
        try:
            return bench.round_trip("a.send_bytes(m); a.recv_bytes()",
                                    "b.recv_bytes(); b.send_bytes(m)", a=a, b=b, m=msg)(n)
        finally:
            a.close()
            b.close()

    return run


def queue_round_trip(bench: "Bench", msg: bytes) -> Callable[[int], float]:
    ctx = multiprocessing.get_context("fork")

    def run(n: int) -> float:
        # Fresh queues per trial (the killed partner may hold their locks), closed and joined
        # before the next fork, so that no feeder thread is alive when a partner is forked.
        q1, q2 = ctx.Queue(), ctx.Queue()
        try:
            return bench.round_trip("q1.put(m); q2.get()", "q1.get(); q2.put(m)",
                                    q1=q1, q2=q2, m=msg)(n)
        finally:
            for q in (q1, q2):
                q.close()
                q.join_thread()

    return run


def shared_memory_rows(bench: "Bench", group: str, c_in: str, c_out: str, src: bytes,
                       dst: bytearray) -> None:
    """Copies in and out of a multiprocessing.shared_memory segment of len(src) bytes."""
    big = len(src)
    pshm = bench.res.posix_segment(big)
    pshm.buf[:] = src
    bench.alt("shared_memory buf in", group, c_in, timed("buf[:] = src", buf=pshm.buf, src=src),
              big)
    bench.alt("shared_memory buf out", group, c_out,
              timed("dst[:] = buf", buf=pshm.buf, dst=memoryview(dst)), big)
    bench.alt("shared_memory bytes(buf)", group, c_out, timed("bytes(buf)", buf=pshm.buf), big)
