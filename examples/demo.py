"""varnel at work: a producer and a consumer process.

They find three kernel objects by their keys: a message queue that carries typed messages from
the producer to the consumer, a shared memory segment that holds a tally both of them keep up to
date, and a semaphore that guards the segment so that their updates never interleave. The main
process creates the objects, starts the two, prints a summary and removes every object, also
when it is interrupted (Ctrl-C).

    python examples/demo.py [COUNT]
"""

from __future__ import annotations

import contextlib
import os
import signal
import struct
import sys
import time
import traceback
from typing import Callable

import varnel

# Message types. A receiver may ask for one type only; this one takes them in order.
NOTE, SAMPLE, STOP = 1, 2, 3

# The segment's tally: messages and bytes sent, then received (native unsigned 64-bit integers).
TALLY = struct.Struct("=4Q")
SENT, RECEIVED = 0, 2

Keys = tuple[int, int, int]


def say(who: str, text: str) -> None:
    # One write per line, so that the lines of the processes never run into each other.
    sys.stdout.write(f"{who:>8}: {text}\n")
    sys.stdout.flush()


def open_objects(keys: Keys) -> tuple[varnel.Semaphore, varnel.SharedMemory, varnel.MessageQueue]:
    sem_key, shm_key, mq_key = keys
    lock = varnel.Semaphore(sem_key)
    lock.undo = True  # should this process die holding the lock, the kernel gives it back
    return lock, varnel.SharedMemory(shm_key), varnel.MessageQueue(mq_key)


def count_in_tally(lock: varnel.Semaphore, memory: varnel.SharedMemory, at: int, nbytes: int) -> None:
    with lock:  # read-modify-write of shared bytes: one process at a time
        tally = list(TALLY.unpack_from(memory))  # works on the segment in place
        tally[at] += 1
        tally[at + 1] += nbytes
        TALLY.pack_into(memory, 0, *tally)


def producer(keys: Keys, count: int) -> None:
    lock, memory, queue = open_objects(keys)
    for i in range(1, count + 1):
        if i % 2:
            kind, payload = NOTE, f"note {i}: all is well".encode()
        else:
            kind, payload = SAMPLE, struct.pack("=d", 20.0 + i / 4)
        queue.send(payload, type=kind)
        count_in_tally(lock, memory, SENT, len(payload))
        say("producer", f"sent message {i} (type {kind}, {len(payload)} bytes)")
    queue.send(b"", type=STOP)


def consumer(keys: Keys) -> None:
    lock, memory, queue = open_objects(keys)
    while True:
        payload, kind = queue.receive()
        if kind == STOP:
            break
        count_in_tally(lock, memory, RECEIVED, len(payload))
        if kind == NOTE:
            say("consumer", f"got a note: {payload.decode()!r}")
        else:
            say("consumer", f"got a sample: {struct.unpack('=d', payload)[0]:.2f}")


def start(work: Callable[..., None], *args: object) -> int:
    sys.stdout.flush()  # or the child would print the parent's buffered lines again
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            work(*args)
        except KeyboardInterrupt:
            code = 130
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.stdout.flush()
        os._exit(code)  # never return into the parent's code, nor run its cleanup
    return pid


def stop(pids: list[int]) -> None:
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    # Treat a polite kill like Ctrl-C, so that the cleanup below runs either way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    with contextlib.ExitStack() as cleanup:  # removes what was made, in reverse order
        lock = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)
        cleanup.callback(lock.remove)
        memory = varnel.SharedMemory(None, varnel.IPC_CREX, size=TALLY.size, init_character=b"\0")
        cleanup.callback(memory.remove)
        cleanup.callback(memory.detach)
        queue = varnel.MessageQueue(None, varnel.IPC_CREX)
        cleanup.callback(queue.remove)
        keys = (lock.key, memory.key, queue.key)
        say("main", f"semaphore key {keys[0]}, segment key {keys[1]}, queue key {keys[2]}")

        began = time.perf_counter()
        pids = [start(consumer, keys), start(producer, keys, count)]
        cleanup.callback(stop, pids)  # only does something if we leave early
        failed = 0
        while pids:
            status = os.waitpid(pids[0], 0)[1]
            pids.pop(0)
            failed += os.waitstatus_to_exitcode(status) != 0
        elapsed = time.perf_counter() - began

        sent, sent_bytes, received, received_bytes = TALLY.unpack_from(memory)
        say("main", f"{received} messages and {received_bytes} bytes moved in {elapsed:.3f} s")
        return 0 if not failed and (sent, sent_bytes) == (received, received_bytes) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; every object was removed", file=sys.stderr)
        sys.exit(130)
