"""Round trips between two processes: a semaphore pair and a queue with two message types,
against C, a pair of pipes, multiprocessing.Pipe and multiprocessing.Queue."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..peers import c, mp, posix
from ..shared import MAX_MESSAGE_SIZE

if TYPE_CHECKING:
    from ..harness import Bench

ROUND_TRIP_BYTES = 64


def add_rows(bench: "Bench") -> None:
    ids, v = bench.ids, bench.v
    cpu_b = bench.cpus[1]
    msg = b"m" * ROUND_TRIP_BYTES
    g = "round trip"
    qlimit = f"C queue round trip {ROUND_TRIP_BYTES} B"
    c.row(bench, "C semaphore round trip", g, "sem-rt", ids.rt_a, ids.rt_b, cpu_b)
    c.row(bench, qlimit, g, "msg-rt", ids.rtq_id, ROUND_TRIP_BYTES, MAX_MESSAGE_SIZE, cpu_b)
    bench.vrow("varnel semaphore round trip", g, "C semaphore round trip",
               lambda: bench.round_trip("a.release(); b.acquire()", "a.acquire(); b.release()",
                                        a=v.rt_a, b=v.rt_b), needs="sem")
    bench.vrow(f"varnel queue round trip {ROUND_TRIP_BYTES} B", g, qlimit,
               lambda: bench.round_trip("q.send(m, type=1); q.receive(type=2)",
                                        "q.receive(type=1); q.send(m, type=2)", q=v.rtq, m=msg),
               needs="mq")
    bench.alt(f"os.pipe round trip {ROUND_TRIP_BYTES} B", g, qlimit,
              posix.pipe_round_trip(bench, msg))
    bench.alt(f"multiprocessing.Pipe round trip {ROUND_TRIP_BYTES} B", g, qlimit,
              mp.pipe_round_trip(bench, msg))
    bench.alt(f"multiprocessing.Queue round trip {ROUND_TRIP_BYTES} B", g, qlimit,
              mp.queue_round_trip(bench, msg))
