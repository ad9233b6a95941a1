"""Messages of every size class, around the size up to which send and receive reuse a buffer that
each thread owns: contents intact on the smallest thread stack Python allows, no buffer shared
between threads, and nothing left behind by threads that end."""

from __future__ import annotations

import errno
import os
import threading

import pytest

import varnel
from conftest import run_in_child

REUSED = 8192  # the kernel's default MSGMAX: messages up to this size reuse the thread's buffer


def smallest_stack() -> int:
    """The smallest thread stack this interpreter accepts: 32 KiB up to 3.13, more from 3.14."""
    previous = threading.stack_size()
    for size in range(32768, 1 << 20, 4096):
        try:
            threading.stack_size(size)
        except ValueError:
            continue
        threading.stack_size(previous)
        return size
    raise AssertionError("no thread stack size below 1 MiB accepted")


SMALLEST_STACK = smallest_stack()


def read_sysctl(name: str) -> int:
    with open(f"/proc/sys/kernel/{name}") as f:
        return int(f.read())


def pattern(size: int, seed: int) -> bytes:
    """Bytes that differ at every offset between two seeds that differ modulo 256."""
    period = bytes((i * 7 + seed) & 0xFF for i in range(256))
    return (period * (size // 256 + 1))[:size]


def in_threads(*targets) -> None:
    """Runs each target in a thread of its own on the smallest stack, all at once, and re-raises
    the first exception one of them raised."""
    errors: list[BaseException] = []

    def guarded(target):
        def run():
            try:
                target()
            except BaseException as exc:
                errors.append(exc)

        return run

    previous = threading.stack_size(SMALLEST_STACK)
    try:
        threads = [threading.Thread(target=guarded(t)) for t in targets]
    finally:
        threading.stack_size(previous)
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive(), "a thread did not finish"
    if errors:
        raise errors[0]


# The receiver's buffer follows its max_message_size; the sender's record follows the message.
@pytest.mark.parametrize(
    "max_message_size, size",
    [
        (2048, 0),
        (2048, 1),
        (REUSED, REUSED),  # the largest message that takes the thread's buffer
        (REUSED + 1, REUSED),  # a receive buffer one above it comes from the heap
        (REUSED + 1, REUSED + 1),  # so does the record of a message one above it
        (1 << 20, 3000),
        (1 << 20, 1 << 20),
    ],
)
def test_every_size_class_on_the_smallest_stack(make_mq, max_message_size, size):
    sender = make_mq(max_message_size=max_message_size)
    receiver = varnel.MessageQueue(sender.key, max_message_size=max_message_size)
    message = pattern(size, size)
    sendable = size <= read_sysctl("msgmax")
    received: list[tuple[bytes, int]] = []

    def send() -> None:
        if sendable:
            sender.send(message, type=7)
        else:
            # Larger than the kernel takes: the record is built all the same, and the kernel says
            # no, as before.
            with pytest.raises(OSError) as excinfo:
                sender.send(message, type=7)
            assert excinfo.value.errno == errno.EINVAL

    def receive() -> None:
        if sendable:
            received.append(receiver.receive())

    # The receive waits for the send when it runs first, with its buffer already taken.
    in_threads(receive, send)
    if sendable:
        assert received == [(message, 7)]
    assert sender.current_messages == 0


def test_threads_never_share_a_buffer(make_mq):
    # Each thread sends and receives its own messages at full reused size, all threads at once
    # (with the interpreter lock released while they wait, or without any on the free-threaded
    # build): a buffer seen by two threads would hand one thread's bytes to another.
    threads = 6
    rounds = 300
    queues = [make_mq(max_message_size=REUSED) for _ in range(threads)]

    def worker(index: int):
        def run() -> None:
            q = queues[index]
            for r in range(rounds):
                message = pattern(REUSED - (r % 3), index * 31 + r)
                q.send(message, type=index + 1)
                assert q.receive() == (message, index + 1)

        return run

    in_threads(*(worker(i) for i in range(threads)))


class SendsFirst:
    """A block argument whose truth test sends a message of its own on the same queue."""

    def __init__(self, q: varnel.MessageQueue, message: bytes) -> None:
        self.q = q
        self.message = message

    def __bool__(self) -> bool:
        self.q.send(self.message, type=2)
        return True


@pytest.mark.parametrize("size", [10, REUSED])
def test_send_inside_the_truth_test_of_block(make_mq, size):
    q = make_mq(max_message_size=REUSED)
    outer, inner = pattern(size, 1), pattern(size, 2)
    q.send(outer, block=SendsFirst(q, inner), type=1)
    assert q.receive(False, 2) == (inner, 2)
    assert q.receive(False, 1) == (outer, 1)


def _thread_lifetimes(key: int, lifetimes: int) -> tuple[int, int]:
    """Resident memory after a first batch of threads and after all of them; each thread sends
    and receives one message and ends."""
    q = varnel.MessageQueue(key, max_message_size=REUSED)
    message = b"t" * REUSED
    page = os.sysconf("SC_PAGE_SIZE")

    def resident() -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    def one() -> None:
        q.send(message)
        q.receive()

    warm = 500
    before = 0
    for i in range(lifetimes):
        if i == warm:
            before = resident()
        t = threading.Thread(target=one)
        t.start()
        t.join()
    return before, resident()


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def test_ended_threads_leave_no_buffers_behind(mq):
    # Every thread gets a buffer of 8 KiB with its first message: kept after the thread ends, the
    # 10,000 threads would hold 80 MiB.
    if under_address_sanitizer():
        pytest.skip("the sanitizer's allocator keeps freed memory in quarantine")
    lifetimes = 10_000
    before, after = run_in_child(_thread_lifetimes, mq.key, lifetimes, timeout=120)
    assert after - before < 8 * 1024 * 1024, (before, after)
