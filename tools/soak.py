#!/usr/bin/env python3
"""Soak: a million calls of each common operation and a hundred thousand failing calls of each
kind, with the process's resident memory measured after a warm-up and at the end.

Fails when the memory grew by more than 1 MiB after the warm-up, when a call gave a wrong
result, or when a kernel object that the soak made is still there at the end.

    python tools/soak.py [--calls N] [--failing N] [--limit BYTES]
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

import varnel

PAYLOAD = bytes(range(64))


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def kernel_ids() -> set[tuple[str, int]]:
    ids = set()
    for kind in ("sem", "shm", "msg"):
        with open(f"/proc/sysvipc/{kind}") as f:
            next(f)
            for line in f:
                ids.add((kind, int(line.split()[1])))
    return ids


class Objects:
    """Everything the soak works on, removed again by close() whatever happened."""

    def __init__(self) -> None:
        self.made: list[tuple[str, int]] = []
        self.shm: varnel.SharedMemory | None = None

    def open(self) -> None:
        self.sem = self._sem(initial_value=1)
        self.sem_zero = self._sem()
        self.sem_zero.block = False
        self.sem_full = self._sem(initial_value=varnel.SEMAPHORE_VALUE_MAX)
        self.sem_gone = self._sem()
        varnel.remove_semaphore(self.sem_gone.id)
        self.mq = self._mq()
        self.mq_empty = self._mq()
        self.mq_full = self._mq(max_message_size=64)
        self.mq_full.max_size = 64
        self.mq_full.send(PAYLOAD)
        self.shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=4096)
        self.made.append(("shm", self.shm.id))

    def _sem(self, **kwargs) -> varnel.Semaphore:
        s = varnel.Semaphore(None, varnel.IPC_CREX, **kwargs)
        self.made.append(("sem", s.id))
        return s

    def _mq(self, **kwargs) -> varnel.MessageQueue:
        q = varnel.MessageQueue(None, varnel.IPC_CREX, **kwargs)
        self.made.append(("msg", q.id))
        return q

    def close(self) -> None:
        if self.shm is not None and self.shm.attached:
            self.shm.detach()
        remove = {
            "sem": varnel.remove_semaphore,
            "shm": varnel.remove_shared_memory,
            "msg": varnel.remove_message_queue,
        }
        for kind, ident in self.made:
            try:
                remove[kind](ident)
            except varnel.ExistentialError:
                pass


def workloads(o: Objects) -> list[tuple[str, callable]]:
    """(name, loop(n)) pairs; each loop makes n calls of its kind (a pair makes n of each)."""

    def acquire_release(n: int) -> None:
        acquire, release = o.sem.acquire, o.sem.release
        for _ in range(n):
            acquire()
            release()

    def send_receive(n: int) -> None:
        send, receive = o.mq.send, o.mq.receive
        for _ in range(n):
            send(PAYLOAD)
            if receive()[0] != PAYLOAD:
                raise AssertionError("receive returned other bytes than were sent")

    def write_read(n: int) -> None:
        write, read = o.shm.write, o.shm.read
        for _ in range(n):
            write(PAYLOAD, 128)
            if read(64, 128) != PAYLOAD:
                raise AssertionError("read returned other bytes than were written")

    def attribute(n: int) -> None:
        s = o.sem
        for _ in range(n):
            if s.value != 1:
                raise AssertionError("value read other than 1")

    def failing(call, exc):
        def loop(n: int) -> None:
            for _ in range(n):
                try:
                    call()
                except exc:
                    pass
                else:
                    raise AssertionError(f"{call} did not fail")

        return loop

    return [
        ("acquire/release", acquire_release),
        ("send/receive", send_receive),
        ("write/read", write_read),
        ("attribute read", attribute),
        ("failing acquire", failing(o.sem_zero.acquire, varnel.BusyError)),
        ("failing release", failing(o.sem_full.release, ValueError)),
        ("failing send", failing(lambda: o.mq_full.send(PAYLOAD, False), varnel.BusyError)),
        ("failing receive", failing(lambda: o.mq_empty.receive(False), varnel.BusyError)),
        ("failing write", failing(lambda: o.shm.write(PAYLOAD, 4090), ValueError)),
        ("failing read", failing(lambda: o.shm.read(64, 4096), ValueError)),
        ("failing attribute read",
         failing(lambda: o.sem_gone.value, varnel.ExistentialError)),
    ]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=10**6)
    ap.add_argument("--failing", type=int, default=10**5)
    ap.add_argument("--warmup", type=int, default=20_000)
    ap.add_argument("--limit", type=int, default=1 << 20, help="allowed growth in bytes")
    args = ap.parse_args()

    o = Objects()
    ok = True
    try:
        o.open()
        loops = workloads(o)
        for _, loop in loops:
            loop(args.warmup)
        gc.collect()
        start = rss()
        t0 = time.monotonic()
        for name, loop in loops:
            n = args.failing if name.startswith("failing") else args.calls
            t = time.monotonic()
            loop(n)
            print(f"  {name}: {n} in {time.monotonic() - t:.2f} s")
        gc.collect()
        growth = rss() - start
        print(f"soak: {time.monotonic() - t0:.1f} s, resident memory grew by {growth} bytes "
              f"(limit {args.limit})")
        if growth > args.limit:
            print("soak: memory grew beyond the limit")
            ok = False
    finally:
        o.close()
    left = kernel_ids() & set(o.made)
    if left:
        print(f"soak: kernel objects left behind: {sorted(left)}")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
