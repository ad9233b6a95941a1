"""MessageQueue: construction, message transfer and the queue's kernel attributes, on real
queues with real threads and processes."""

from __future__ import annotations

import ctypes
import errno
import os
import re
import signal
import threading
import time

import pytest

import varnel
from conftest import NOBODY, run_unprivileged, wait_until

MAX_LENGTH_TEXT = "The message length must be <= 9223372036854775807\n"
GONE = "The queue no longer exists"
DENIED = "Permission denied"
FULL = "The queue is full, or a system-wide limit on the number of queue messages has been reached"
NO_MESSAGE = "No available messages of the specified type"

# x86-64 system call numbers, as /proc/<pid>/task/<tid>/syscall shows them while a thread waits.
SYS_MSGSND = 69
SYS_MSGRCV = 70

IPC_NOWAIT = 0o4000  # the platform's value; the module does not publish it


def read_sysctl(name: str) -> int:
    with open(f"/proc/sys/kernel/{name}") as f:
        return int(f.read())


def errno_text(code: int) -> str:
    return f"[Errno {code}] {os.strerror(code)}"


def in_syscall(nr: int, pid: int, tid: int | None = None) -> bool:
    """True while the thread tid of process pid (its main thread by default) waits in system
    call nr."""
    path = f"/proc/{pid}/syscall" if tid is None else f"/proc/{pid}/task/{tid}/syscall"
    try:
        with open(path) as f:
            return f.read().split(" ", 1)[0] == str(nr)
    except OSError:
        return False


def wait_in_syscall(nr: int, pid: int, tid: int | None = None, timeout: float = 10.0) -> None:
    """Blocks until the thread waits in system call nr; usable in a child process too."""
    deadline = time.monotonic() + timeout
    while not in_syscall(nr, pid, tid):
        if time.monotonic() > deadline:
            raise TimeoutError(f"thread {tid or pid} never waited in system call {nr}")
        time.sleep(0.005)


def _remove_later(ident: int, after: float) -> None:
    time.sleep(after)
    try:
        varnel.remove_message_queue(ident)
    except varnel.Error:
        pass


@pytest.fixture
def rescue(child):
    """Starts a process that removes a queue after some seconds, which ends every wait on it with
    ExistentialError: a test whose wait is never completed fails instead of hanging. A process,
    not a thread, so that it acts even when a wait wrongly holds the interpreter lock. Arm it
    before starting threads (it forks)."""

    def arm(q: varnel.MessageQueue, after: float = 10.0) -> None:
        child(_remove_later, q.id, after)

    return arm


def start_thread(fn, *args) -> threading.Thread:
    t = threading.Thread(target=fn, args=args, daemon=True)
    t.start()
    return t


def fill(q: varnel.MessageQueue) -> None:
    """Leaves the queue full: a byte limit of 16 and one message of 16 bytes."""
    q.max_size = 16
    q.send(b"f" * 16, block=False)


class FailingTruth:
    def __bool__(self) -> bool:
        raise ZeroDivisionError("no truth here")


# --------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "key, flags",
    [(None, varnel.IPC_EXCL), (None, 0), (None, varnel.IPC_CREX), ("free", varnel.IPC_CREX)],
)
@pytest.mark.parametrize("size", [-1, -(2**63), 2**63, 2**64 - 1])
def test_message_size_limit_is_tested_first(free_key, key, flags, size):
    k = free_key() if key == "free" else None
    with pytest.raises(ValueError) as excinfo:
        varnel.MessageQueue(k, flags, max_message_size=size)
    assert str(excinfo.value) == MAX_LENGTH_TEXT
    if k is not None:
        with pytest.raises(varnel.ExistentialError):
            varnel.MessageQueue(k)  # nothing was created


def test_random_key_creates_a_fresh_queue(make_mq):
    a = make_mq()
    b = make_mq()
    assert a.id != b.id and a.key != b.key
    assert 1 <= a.key <= 32766
    assert str(a) == f"Key={a.key}, id={a.id}"
    assert repr(a) == f"varnel.MessageQueue({a.key})"
    # The key really names the queue: another handle opened by key reaches the same one.
    other = varnel.MessageQueue(a.key)
    assert other.id == a.id and other.key == a.key


def test_open_create_and_exclusive(cleanup, free_key):
    k = free_key()
    with pytest.raises(varnel.ExistentialError) as excinfo:
        varnel.MessageQueue(k)
    assert str(excinfo.value) == "No queue exists with the specified key"

    created = cleanup.mq(varnel.MessageQueue(k, varnel.IPC_CREX))
    assert created.key == k
    with pytest.raises(varnel.ExistentialError) as excinfo:
        varnel.MessageQueue(k, varnel.IPC_CREX)
    assert str(excinfo.value) == "A queue with the specified key already exists"
    assert varnel.MessageQueue(k, varnel.IPC_CREAT).id == created.id
    assert varnel.MessageQueue(k).id == created.id


def test_extra_flag_and_mode_bits_are_dropped(cleanup, free_key):
    k = free_key()
    q = cleanup.mq(varnel.MessageQueue(k, varnel.IPC_CREAT | IPC_NOWAIT, mode=0o177644))
    assert q.mode == 0o644
    # A second IPC_CREAT opens what the first one created.
    assert varnel.MessageQueue(k, varnel.IPC_CREAT | IPC_NOWAIT).id == q.id


def test_private_key_makes_a_new_queue_each_time(cleanup):
    a = cleanup.mq(varnel.MessageQueue(0, varnel.IPC_CREAT))
    b = cleanup.mq(varnel.MessageQueue(0, varnel.IPC_CREAT))
    assert a.key == b.key == 0
    assert a.id != b.id


def test_queue_outlives_its_object(make_mq):
    q = make_mq()
    key, ident = q.key, q.id
    q.send(b"kept")
    del q
    again = varnel.MessageQueue(key)
    assert again.id == ident
    assert again.receive() == (b"kept", 1)


def test_receive_buffer_that_cannot_be_allocated(make_mq):
    # The largest accepted limit; every receive asks malloc for 8 + 2**63 - 1 bytes.
    q = make_mq(max_message_size=2**63 - 1)
    q.send(b"stays")
    with pytest.raises(MemoryError) as excinfo:
        q.receive()
    assert str(excinfo.value) == "Out of memory"
    assert q.current_messages == 1  # nothing was taken off the queue
    assert varnel.MessageQueue(q.key).receive() == (b"stays", 1)


def test_init_again_rebinds_the_object(make_mq, free_key):
    q = make_mq(max_message_size=64)
    original_key, original_id = q.key, q.id
    other = make_mq()
    q.__init__(other.key, max_message_size=8)
    assert (q.key, q.id) == (other.key, other.id)
    with pytest.raises(ValueError, match=re.escape("max_message_size (8)")):
        q.send(b"123456789")
    assert varnel.MessageQueue(original_key).id == original_id  # left alone

    # A kernel failure leaves the object as it was: key, id and limit.
    k = free_key()
    with pytest.raises(varnel.ExistentialError):
        q.__init__(k, max_message_size=3)
    assert (q.key, q.id) == (other.key, other.id)
    with pytest.raises(ValueError, match=re.escape("max_message_size (8)")):
        q.send(b"123456789")


def test_subclass(cleanup):
    class Tagged(varnel.MessageQueue):
        pass

    q = cleanup.mq(Tagged(None, varnel.IPC_CREX, max_message_size=16))
    q.tag = "extra state"
    q.send(b"sub")
    assert q.receive() == (b"sub", 1)
    assert repr(q) == f"varnel.MessageQueue({q.key})"


# --------------------------------------------------------------------------------------------
# Sending and receiving


@pytest.mark.parametrize(
    "message, received",
    [
        (b"plain bytes", b"plain bytes"),
        ("h\u00e9llo \u2603", "h\u00e9llo \u2603".encode()),
        (bytearray(b"\x00\x01\xff"), b"\x00\x01\xff"),
        (memoryview(b"view of bytes"), b"view of bytes"),
        (b"", b""),
        ("", b""),
    ],
)
def test_round_trip(mq, message, received):
    mq.send(message)
    data, mtype = mq.receive()
    assert type(data) is bytes and type(mtype) is int
    assert (data, mtype) == (received, 1)


def test_length_limit(make_mq):
    q = make_mq(max_message_size=64)
    q.send(b"x" * 64)
    with pytest.raises(ValueError) as excinfo:
        q.send(b"x" * 65)
    assert str(excinfo.value) == "The message length exceeds queue's max_message_size (64)"
    assert q.receive() == (b"x" * 64, 1)

    default = make_mq()
    default.send("\u00e9" * 1024)  # 2048 bytes as UTF-8
    with pytest.raises(ValueError) as excinfo:
        default.send(b"x" * 2049)
    assert str(excinfo.value) == "The message length exceeds queue's max_message_size (2048)"
    assert default.receive() == (("\u00e9" * 1024).encode(), 1)


@pytest.mark.parametrize("mtype", [0, -1, -(2**31)])
def test_type_must_be_positive_and_is_tested_before_length(mq, mtype):
    for message in (b"short", b"x" * 4096):
        with pytest.raises(ValueError) as excinfo:
            mq.send(message, type=mtype)
        assert str(excinfo.value) == "The type must be > 0"
    assert mq.current_messages == 0


def test_message_above_the_kernel_limit(make_mq):
    msgmax = read_sysctl("msgmax")
    q = make_mq(max_message_size=msgmax + 1)
    with pytest.raises(OSError) as excinfo:
        q.send(b"x" * (msgmax + 1))
    assert type(excinfo.value) is OSError
    assert excinfo.value.errno == errno.EINVAL
    assert str(excinfo.value) == errno_text(errno.EINVAL)
    assert q.current_messages == 0


def test_type_selection(mq):
    for mtype, text in [(3, b"three"), (1, b"one-a"), (2, b"two"), (1, b"one-b")]:
        mq.send(text, type=mtype)
    assert mq.receive(type=2) == (b"two", 2)
    assert mq.receive(type=-3) == (b"one-a", 1)  # lowest type <= 3 comes first
    assert mq.receive(type=0) == (b"three", 3)  # the oldest
    assert mq.receive(False, -3) == (b"one-b", 1)
    with pytest.raises(varnel.BusyError):
        mq.receive(block=False)


def test_large_type_from_another_program(mq):
    # A native sender may use any positive long; receive reads the whole type word.
    text = b"wide"

    class Record(ctypes.Structure):
        _fields_ = [("mtype", ctypes.c_long), ("mtext", ctypes.c_char * len(text))]

    libc = ctypes.CDLL(None, use_errno=True)
    libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    record = Record(2**40, text)
    assert libc.msgsnd(mq.id, ctypes.byref(record), len(text), 0) == 0, ctypes.get_errno()
    assert mq.receive() == (text, 2**40)


@pytest.mark.parametrize("falsy", [False, None, 0, "", []])
def test_false_block_does_not_wait(mq, falsy):
    with pytest.raises(varnel.BusyError) as excinfo:
        mq.receive(falsy)
    assert str(excinfo.value) == NO_MESSAGE

    mq.send(b"one", type=1)
    with pytest.raises(varnel.BusyError) as excinfo:
        mq.receive(block=falsy, type=5)
    assert str(excinfo.value) == NO_MESSAGE
    assert mq.receive(falsy) == (b"one", 1)

    fill(mq)
    with pytest.raises(varnel.BusyError) as excinfo:
        mq.send(b"more", block=falsy)
    assert str(excinfo.value) == FULL
    assert mq.current_messages == 1


@pytest.mark.parametrize("truthy", [True, 1, "yes", [0]])
def test_true_block_takes_an_available_message(mq, truthy):
    mq.send(b"here", truthy, 4)
    assert mq.receive(truthy) == (b"here", 4)


def test_message_too_long_for_the_receiver_stays_on_the_queue(make_mq, rescue):
    big = make_mq(max_message_size=100)
    rescue(big)
    big.send(b"x" * 50, type=9)
    small = varnel.MessageQueue(big.key, max_message_size=10)
    for block in (False, True):  # refused at once, never a wait
        with pytest.raises(OSError) as excinfo:
            small.receive(block)
        assert excinfo.value.errno == errno.E2BIG
        assert str(excinfo.value) == errno_text(errno.E2BIG)
    assert big.current_messages == 1
    assert big.receive() == (b"x" * 50, 9)


def test_failing_truth_test_of_block(mq):
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        mq.send(b"not sent", block=FailingTruth())
    assert mq.current_messages == 0

    mq.send(b"stays")
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        mq.receive(block=FailingTruth())
    assert mq.current_messages == 1


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda q, m: q.send(m), None),
        (lambda q, m: q.send(m, type=0), ValueError),
        (lambda q, m: q.send(m + b"x" * 64), ValueError),
        (lambda q, m: q.send(m, block=FailingTruth()), ZeroDivisionError),
        (lambda q, m: q.send(m, "not an int"), None),  # block is any object
        (lambda q, m: q.send(m, True, "not an int"), TypeError),
    ],
)
def test_send_releases_the_message_buffer(make_mq, call, exc):
    q = make_mq(max_message_size=64)
    message = bytearray(b"resizable")
    if exc is None:
        call(q, message)
    else:
        with pytest.raises(exc):
            call(q, message)
    message.extend(b" again")  # BufferError if a view were still held


def test_send_releases_the_buffer_after_a_kernel_failure(make_mq):
    q = make_mq()
    q.remove()
    message = bytearray(b"resizable")
    with pytest.raises(OSError):
        q.send(message)
    message.extend(b" again")


# --------------------------------------------------------------------------------------------
# Waiting


def test_blocked_receive_released_by_another_thread_while_a_third_runs(mq, rescue):
    rescue(mq)
    result: dict[str, object] = {}
    ticks = [0]
    stop = threading.Event()

    def receiver() -> None:
        try:
            result["message"] = mq.receive(type=7)
        except BaseException as exc:  # reported below
            result["error"] = exc

    def counter() -> None:
        while not stop.is_set():
            ticks[0] += 1

    waiting = start_thread(receiver)
    busy = start_thread(counter)
    try:
        wait_in_syscall(SYS_MSGRCV, os.getpid(), waiting.native_id)
        before = ticks[0]
        wait_until(lambda: ticks[0] > before + 10_000, what="the third thread to run")
        assert waiting.is_alive() and "message" not in result
        mq.send(b"other type first", type=3)  # not what it waits for
        time.sleep(0.05)
        assert waiting.is_alive()
        mq.send(b"wake up", type=7)
        waiting.join(10)
    finally:
        stop.set()
        busy.join(10)
    assert result == {"message": (b"wake up", 7)}
    assert mq.receive() == (b"other type first", 3)


def _send_when_waiting(key: int, pid: int, tid: int) -> int:
    wait_in_syscall(SYS_MSGRCV, pid, tid)
    varnel.MessageQueue(key).send(b"from another process", type=2)
    return os.getpid()


def test_blocked_receive_released_by_another_process(mq, child, rescue):
    rescue(mq)
    sender = child(_send_when_waiting, mq.key, os.getpid(), threading.get_native_id())
    assert mq.receive() == (b"from another process", 2)
    assert sender.result(10) == sender.pid
    assert mq.last_send_pid == sender.pid
    assert mq.last_receive_pid == os.getpid()


def _receive_when_waiting(key: int, pid: int, tid: int) -> tuple[bytes, int]:
    wait_in_syscall(SYS_MSGSND, pid, tid)
    return varnel.MessageQueue(key).receive()


def test_blocked_send_released_by_another_process(mq, child, rescue):
    rescue(mq)
    fill(mq)
    receiver = child(_receive_when_waiting, mq.key, os.getpid(), threading.get_native_id())
    mq.send(b"second", type=5)  # waits until the child made room
    assert receiver.result(10) == (b"f" * 16, 1)
    assert mq.receive() == (b"second", 5)


@pytest.mark.parametrize("operation", ["receive", "send"])
def test_queue_removed_while_waiting(mq, rescue, operation):
    rescue(mq)
    outcome: dict[str, BaseException] = {}
    if operation == "send":
        fill(mq)
        call, nr = (lambda: mq.send(b"waits for room")), SYS_MSGSND
    else:
        call, nr = mq.receive, SYS_MSGRCV

    def waiter() -> None:
        try:
            call()
        except BaseException as exc:
            outcome["error"] = exc

    t = start_thread(waiter)
    wait_in_syscall(nr, os.getpid(), t.native_id)
    mq.remove()
    t.join(10)
    assert not t.is_alive()
    exc = outcome.get("error")
    assert type(exc) is varnel.ExistentialError and str(exc) == GONE


class Interrupted(Exception):
    pass


def _raise_interrupted(signum, frame):
    raise Interrupted("from the handler")


@pytest.mark.parametrize(
    "operation, handler, expected, text",
    [
        ("receive", _raise_interrupted, Interrupted, "from the handler"),
        ("receive", lambda signum, frame: None, varnel.Error, "Signaled while waiting"),
        ("send", _raise_interrupted, Interrupted, "from the handler"),
        ("send", lambda signum, frame: None, varnel.Error, "Signaled while waiting"),
    ],
)
def test_signal_during_a_wait(mq, rescue, operation, handler, expected, text):
    rescue(mq)
    if operation == "send":
        fill(mq)
        call, nr = (lambda: mq.send(b"never placed")), SYS_MSGSND
    else:
        call, nr = mq.receive, SYS_MSGRCV
    main = threading.main_thread().ident
    tid = threading.get_native_id()

    def interrupt() -> None:
        wait_in_syscall(nr, os.getpid(), tid)
        signal.pthread_kill(main, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        t = start_thread(interrupt)
        with pytest.raises(expected) as excinfo:
            call()
        t.join(10)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert type(excinfo.value) is expected
    assert str(excinfo.value) == text
    # The call was not repeated, and a send placed nothing.
    assert mq.current_messages == (1 if operation == "send" else 0)


# --------------------------------------------------------------------------------------------
# Attributes


def test_fresh_queue_then_one_send_and_one_receive(mq):
    assert mq.current_messages == 0
    assert mq.last_send_time == mq.last_receive_time == 0
    assert mq.last_send_pid == mq.last_receive_pid == 0
    assert abs(mq.last_change_time - time.time()) < 60
    assert mq.uid == mq.cuid == os.geteuid()
    assert mq.gid == mq.cgid == os.getegid()
    assert mq.mode == 0o600
    assert mq.max_size == read_sysctl("msgmnb")

    before = int(time.time())
    mq.send(b"one")
    assert mq.current_messages == 1
    assert mq.last_send_pid == os.getpid()
    assert before <= mq.last_send_time <= time.time() + 1
    assert mq.last_receive_pid == 0

    mq.receive()
    assert mq.current_messages == 0
    assert mq.last_receive_pid == os.getpid()
    assert before <= mq.last_receive_time <= time.time() + 1


@pytest.mark.parametrize("value, stored", [(100, 100), (-(2**64) + 300, 300)])
def test_max_size_setter_narrows_to_the_kernel_field(mq, value, stored):
    mq.max_size = value
    assert mq.max_size == stored


def test_setting_max_size_leaves_the_message_size_limit(mq):
    mq.max_size = 100
    assert mq.max_size == 100
    # The object's own limit (2048) still decides the length test; the kernel refuses the rest.
    with pytest.raises(ValueError, match=re.escape("max_message_size (2048)")):
        mq.send(b"x" * 2049)
    # A message above the byte limit can never fit; without block it would wait for ever.
    with pytest.raises(varnel.BusyError, match=re.escape(FULL)):
        mq.send(b"x" * 101, block=False)
    mq.send(b"x" * 100)
    assert mq.receive() == (b"x" * 100, 1)


@pytest.mark.parametrize("value", [3.0, "7", None, b"1"])
def test_max_size_wants_an_int(mq, value):
    before = mq.max_size
    with pytest.raises(TypeError) as excinfo:
        mq.max_size = value
    assert str(excinfo.value) == "The attribute must be an integer"
    assert mq.max_size == before


def test_deleting_max_size_is_refused(mq):
    before = mq.max_size
    with pytest.raises(AttributeError) as excinfo:
        del mq.max_size
    assert str(excinfo.value) == "cannot delete attribute 'max_size'"
    assert mq.max_size == before


@pytest.mark.parametrize(
    "name",
    [
        "last_send_time",
        "last_receive_time",
        "last_change_time",
        "current_messages",
        "last_send_pid",
        "last_receive_pid",
    ],
)
def test_read_only_attributes(mq, name):
    before = getattr(mq, name)
    with pytest.raises(AttributeError) as excinfo:
        setattr(mq, name, 1)
    text = f"attribute '{name}' of 'varnel.MessageQueue' objects is not writable"
    assert str(excinfo.value) == text
    assert getattr(mq, name) == before


# --------------------------------------------------------------------------------------------
# After removal

KERNEL_READS = [
    "last_send_time",
    "last_receive_time",
    "last_change_time",
    "current_messages",
    "last_send_pid",
    "last_receive_pid",
    "max_size",
    "mode",
    "uid",
    "gid",
    "cuid",
    "cgid",
]


def test_everything_after_removal(make_mq):
    q = make_mq()
    q.send(b"lost")
    assert q.remove() is None

    # send reports the kernel's EINVAL as it is; receive calls it a vanished queue.
    with pytest.raises(OSError) as excinfo:
        q.send(b"x")
    assert type(excinfo.value) is OSError and excinfo.value.errno == errno.EINVAL
    for block in (False, True):
        with pytest.raises(varnel.ExistentialError) as excinfo:
            q.receive(block)
        assert str(excinfo.value) == GONE

    for name in KERNEL_READS:
        with pytest.raises(varnel.ExistentialError) as excinfo:
            getattr(q, name)
        assert str(excinfo.value) == GONE
    # The perm setters, removal and text forms of a removed object: test_kinds.py.
    with pytest.raises(varnel.ExistentialError) as excinfo:
        q.max_size = 0o600
    assert str(excinfo.value) == GONE
    with pytest.raises(TypeError):  # the type test still comes first
        q.max_size = "0o600"


# --------------------------------------------------------------------------------------------
# Permissions


def _outcome(fn):
    try:
        value = fn()
    except varnel.Error as exc:
        return type(exc).__name__, str(exc)
    except OSError as exc:
        return "OSError", exc.errno
    return "ok", value


def _as_stranger(q: varnel.MessageQueue) -> dict[str, tuple[str, object]]:
    def assign_mode():
        q.mode = 0o666

    return {
        "open": _outcome(lambda: varnel.MessageQueue(q.key).id),
        "open_read_only": _outcome(lambda: varnel.MessageQueue(q.key, mode=0o400).id),
        "send": _outcome(lambda: q.send(b"intruder", block=False)),
        "receive": _outcome(lambda: q.receive(block=False)),
        "read": _outcome(lambda: q.mode),
        "write": _outcome(assign_mode),
        "remove": _outcome(q.remove),
        "remove_by_id": _outcome(lambda: varnel.remove_message_queue(q.id)),
    }


def test_stranger_on_a_private_queue(mq):
    mq.send(b"private")
    denied = ("PermissionsError", DENIED)
    assert run_unprivileged(_as_stranger, mq) == {
        "open": denied,
        "open_read_only": denied,
        "send": denied,
        "receive": denied,
        "read": denied,
        "write": denied,
        "remove": denied,
        "remove_by_id": denied,
    }
    assert mq.current_messages == 1 and mq.mode == 0o600


def test_stranger_on_a_readable_queue(make_mq):
    q = make_mq(mode=0o644)
    q.send(b"readable")
    denied = ("PermissionsError", DENIED)
    assert run_unprivileged(_as_stranger, q) == {
        "open": denied,  # the constructor asks for its own mode, 0600, when opening
        "open_read_only": ("ok", q.id),
        "send": denied,
        "receive": ("ok", (b"readable", 1)),
        "read": ("ok", 0o644),
        "write": denied,  # IPC_SET: EPERM
        "remove": denied,  # IPC_RMID: EPERM
        "remove_by_id": denied,
    }
    assert q.mode == 0o644


def _owner_changes_max_size(q: varnel.MessageQueue, above: int):
    q.max_size = 64  # lowering is the owner's right
    lowered = q.max_size
    try:
        q.max_size = above
    except varnel.Error as exc:
        return lowered, type(exc).__name__, str(exc), q.max_size
    return lowered, "ok", None, q.max_size


def test_raising_max_size_needs_privilege(mq):
    mq.uid = NOBODY
    above = read_sysctl("msgmnb") + 1
    assert run_unprivileged(_owner_changes_max_size, mq, above) == (
        64,
        "PermissionsError",
        DENIED,
        64,
    )
