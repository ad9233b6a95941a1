"""Load: many processes on one semaphore, one queue and one segment, with nothing lost,
duplicated or corrupted."""

from __future__ import annotations

import os
import random
import struct
import zlib

import pytest

import varnel
from conftest import asleep_in, wait_until

pytestmark = pytest.mark.load

COUNTER = struct.Struct("<q")


def test_counter_incremented_under_semaphore(make_sem, make_shm, child):
    processes, increments = 8, 5000
    lock = make_sem(initial_value=1)
    shm = make_shm(size=COUNTER.size)
    shm.write(COUNTER.pack(0))

    def worker():
        lock.undo = True
        read, write, acquire, release = shm.read, shm.write, lock.acquire, lock.release
        for _ in range(increments):
            acquire()
            (n,) = COUNTER.unpack(read(COUNTER.size))
            write(COUNTER.pack(n + 1))
            release()
        return os.getpid()

    workers = [child(worker) for _ in range(processes)]
    assert sorted(w.result(timeout=120) for w in workers) == sorted(w.pid for w in workers)
    assert COUNTER.unpack(shm.read(COUNTER.size)) == (processes * increments,)
    # Each worker's undo records summed to zero, so its exit left the value alone.
    assert lock.value == 1


# A message: producer, sequence number, body length, body, then a CRC-32 of all of it.
HEADER = struct.Struct("<IIH")
STOP_TYPE = 1000


def make_message(producer: int, seq: int) -> bytes:
    rnd = random.Random(producer * 1_000_003 + seq)
    body = rnd.randbytes(rnd.randrange(0, 120))
    head = HEADER.pack(producer, seq, len(body)) + body
    return head + struct.pack("<I", zlib.crc32(head))


def check_message(data: bytes, mtype: int) -> tuple[int, int] | None:
    """(producer, seq) of an intact message, None for a corrupted one."""
    if len(data) < HEADER.size + 4 or zlib.crc32(data[:-4]) != struct.unpack("<I", data[-4:])[0]:
        return None
    producer, seq, n = HEADER.unpack_from(data)
    if len(data) != HEADER.size + n + 4 or mtype != producer + 1:
        return None
    return producer, seq


def test_producers_and_consumers_lose_nothing(make_mq, child):
    producers, consumers, total = 4, 4, 10_000
    per_producer = total // producers
    q = make_mq(max_message_size=256)
    q.max_size = 2048  # a small queue, so that it fills and senders block

    def produce(p: int):
        for seq in range(per_producer):
            q.send(make_message(p, seq), type=p + 1)
        return p

    def consume():
        got, bad = [], 0
        while True:
            data, mtype = q.receive()
            if mtype == STOP_TYPE:
                return got, bad
            ident = check_message(data, mtype)
            if ident is None:
                bad += 1
            else:
                got.append(ident)

    senders = [child(produce, p) for p in range(producers)]
    # Consumers start only once the queue is full and every sender sleeps in msgsnd.
    wait_until(lambda: all(asleep_in(s.pid, "msgsnd") for s in senders),
               what="every sender blocked on the full queue")
    receivers = [child(consume) for _ in range(consumers)]
    assert sorted(s.result(timeout=120) for s in senders) == list(range(producers))
    # Every data message is on the queue or taken before these, so each consumer takes all it
    # can and then exactly one of these.
    for _ in range(consumers):
        q.send(b"", type=STOP_TYPE)
    received: list[tuple[int, int]] = []
    corrupted = 0
    for r in receivers:
        got, bad = r.result(timeout=120)
        received += got
        corrupted += bad
    assert corrupted == 0
    assert len(received) == total  # nothing lost or duplicated ...
    assert set(received) == {(p, s) for p in range(producers) for s in range(per_producer)}
    assert q.current_messages == 0


def test_twenty_processes_attach_and_detach(make_sem, make_shm, child):
    n = 20
    shm = make_shm(size=4096)
    shm.detach()
    # One "go" per phase: with a single one, a child quick through phase 2 could take a second
    # phase-2 token at phase 3 and leave a slower child waiting at phase 2 for ever.
    ready, gos = make_sem(), [make_sem() for _ in range(3)]
    assert shm.number_attached == 0

    def phase_done(phase: int):
        ready.release()
        gos[phase].acquire(timeout=60)

    def kid(i: int):
        seg = varnel.attach(shm.id)
        seg.write(bytes([i + 1]), i)
        phase_done(0)  # 1: attached
        seg.detach()
        phase_done(1)  # 2: detached
        ro = varnel.attach(shm.id, flags=varnel.SHM_RDONLY)
        seen = ro.read(n)
        phase_done(2)  # 3: attached read-only; the exit detaches
        return seen

    def next_phase(phase: int, attached: int):
        try:
            ready.acquire(delta=n, timeout=60)
        except varnel.BusyError:
            # Say what became of the children that never arrived.
            arrived = ready.value
            outcomes = []
            for k in kids:
                try:
                    outcomes.append(repr(k.result(timeout=1)))
                except Exception as exc:  # a child's own exception, or ChildError
                    outcomes.append(f"{type(exc).__name__}: {exc}")
            pytest.fail(f"{arrived} of {n} children arrived; the children: {outcomes}")
        assert shm.number_attached == attached
        gos[phase].release(delta=n)

    kids = [child(kid, i) for i in range(n)]
    next_phase(0, n)
    next_phase(1, 0)
    next_phase(2, n)
    everyone = bytes(range(1, n + 1))
    assert [k.result(timeout=60) for k in kids] == [everyone] * n
    assert shm.number_attached == 0
    shm.attach()
    assert shm.number_attached == 1
    assert shm.read(n) == everyone
