"""varnel.Semaphore against the real kernel: construction, removal, the operations with their
flags, timeouts and signals, the context manager, and the kernel attributes."""

from __future__ import annotations

import gc
import math
import os
import re
import signal
import threading
import time

import pytest

import varnel
from conftest import NOBODY, asleep_in, remove_by_key, run_in_child, run_unprivileged, wait_until

NO_SEMAPHORE = "No semaphore exists with the specified key"
EXISTS = "A semaphore with the specified key already exists"
REMOVED = "The semaphore was removed"
BUSY = "The semaphore is busy"
OUT_OF_RANGE = "The semaphore's value must remain between 0 and SEMVMX"
BAD_TIMEOUT = "The timeout must be None or a non-negative number"
ZERO_DELTA = "The delta must be non-zero"


def raises_exactly(cls, text):
    return pytest.raises(cls, match=f"^{re.escape(text)}$")


@pytest.fixture
def key(free_key):
    """A key that names no object now. What is made under it is removed at teardown."""
    k = free_key()
    yield k
    remove_by_key(k)


@pytest.fixture
def rescue(child):
    """rescue(sem): another process removes the set after a long delay, which ends any call still
    waiting on it with ExistentialError. It is the way out of a test whose call waits when it
    should not; a passing test ends long before, and the child is killed at teardown."""

    def start(sem: varnel.Semaphore, after: float = 20.0):
        key = sem.key

        def later():
            time.sleep(after)
            varnel.Semaphore(key).remove()

        return child(later)

    return start


def wait_for_waiters(sem, nonzero=0, zero=0):
    wait_until(
        lambda: (sem.waiting_for_nonzero, sem.waiting_for_zero) == (nonzero, zero),
        what=f"{nonzero} waiting for nonzero and {zero} for zero",
    )


class BackgroundCall:
    """Runs fn in a daemon thread and keeps its result or exception."""

    def __init__(self, fn):
        self.result = None
        self.error = None
        self._thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self._thread.start()

    def _run(self, fn):
        try:
            self.result = fn()
        except BaseException as exc:
            self.error = exc

    def join(self, timeout=10.0):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the background call did not return"
        return self


# --------------------------------------------------------------------------------------------
# Construction


def test_open_missing_and_create_existing(key, cleanup):
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        varnel.Semaphore(key)
    sem = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX))
    with raises_exactly(varnel.ExistentialError, EXISTS):
        varnel.Semaphore(key, varnel.IPC_CREX)
    assert varnel.Semaphore(key).id == sem.id
    assert varnel.Semaphore(key, varnel.IPC_CREAT).id == sem.id


def test_random_key(sem):
    assert 1 <= sem.key <= 32766
    assert sem.value == 0
    assert varnel.Semaphore(sem.key).id == sem.id
    assert sem.block is True and sem.undo is False


def test_new_set_defaults(make_sem):
    sem = make_sem()
    assert sem.mode == 0o600
    assert (sem.uid, sem.gid, sem.cuid, sem.cgid) == (os.geteuid(), os.getegid()) * 2
    # Linux records the process that set the initial value (SETVAL) as the last one.
    assert (sem.value, sem.o_time, sem.last_pid) == (0, 0, os.getpid())
    assert (sem.waiting_for_nonzero, sem.waiting_for_zero) == (0, 0)
    assert make_sem(mode=0o640, initial_value=4).mode == 0o640
    assert make_sem(initial_value=4).value == 4


@pytest.mark.parametrize(
    "flags, kwargs, value",
    [
        (varnel.IPC_CREAT, {"initial_value": 3}, 3),
        # Surprising but kept: opening with IPC_CREAT applies the default 0.
        (varnel.IPC_CREAT, {}, 0),
        (0, {"initial_value": 3}, 7),
        (varnel.IPC_CREAT, {"mode": 0o400, "initial_value": 3}, 7),
    ],
)
def test_initial_value_on_an_existing_set(key, cleanup, flags, kwargs, value):
    existing = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX, initial_value=7))
    opened = varnel.Semaphore(key, flags, **kwargs)
    assert opened.id == existing.id
    assert existing.value == value


def test_initial_value_needs_an_owner_writable_mode(key, cleanup):
    sem = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX, mode=0o400, initial_value=3))
    assert sem.value == 0
    assert sem.mode == 0o400


def test_only_creat_and_excl_are_taken_from_flags(key, cleanup):
    sem = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREAT | 0o077, mode=0o600))
    assert sem.mode == 0o600


def test_mode_bits_reach_semget_unchanged(key, cleanup):
    # IPC_CREAT carried in the mode creates the set, but no initial value is applied.
    sem = cleanup.sem(varnel.Semaphore(key, 0, mode=0o600 | varnel.IPC_CREAT, initial_value=3))
    assert sem.value == 0
    assert varnel.Semaphore(key).id == sem.id


@pytest.mark.parametrize("initial_value", [-1, 32768])
@pytest.mark.parametrize(
    "existing, flags, kept",
    [
        (False, varnel.IPC_CREX, False),  # made by this call: removed again before the error
        (False, varnel.IPC_CREAT, False),  # refused before the kernel call: nothing made
        (True, varnel.IPC_CREAT, True),  # opened: another's set is never removed
    ],
)
def test_initial_value_out_of_range(key, cleanup, existing, flags, kept, initial_value):
    if existing:
        cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX, initial_value=5))
    with raises_exactly(ValueError, OUT_OF_RANGE):
        varnel.Semaphore(key, flags, initial_value=initial_value)
    if kept:
        assert cleanup.sem(varnel.Semaphore(key)).value == (5 if existing else 0)
    else:
        with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
            varnel.Semaphore(key)


@pytest.mark.parametrize(
    "kwargs", [{"flags": "x"}, {"mode": 1.5}, {"initial_value": 2**31}, {"size": 1}]
)
def test_constructor_parser_errors(key, kwargs):
    with pytest.raises((TypeError, OverflowError)):
        varnel.Semaphore(key, **kwargs)
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        varnel.Semaphore(key)


def test_dropping_the_object_keeps_the_set(key, cleanup):
    sem = varnel.Semaphore(key, varnel.IPC_CREX, initial_value=2)
    ident = sem.id
    del sem
    gc.collect()
    again = cleanup.sem(varnel.Semaphore(key))
    assert again.id == ident
    assert again.value == 2


def test_init_again_rebinds_and_resets_the_flags(make_sem, key, cleanup):
    sem = make_sem()
    first_id = sem.id
    sem.block = False
    sem.undo = True
    sem.__init__(key, varnel.IPC_CREX)
    cleanup.sem(sem)
    assert (sem.key, sem.block, sem.undo) == (key, True, False)
    assert sem.id != first_id
    assert varnel.Semaphore(key).id == sem.id


def test_failed_semget_leaves_the_object_unusable(key):
    sem = varnel.Semaphore.__new__(varnel.Semaphore)
    assert (sem.key, sem.id, sem.block, sem.undo) == (0, -1, True, False)
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        sem.__init__(key)
    assert (sem.key, sem.id) == (0, -1)


def test_subclass(key, cleanup):
    class Counted(varnel.Semaphore):
        def twice(self):
            self.release()
            self.release()

    sem = cleanup.sem(Counted(key, varnel.IPC_CREX))
    sem.twice()
    assert sem.value == 2
    assert repr(sem) == f"varnel.Semaphore({key})"


# --------------------------------------------------------------------------------------------
# Operations


@pytest.mark.parametrize(
    "call, before, after",
    [
        (lambda s: s.acquire(), 2, 1),
        (lambda s: s.P(), 2, 1),
        (lambda s: s.release(), 2, 3),
        (lambda s: s.V(), 2, 3),
        (lambda s: s.acquire(delta=3), 5, 2),
        (lambda s: s.acquire(delta=-3), 5, 2),
        (lambda s: s.P(None, 2), 5, 3),
        (lambda s: s.release(delta=3), 5, 8),
        (lambda s: s.release(delta=-3), 5, 8),
        (lambda s: s.V(4), 5, 9),
        (lambda s: s.acquire(2), 5, 4),  # the first positional argument is the timeout
        (lambda s: s.acquire(delta=-32767), 32767, 0),
        (lambda s: s.release(delta=32767), 0, 32767),
        (lambda s: s.Z(), 0, 0),
        (lambda s: s.Z(None), 0, 0),
    ],
)
@pytest.mark.parametrize("block", [True, False])
def test_operations_change_the_value(sem, rescue, call, before, after, block):
    rescue(sem)
    sem.value = before
    sem.block = block
    assert call(sem) is None
    assert sem.value == after
    assert sem.last_pid == os.getpid()


def test_operations_are_one_function_under_two_names():
    for a, b in [("P", "acquire"), ("V", "release")]:
        assert getattr(varnel.Semaphore, a).__doc__ == getattr(varnel.Semaphore, b).__doc__


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda s: s.acquire(), 0),
        (lambda s: s.acquire(delta=2), 1),
        (lambda s: s.acquire(timeout=5), 0),  # block False wins over a timeout
        (lambda s: s.acquire(None), 0),
        (lambda s: s.Z(), 1),
        (lambda s: s.Z(timeout=5), 3),
    ],
)
def test_busy_without_blocking(sem, rescue, call, value):
    sem.value = value
    sem.block = False
    rescue(sem)
    with raises_exactly(varnel.BusyError, BUSY):
        call(sem)
    assert sem.value == value
    assert sem.o_time == 0  # the failed operation changed nothing


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda s: s.acquire(timeout=0), 0),
        (lambda s: s.acquire(0.0, 2), 1),
        (lambda s: s.acquire(timeout=False), 0),
        (lambda s: s.Z(0), 2),
    ],
)
def test_zero_timeout_tries_once(sem, rescue, call, value):
    sem.value = value
    rescue(sem)
    with raises_exactly(varnel.BusyError, BUSY):
        call(sem)
    assert sem.value == value


def test_delta_minus_32768_is_refused(sem):
    # 32767 is the largest value, so an acquire of 32768 could never go through: it is refused,
    # as a release of it is. One of 32767 goes through.
    sem.value = 32767
    with raises_exactly(ValueError, "The delta must be between -32767 and 32767 for acquire"):
        sem.acquire(delta=-32768, timeout=0)
    sem.acquire(delta=32767, timeout=0)
    assert sem.value == 0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.acquire(delta=0), ValueError, ZERO_DELTA),
        (lambda s: s.P(None, 0), ValueError, ZERO_DELTA),
        (lambda s: s.release(delta=0), ValueError, ZERO_DELTA),
        (lambda s: s.V(0), ValueError, ZERO_DELTA),
        (
            lambda s: s.release(delta=-32768),
            ValueError,
            "The delta must be between -32767 and 32767 for release",
        ),
        (lambda s: s.acquire(timeout=-1), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(-0.001), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=math.nan), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=-math.inf), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout="1"), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=b"1"), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=2**63), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=-(2**63) - 1), TypeError, BAD_TIMEOUT),
        (lambda s: s.Z(timeout=-1), TypeError, BAD_TIMEOUT),
        (lambda s: s.Z(math.nan), TypeError, BAD_TIMEOUT),
        (lambda s: s.Z(timeout=[]), TypeError, BAD_TIMEOUT),
        (lambda s: s.acquire(timeout=-1, delta=0), TypeError, BAD_TIMEOUT),
    ],
)
def test_argument_errors(sem, rescue, call, exc, message):
    rescue(sem)  # a check left out could turn the call into one that waits
    sem.value = 3
    with raises_exactly(exc, message):
        call(sem)
    assert sem.value == 3
    assert sem.o_time == 0  # no kernel operation was made


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: s.acquire(delta=32768), OverflowError),
        (lambda s: s.acquire(delta=-32769), OverflowError),
        (lambda s: s.release(delta=32768), OverflowError),
        (lambda s: s.release(delta=1.0), TypeError),
        (lambda s: s.release(timeout=1), TypeError),
        (lambda s: s.release(1, 2), TypeError),
        (lambda s: s.acquire(None, 1, 2), TypeError),
        (lambda s: s.acquire(size=1), TypeError),
        (lambda s: s.Z(delta=1), TypeError),
        (lambda s: s.Z(None, None), TypeError),
        (lambda s: s.__exit__(exc_type=None), TypeError),
        (lambda s: s.__enter__(1), TypeError),
    ],
)
def test_parser_errors(sem, rescue, call, exc):
    rescue(sem)
    sem.value = 3
    with pytest.raises(exc):
        call(sem)
    assert sem.value == 3
    assert sem.o_time == 0


class FloatTimeout(float):
    pass


class IntTimeout(int):
    pass


@pytest.mark.parametrize(
    "timeout",
    [None, 0, 0.0, -0.0, 2.5, True, 1e-9, math.inf, 1e300, 2**63 - 1, FloatTimeout(3.5),
     IntTimeout(4)],  # fmt: skip
)
def test_accepted_timeouts(sem, rescue, timeout):
    rescue(sem)
    sem.value = 1
    sem.acquire(timeout=timeout)
    assert sem.value == 0
    sem.Z(timeout)
    sem.Z(timeout=timeout)


@pytest.mark.parametrize("timeout", [math.inf, 1e300, 2**63 - 1, 1e10, 3600.5])
def test_long_timeouts_wait(sem, rescue, timeout):
    rescue(sem)
    waiter = BackgroundCall(lambda: sem.acquire(timeout=timeout))
    wait_for_waiters(sem, nonzero=1)
    sem.release()
    waiter.join()
    assert waiter.error is None
    assert sem.value == 0


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda s: s.acquire(timeout=0.2), 0),
        (lambda s: s.P(0.2, 3), 2),
        (lambda s: s.Z(timeout=0.2), 1),
    ],
)
def test_timeout_expires(sem, rescue, call, value):
    sem.value = value
    rescue(sem, after=10.0)
    start = time.monotonic()
    with raises_exactly(varnel.BusyError, BUSY):
        call(sem)
    elapsed = time.monotonic() - start
    assert 0.15 <= elapsed < 5.0
    assert sem.value == value


def test_timeout_met_by_a_release_from_another_thread(sem, rescue):
    rescue(sem)
    def release_once_waited():
        wait_for_waiters(sem, nonzero=1)
        sem.release()

    helper = BackgroundCall(release_once_waited)
    sem.acquire(timeout=30)  # a wait that ran out would raise BusyError
    helper.join()
    assert helper.error is None
    assert sem.value == 0


def test_blocked_acquire_lets_other_threads_run(sem, rescue):
    # Were the interpreter lock held during the wait, this thread could not poll the counts
    # below; the rescue would end the wait after 20 s, and the poll would then time out.
    rescue(sem)
    ticks = 0
    stop = threading.Event()

    def busy():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    spinner = threading.Thread(target=busy, daemon=True)
    spinner.start()
    waiter = BackgroundCall(lambda: sem.acquire())
    try:
        wait_for_waiters(sem, nonzero=1)
        seen = ticks
        wait_until(lambda: ticks > seen + 1000, what="the other thread to keep running")
        assert sem.waiting_for_nonzero == 1
        sem.release()
        waiter.join()
    finally:
        stop.set()
        spinner.join(10)
    assert waiter.error is None
    assert sem.value == 0
    assert sem.last_pid == os.getpid()


def test_blocked_z_returns_when_value_reaches_zero(sem, rescue):
    sem.value = 2
    rescue(sem)
    waiter = BackgroundCall(lambda: sem.Z())
    wait_for_waiters(sem, zero=1)
    sem.acquire(delta=2)
    waiter.join()
    assert waiter.error is None


def test_removal_while_waiting(sem, rescue):
    rescue(sem)  # the same removal, should this thread never get to make it
    waiter = BackgroundCall(lambda: sem.acquire())
    wait_for_waiters(sem, nonzero=1)
    sem.remove()
    waiter.join()
    assert type(waiter.error) is varnel.ExistentialError
    assert str(waiter.error) == REMOVED


def test_release_beyond_the_maximum(sem):
    sem.value = 32767
    with raises_exactly(ValueError, OUT_OF_RANGE):
        sem.release()
    sem.value = 32000
    with raises_exactly(ValueError, OUT_OF_RANGE):
        sem.release(delta=800)
    assert sem.value == 32000


@pytest.mark.parametrize(
    "call",
    [lambda s: s.acquire(), lambda s: s.release(), lambda s: s.Z(), lambda s: s.acquire(0.5),
     lambda s: s.__enter__(), lambda s: s.__exit__(None, None, None)],  # fmt: skip
)
def test_operations_after_removal(sem, call):
    sem.remove()
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        call(sem)


# --------------------------------------------------------------------------------------------
# Signals


@pytest.fixture
def alarm():
    """alarm(handler): SIGALRM handled by handler, sent once to the main thread as soon as it
    sleeps in a semaphore wait (not on a timer, which a slow start of the call could beat);
    undone at teardown."""
    previous = signal.getsignal(signal.SIGALRM)
    main, main_tid = threading.get_ident(), threading.get_native_id()
    senders = []
    ended = threading.Event()

    def send_once_waiting():
        while not asleep_in(os.getpid(), "semop", "semtimedop", tid=main_tid):
            if ended.wait(0.002):
                return  # the call never waited: the rescue ended it, and the test fails
        signal.pthread_kill(main, signal.SIGALRM)

    def arm(handler):
        signal.signal(signal.SIGALRM, handler)
        senders.append(BackgroundCall(send_once_waiting))

    yield arm
    ended.set()
    for sender in senders:
        sender.join()
    signal.signal(signal.SIGALRM, previous)


class Boom(Exception):
    pass


def raise_boom(signum, frame):
    raise Boom("from the handler")


@pytest.mark.parametrize("call", [lambda s: s.acquire(), lambda s: s.acquire(timeout=30)])
def test_handler_exception_propagates(sem, rescue, alarm, call):
    rescue(sem)
    alarm(raise_boom)
    with raises_exactly(Boom, "from the handler"):
        call(sem)
    assert sem.value == 0


@pytest.mark.parametrize(
    "call, value", [(lambda s: s.acquire(), 0), (lambda s: s.Z(timeout=30), 1)]
)
def test_handler_that_returns_gives_signaled_error(sem, rescue, alarm, call, value):
    sem.value = value
    rescue(sem)
    calls = []
    alarm(lambda signum, frame: calls.append(signum))
    with pytest.raises(varnel.Error) as excinfo:
        call(sem)
    assert type(excinfo.value) is varnel.Error
    assert str(excinfo.value) == "Signaled while waiting"
    assert calls == [signal.SIGALRM]
    assert sem.value == value
    assert (sem.waiting_for_nonzero, sem.waiting_for_zero) == (0, 0)


def test_keyboard_interrupt_during_acquire(sem, rescue):
    rescue(sem)
    main = threading.get_ident()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt_once_waiting():
        wait_for_waiters(sem, nonzero=1)
        signal.pthread_kill(main, signal.SIGINT)

    try:
        helper = BackgroundCall(interrupt_once_waiting)
        with pytest.raises(KeyboardInterrupt):
            sem.acquire()
        helper.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert helper.error is None
    assert sem.value == 0


# --------------------------------------------------------------------------------------------
# Context manager


def test_with_acquires_and_releases(make_sem):
    sem = make_sem(initial_value=1)
    with sem as entered:
        assert entered is sem
        assert sem.value == 0
    assert sem.value == 1


def test_with_releases_when_the_block_raises(make_sem):
    sem = make_sem(initial_value=1)
    with pytest.raises(KeyError):
        with sem:
            assert sem.value == 0
            raise KeyError("inside")
    assert sem.value == 1


def test_with_uses_the_flags(make_sem, rescue):
    sem = make_sem(initial_value=0)
    rescue(sem)
    sem.block = False
    ran = []
    with raises_exactly(varnel.BusyError, BUSY):
        with sem:
            ran.append(True)
    assert ran == [] and sem.value == 0

    sem.value = 1

    def use_in_child(key):
        s = varnel.Semaphore(key)
        s.undo = True
        s.__enter__()  # the child exits holding it; the kernel gives it back
        return s.value

    assert run_in_child(use_in_child, sem.key) == 0
    assert sem.value == 1


def test_exit_takes_any_positional_arguments(make_sem):
    sem = make_sem(initial_value=0)
    assert sem.__exit__() is None
    assert sem.__exit__(KeyError, KeyError("x"), None) is None
    assert sem.__exit__(1, 2, 3, 4) is None
    assert sem.value == 3


def test_failing_exit_replaces_the_block_result(make_sem):
    sem = make_sem(initial_value=1)
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        with sem:
            sem.remove()


# --------------------------------------------------------------------------------------------
# undo and other processes


@pytest.mark.parametrize(
    "op, undo, during, after",
    [
        ("acquire", True, 2, 3),
        ("acquire", False, 2, 2),
        ("release", True, 4, 3),
        ("release", False, 4, 4),
    ],
)
def test_undo_when_a_child_exits(make_sem, op, undo, during, after):
    sem = make_sem(initial_value=3)

    def work(key):
        s = varnel.Semaphore(key)
        s.undo = undo
        getattr(s, op)()
        return s.value, os.getpid()

    value, pid = run_in_child(work, sem.key)
    assert value == during
    assert sem.value == after
    assert sem.last_pid == pid


def test_waiting_counts_with_a_blocked_child(sem, child):
    acquirer = child(lambda key: varnel.Semaphore(key).acquire(delta=2), sem.key)
    wait_for_waiters(sem, nonzero=1)
    sem.release()
    assert sem.waiting_for_nonzero == 1  # one is not enough
    sem.release()
    acquirer.result(10)
    assert sem.value == 0
    assert sem.last_pid == acquirer.pid

    sem.value = 1
    zero_waiter = child(lambda key: varnel.Semaphore(key).Z(), sem.key)
    wait_for_waiters(sem, zero=1)
    sem.acquire()
    zero_waiter.result(10)
    wait_for_waiters(sem)


# --------------------------------------------------------------------------------------------
# Attributes


def test_o_time_and_last_pid(make_sem):
    sem = make_sem(mode=0o400)  # no initial value set, so no process recorded yet
    assert (sem.o_time, sem.last_pid) == (0, 0)
    before = int(time.time())
    sem.release()
    assert before - 1 <= sem.o_time <= time.time() + 1
    assert type(sem.o_time) is int
    assert sem.last_pid == os.getpid()


@pytest.mark.parametrize(
    "assigned, read",
    [(5, 5), (0, 0), (32767, 32767), (True, 1), (False, 0), (2**32 + 5, 5), (IntTimeout(9), 9)],
)
def test_value_setter(sem, assigned, read):
    sem.value = assigned
    assert sem.value == read


@pytest.mark.parametrize(
    "assigned, exc, message",
    [
        (-1, ValueError, OUT_OF_RANGE),
        (32768, ValueError, OUT_OF_RANGE),
        (2**32 - 1, ValueError, OUT_OF_RANGE),  # -1 in 32 bits
        (1.0, TypeError, "Attribute 'value' must be an integer"),
        ("1", TypeError, "Attribute 'value' must be an integer"),
        (None, TypeError, "Attribute 'value' must be an integer"),
    ],
)
def test_value_setter_errors(sem, assigned, exc, message):
    sem.value = 3
    with raises_exactly(exc, message):
        sem.value = assigned
    assert sem.value == 3


@pytest.mark.parametrize("assigned", [2**63, -(2**63) - 1, 2**64])
def test_value_overflow_makes_no_kernel_call(sem, assigned):
    sem.value = 3
    with pytest.raises(OverflowError):
        sem.value = assigned
    assert sem.value == 3


@pytest.mark.parametrize("name", ["last_pid", "waiting_for_nonzero", "waiting_for_zero", "o_time"])
def test_read_only_attributes(sem, name):
    before = getattr(sem, name)
    with pytest.raises(AttributeError):
        setattr(sem, name, 1)
    with pytest.raises(AttributeError):
        delattr(sem, name)
    assert getattr(sem, name) == before


@pytest.mark.parametrize("name", ["block", "undo", "value"])
def test_deleting_is_refused(sem, name):
    sem.value = 4
    sem.block = False
    sem.undo = True
    before = getattr(sem, name)
    with raises_exactly(AttributeError, f"cannot delete attribute '{name}'"):
        delattr(sem, name)
    assert getattr(sem, name) == before
    assert (sem.value, sem.block, sem.undo) == (4, False, True)


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("name", ["block", "undo"])
def test_flags_take_the_truth_value(sem, name):
    for assigned, read in [([], False), ("x", True), (None, False), (0.0, False), ([0], True)]:
        setattr(sem, name, assigned)
        assert getattr(sem, name) is read
    with raises_exactly(ZeroDivisionError, "no truth"):
        setattr(sem, name, BadBool())
    assert getattr(sem, name) is True
    # The two flags are independent bits.
    other = "undo" if name == "block" else "block"
    setattr(sem, name, False)
    assert getattr(sem, other) is (other == "block")


@pytest.mark.parametrize(
    "name", ["value", "last_pid", "waiting_for_nonzero", "waiting_for_zero", "o_time"]
)
def test_attributes_after_removal(sem, name):
    sem.remove()
    with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
        getattr(sem, name)


def test_own_record_after_removal(sem):
    key, ident = sem.key, sem.id
    sem.remove()
    sem.block = False
    sem.undo = True
    assert (sem.key, sem.id, sem.block, sem.undo) == (key, ident, False, True)
    for name, assigned in [("value", 1), ("mode", 0o600), ("uid", 0), ("gid", 0)]:
        with raises_exactly(varnel.ExistentialError, NO_SEMAPHORE):
            setattr(sem, name, assigned)


# --------------------------------------------------------------------------------------------
# Permissions


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:
        return (type(exc).__module__, type(exc).__name__, str(exc))


def test_unprivileged_open_of_an_owner_only_set(make_sem):
    sem = make_sem(mode=0o600, initial_value=1)
    result = run_unprivileged(lambda: outcome(lambda: varnel.Semaphore(sem.key).id))
    assert result == ("varnel", "PermissionsError", "Permission denied")


def test_unprivileged_operations_on_a_readable_set(make_sem):
    sem = make_sem(mode=0o604, initial_value=1)

    def attempts(key):
        s = varnel.Semaphore(key, mode=0o004)  # asking only for what others may do
        s.block = False
        return {
            "value": outcome(lambda: s.value),
            "acquire": outcome(s.acquire),
            "release": outcome(s.release),
            "Z": outcome(s.Z),
            "set value": outcome(lambda: setattr(s, "value", 5)),
            "set uid": outcome(lambda: setattr(s, "uid", NOBODY)),
            "set mode": outcome(lambda: setattr(s, "mode", 0o666)),
            "remove": outcome(s.remove),
            "remove by id": outcome(lambda: varnel.remove_semaphore(s.id)),
        }

    denied = ("varnel", "PermissionsError", "Permission denied")
    not_owner = ("builtins", "PermissionError", "[Errno 1] Operation not permitted")
    assert run_unprivileged(attempts, sem.key) == {
        "value": ("ok", 1),
        "acquire": denied,
        "release": denied,
        "Z": ("varnel", "BusyError", BUSY),  # waiting for zero needs only read permission
        "set value": denied,
        "set uid": not_owner,
        "set mode": not_owner,
        "remove": not_owner,
        "remove by id": not_owner,
    }
    assert (sem.value, sem.uid, sem.mode, sem.o_time) == (1, 0, 0o604, 0)
    assert varnel.Semaphore(sem.key).id == sem.id
