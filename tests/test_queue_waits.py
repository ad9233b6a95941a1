"""Message queue waits with a deadline, receiving into the caller's memory, the receive flags,
and SharedMemory.read_into. Second processes are real processes, signals are real signals."""

from __future__ import annotations

import array
import errno
import mmap
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import varnel
from conftest import run_in_child, wait_until
from test_interop import peer, peer_exe  # noqa: F401  (fixtures)

FULL = "The queue is full, or a system-wide limit on the number of queue messages has been reached"
NO_MESSAGE = "No available messages of the specified type"

TIMEOUT_TEXT = "The timeout must be None or a non-negative number"
FLAGS_TEXT = "The flags must be 0 or a combination of MSG_NOERROR and MSG_EXCEPT"


# x86-64 system call numbers, as /proc/<pid>/task/<tid>/syscall shows them while a thread waits.
SYS_MSGSND = 69
SYS_MSGRCV = 70


def wait_in_syscall(nr: int, pid: int, tid: int, timeout: float = 30.0) -> None:
    """Blocks until the thread waits in system call nr; usable in a child process too."""
    deadline = time.monotonic() + timeout
    path = f"/proc/{pid}/task/{tid}/syscall"
    while True:
        try:
            with open(path) as f:
                if f.read().split(" ", 1)[0] == str(nr):
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"thread {tid} never waited in system call {nr}")
        time.sleep(0.005)


def start_thread(fn, *args) -> threading.Thread:
    t = threading.Thread(target=fn, args=args, daemon=True)
    t.start()
    return t


def fill(q: varnel.MessageQueue) -> None:
    """Leaves the queue full: a byte limit of 16 and one message of 16 bytes."""
    q.max_size = 16
    q.send(b"f" * 16, block=False)


def run_script(source: str, *args: object, env: dict[str, str] | None = None) -> str:
    """Runs source in a fresh interpreter (its own signal dispositions and timers) and returns
    what it printed; a failure shows the child's traceback."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source), *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout


def timers_of(pid: int | str = "self") -> int:
    with open(f"/proc/{pid}/timers") as f:
        return sum(1 for line in f if line.startswith("ID:"))


# --------------------------------------------------------------------------------------------
# The timeout argument


CALLS = {
    "receive": lambda q, **kw: q.receive(**kw),
    "receive_into": lambda q, **kw: q.receive_into(bytearray(64), **kw),
    "send": lambda q, **kw: q.send(b"payload", **kw),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("bad", [-1, -0.5, float("nan"), "1", [1], 2**64, -(2**70)])
def test_bad_timeout_is_refused_before_anything_moves(mq, call, bad):
    mq.send(b"stays", type=4)
    with pytest.raises(TypeError) as excinfo:
        CALLS[call](mq, timeout=bad)
    assert str(excinfo.value) == TIMEOUT_TEXT
    assert mq.current_messages == 1
    assert mq.receive(block=False) == (b"stays", 4)


@pytest.mark.parametrize("operation, text", [("receive", NO_MESSAGE), ("send", FULL)])
@pytest.mark.parametrize("timeout", [0, 0.05, 1])
def test_deadline_passes(mq, operation, text, timeout):
    if operation == "send":
        fill(mq)
    before = mq.current_messages
    start = time.monotonic()
    with pytest.raises(varnel.BusyError) as excinfo:
        CALLS[operation](mq, timeout=timeout)
    assert time.monotonic() - start >= timeout  # never earlier than the deadline
    assert str(excinfo.value) == text
    assert mq.current_messages == before


@pytest.mark.parametrize("operation", ["receive", "send"])
def test_false_block_answers_at_once_whatever_the_timeout(mq, operation):
    if operation == "send":
        fill(mq)
    # A wait of a day would hang the run; the non-blocking call returns at once.
    with pytest.raises(varnel.BusyError):
        CALLS[operation](mq, block=False, timeout=86400)


def _send_when_waiting(key: int, pid: int, tid: int) -> None:
    wait_in_syscall(SYS_MSGRCV, pid, tid)
    varnel.MessageQueue(key).send(b"in time", type=6)


def _receive_when_waiting(key: int, pid: int, tid: int) -> tuple[bytes, int]:
    wait_in_syscall(SYS_MSGSND, pid, tid)
    return varnel.MessageQueue(key).receive()


@pytest.mark.parametrize("timeout", [60, 60.0])
def test_message_arrives_from_another_process_before_the_deadline(mq, child, timeout):
    sender = child(_send_when_waiting, mq.key, os.getpid(), threading.get_native_id())
    assert mq.receive(timeout=timeout) == (b"in time", 6)
    sender.result(30)


def test_room_made_by_another_process_before_the_deadline(mq, child):
    fill(mq)
    receiver = child(_receive_when_waiting, mq.key, os.getpid(), threading.get_native_id())
    mq.send(b"second", type=5, timeout=60)
    assert receiver.result(30) == (b"f" * 16, 1)
    assert mq.receive(block=False) == (b"second", 5)


COUNT = 3000


def _send_all(key: int) -> int:
    q = varnel.MessageQueue(key)
    for i in range(COUNT):
        q.send(i.to_bytes(4, "little"), type=1 + i % 3)
        if i % 97 == 0:
            time.sleep(0.002)  # the receiver's short deadlines expire now and then
    return COUNT


def _receive_all(key: int) -> list[int]:
    q = varnel.MessageQueue(key)
    got = []
    for i in range(COUNT):
        got.append(int.from_bytes(q.receive()[0], "little"))
        if i % 97 == 0:
            time.sleep(0.002)  # the sender's short deadlines expire now and then
    return got


@pytest.mark.parametrize("side", ["timed receiver", "timed sender"])
def test_timed_calls_racing_another_process_lose_and_duplicate_nothing(mq, child, side):
    got: list[int] = []
    expired = 0
    if side == "timed receiver":
        peer_process = child(_send_all, mq.key)
        while len(got) < COUNT:
            try:
                got.append(int.from_bytes(mq.receive(timeout=0.001)[0], "little"))
            except varnel.BusyError:
                expired += 1
        assert peer_process.result(60) == COUNT
    else:
        mq.max_size = 64  # room for 16 messages
        peer_process = child(_receive_all, mq.key)
        i = 0
        while i < COUNT:
            try:
                mq.send(i.to_bytes(4, "little"), type=1 + i % 3, timeout=0.001)
                i += 1
            except varnel.BusyError:
                expired += 1
        got = peer_process.result(60)
    assert got == list(range(COUNT))
    assert mq.current_messages == 0


class Interrupted(Exception):
    pass


def _raise_interrupted(signum, frame):
    raise Interrupted("from the handler")


@pytest.mark.parametrize("operation", ["receive", "send"])
@pytest.mark.parametrize(
    "handler, expected, text",
    [
        (signal.default_int_handler, KeyboardInterrupt, ""),
        (_raise_interrupted, Interrupted, "from the handler"),
        (lambda signum, frame: None, varnel.Error, "Signaled while waiting"),
    ],
)
def test_signal_in_the_main_thread_during_a_timed_wait(mq, operation, handler, expected, text):
    if operation == "send":
        fill(mq)
    before = mq.current_messages
    nr = SYS_MSGSND if operation == "send" else SYS_MSGRCV
    main = threading.main_thread().ident
    tid = threading.get_native_id()

    def interrupt() -> None:
        wait_in_syscall(nr, os.getpid(), tid)
        signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        t = start_thread(interrupt)
        start = time.monotonic()
        with pytest.raises(expected) as excinfo:
            CALLS[operation](mq, timeout=120)
        elapsed = time.monotonic() - start
        t.join(10)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert str(excinfo.value) == text
    assert elapsed < 60  # promptly, not at the deadline
    assert mq.current_messages == before


# --------------------------------------------------------------------------------------------
# The timer and the private signal


def _timers_after_waits(key: int) -> tuple[int, int, int, int]:
    # A forked child starts without timers; the main thread makes one, and keeps it.
    q = varnel.MessageQueue(key)
    start = timers_of()
    for _ in range(2000):
        try:
            q.receive(timeout=0.0002)
        except varnel.BusyError:
            pass
    after_main = timers_of()

    def one_wait() -> None:
        try:
            q.receive(timeout=0.001)
        except varnel.BusyError:
            pass

    for _ in range(20):
        threads = [threading.Thread(target=one_wait) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # join() may return before the thread's own exit has run to its end.
    wait_until(lambda: timers_of() == after_main, 30, "the ended threads' timers to go")
    # A process forked after timed waits makes its own timer.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            q.receive(timeout=0.01)
        except varnel.BusyError:
            code = 0 if timers_of() == 1 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return start, after_main, timers_of(), os.waitstatus_to_exitcode(status)


def test_one_timer_per_thread_deleted_when_the_thread_ends(mq):
    assert run_in_child(_timers_after_waits, mq.key, timeout=120) == (0, 1, 1, 0)


HANDLERS_EVERYWHERE = """
    import signal, sys, threading, time, warnings
    import varnel

    seen = []
    def install():
        for s in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
            signal.signal(s, lambda signum, frame: seen.append(signum))

    q = varnel.MessageQueue(int(sys.argv[1]))
    if sys.argv[2] == "after":
        try:  # the module's handler is in place and its timer fired once
            q.receive(timeout=0.01)
        except varnel.BusyError:
            pass
    install()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            start = time.monotonic()
            try:
                q.receive(timeout=0.05)
            except varnel.BusyError:
                assert time.monotonic() - start >= 0.05
            else:
                raise AssertionError("received from an empty queue")
        # A message that comes while it looks is taken.
        threading.Timer(0.05, lambda: q.send(b"late", type=2)).start()
        assert q.receive(timeout=60) == (b"late", 2)
    kinds = [w.category.__name__ for w in caught]
    print(kinds.count("RuntimeWarning"), len(seen))
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_program_handlers_on_every_real_time_signal_see_nothing(mq, when):
    # One warning for the whole process, and no signal of the module reaches a handler.
    assert run_script(HANDLERS_EVERYWHERE, mq.key, when).split() == ["1", "0"]


CAUGHT_AND_TIMER = """
    import sys, varnel
    q = varnel.MessageQueue(int(sys.argv[1]))
    try:
        q.receive(timeout=0.005)
    except varnel.BusyError:
        pass
    caught = next(int(line.split()[1], 16) for line in open("/proc/self/status")
                  if line.startswith("SigCgt:"))
    signals = [int(line.split()[1].split("/")[0]) for line in open("/proc/self/timers")
               if line.startswith("signal:")]
    print(signals, [s for s in range(34, 65) if caught >> (s - 1) & 1])
"""


def test_signal_chosen_by_the_environment(mq):
    chosen = signal.SIGRTMIN + 3
    out = run_script(CAUGHT_AND_TIMER, mq.key, env={"VARNEL_INTERRUPT_SIGNAL": str(chosen)})
    assert out.split("] [") == [f"[{chosen}", f"{chosen}]\n"]


BLOCKING_THREAD = """
    import signal, sys, threading, varnel
    q = varnel.MessageQueue(int(sys.argv[1]))
    rt = set(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
    out = {}

    def worker():
        signal.pthread_sigmask(signal.SIG_BLOCK, rt)
        try:
            q.receive(timeout=0.05)
        except varnel.BusyError as exc:
            out["error"] = str(exc)
        out["still blocked"] = rt <= signal.pthread_sigmask(signal.SIG_BLOCK, [])
        out["pending"] = sorted(rt & signal.sigpending())

    t = threading.Thread(target=worker)
    t.start()
    t.join(60)
    print(out)
"""


def test_thread_that_blocks_the_signal_still_ends_its_wait(mq):
    out = run_script(BLOCKING_THREAD, mq.key)
    assert out.strip() == repr({"error": NO_MESSAGE, "still blocked": True, "pending": []})


# --------------------------------------------------------------------------------------------
# receive_into


def _buffers(make_shm):
    shm = make_shm(size=4096)
    yield "bytearray", bytearray(32), lambda b: bytes(b)
    whole = bytearray(48)
    yield "memoryview slice", memoryview(whole)[8:40], lambda b: bytes(b)
    yield "array", array.array("b", bytes(32)), lambda b: b.tobytes()
    m = mmap.mmap(-1, 32)
    yield "mmap", m, lambda b: b[:]
    yield "SharedMemory", shm, lambda b: b.read(32)


def test_receive_into_any_writable_buffer(mq, make_shm):
    for name, buf, contents in _buffers(make_shm):
        before = contents(buf)
        mq.send(b"sixteen bytes!!!", type=9)
        assert mq.receive_into(buf, timeout=5) == (16, 9), name
        assert contents(buf) == b"sixteen bytes!!!" + before[16:], name


def test_receive_into_zero_length_message_leaves_the_buffer(mq):
    buf = bytearray(b"untouched")
    mq.send(b"", type=3)
    assert mq.receive_into(buf) == (0, 3)
    assert buf == b"untouched"


@pytest.mark.parametrize(
    "target, exc",
    [
        (b"read-only bytes", TypeError),
        (memoryview(bytearray(64)).toreadonly(), TypeError),
        (12345, TypeError),
        (bytearray(4), OSError),  # too small: E2BIG
    ],
    ids=["bytes", "read-only view", "not a buffer", "too small"],
)
def test_receive_into_refusals_leave_the_message_queued(mq, target, exc):
    mq.send(b"a message of 24 bytes...", type=2)
    with pytest.raises(exc) as excinfo:
        mq.receive_into(target)
    if exc is OSError:
        assert excinfo.value.errno == errno.E2BIG
    assert mq.receive(block=False) == (b"a message of 24 bytes...", 2)


def test_receive_into_buffer_length_is_the_limit_not_max_message_size(make_mq):
    q = make_mq(max_message_size=16)
    q.send(b"x" * 16)
    big = bytearray(20000)  # beyond the reused record, and the object's limit
    q.send(b"y" * 10)
    assert q.receive_into(big) == (16, 1)
    assert q.receive_into(big) == (10, 1)
    assert big[:16] == b"y" * 10 + b"x" * 6


def test_receive_into_waits_and_expires_like_receive(mq):
    with pytest.raises(varnel.BusyError) as excinfo:
        mq.receive_into(bytearray(8), timeout=0.02)
    assert str(excinfo.value) == NO_MESSAGE
    with pytest.raises(varnel.BusyError):
        mq.receive_into(bytearray(8), block=False)


# --------------------------------------------------------------------------------------------
# Flags


def test_flag_constants():
    assert (varnel.MSG_NOERROR, varnel.MSG_EXCEPT) == (0o10000, 0o20000)


@pytest.mark.parametrize("method", ["receive", "receive_into"])
@pytest.mark.parametrize("bad", [varnel.IPC_NOWAIT, 1, 0o40000, -1,
                                 varnel.MSG_NOERROR | varnel.IPC_NOWAIT])
def test_other_flag_bits_are_refused_before_the_kernel_call(make_mq, method, bad):
    q = make_mq()
    q.remove()  # the kernel would say the queue is gone: the flags are looked at first
    call = q.receive if method == "receive" else lambda **kw: q.receive_into(bytearray(8), **kw)
    with pytest.raises(ValueError) as excinfo:
        call(flags=bad)
    assert str(excinfo.value) == FLAGS_TEXT


def test_noerror_cuts_the_message_and_takes_it(mq):
    mq.send(b"0123456789", type=5)
    mq.send(b"next", type=6)
    buf = bytearray(4)
    assert mq.receive_into(buf, flags=varnel.MSG_NOERROR) == (4, 5)
    assert buf == b"0123"
    assert mq.receive(block=False) == (b"next", 6)


def test_except_takes_the_first_message_of_another_type(mq):
    for t in (5, 5, 7, 8):
        mq.send(b"type %d" % t, type=t)
    assert mq.receive(type=5, flags=varnel.MSG_EXCEPT) == (b"type 7", 7)
    assert mq.receive(type=5, flags=varnel.MSG_EXCEPT | varnel.MSG_NOERROR) == (b"type 8", 8)
    with pytest.raises(varnel.BusyError):
        mq.receive(type=5, flags=varnel.MSG_EXCEPT, timeout=0)
    assert mq.current_messages == 2


def test_c_peer_messages_with_except_and_noerror(mq, peer):  # noqa: F811
    peer("msgsnd", mq.id, 3, b"three".hex())
    peer("msgsnd", mq.id, 4, (b"four" * 10).hex())
    peer("msgsnd", mq.id, 3, b"three again".hex())
    buf = bytearray(8)
    assert mq.receive_into(buf, type=3, flags=varnel.MSG_EXCEPT | varnel.MSG_NOERROR) == (8, 4)
    assert buf == b"fourfour"
    with pytest.raises(OSError) as excinfo:
        mq.receive_into(bytearray(2), type=3)
    assert excinfo.value.errno == errno.E2BIG
    # What the peer finds is exactly what is left: both type-3 messages, in order.
    assert peer("msgrcv", mq.id, 0, 64, "nowait")["data"] == b"three"
    assert peer("msgrcv", mq.id, 0, 64, "nowait")["data"] == b"three again"
    with pytest.raises(Exception):
        peer("msgrcv", mq.id, 0, 64, "nowait")


# --------------------------------------------------------------------------------------------
# SharedMemory.read_into


def test_read_into(make_shm):
    shm = make_shm(size=4096)
    shm.write(bytes(range(256)) * 16)
    cases = [
        (bytearray(10), 0, 10, bytes(range(10))),
        (bytearray(10), 4090, 6, bytes(range(250, 256)) + bytes(4)),
        (array.array("B", bytes(4)), 255, 4, bytes([255, 0, 1, 2])),
        (bytearray(8192), 0, 4096, (bytes(range(256)) * 16) + bytes(4096)),
        (bytearray(0), 100, 0, b""),
    ]
    for buf, offset, count, after in cases:
        assert shm.read_into(buf, offset) == count
        assert bytes(buf) == after
    view = memoryview(bytearray(16))
    assert shm.read_into(buffer=view[4:8], offset=1) == 4
    assert bytes(view[:9]) == bytes([0, 0, 0, 0, 1, 2, 3, 4, 0])


def test_read_into_its_own_mapping(make_shm):
    shm = make_shm(size=4096)
    shm.write(b"abcdefgh")
    with memoryview(shm) as whole:
        assert shm.read_into(whole[2:10]) == 8  # overlapping copy
        assert shm.read(10) == b"ababcdefgh"


def test_read_into_refusals(make_shm):
    shm = make_shm(size=4096)
    with pytest.raises(ValueError, match="The offset must be less than the segment size"):
        shm.read_into(bytearray(4), 4096)
    with pytest.raises(OverflowError, match=r"The offset must be less than 2\*\*64"):
        shm.read_into(bytearray(4), 2**64)
    for target in (b"read-only", memoryview(bytearray(4)).toreadonly(), 3):
        with pytest.raises(TypeError):
            shm.read_into(target)
    shm.detach()
    with pytest.raises(varnel.NotAttachedError, match="Read attempt on unattached memory segment"):
        shm.read_into(bytearray(4))
