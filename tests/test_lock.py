"""Lock and BoundedSemaphore: taken with SEM_UNDO, so the kernel gives back what a process held
when it ends by any means, and the next holder of a Lock learns that its previous holder died."""

from __future__ import annotations

import asyncio
import math
import multiprocessing
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import varnel
from conftest import asleep_in, settle_before_fork, wait_until
from test_async import RUNNERS, cancel_after, loops, threads_in_kernel

# The waiter threads of earlier awaits may still be alive (idle) when a test forks; they hold no
# lock that the child needs, and the child starts with an empty pool.
pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")

TIMEOUT_ERROR = "The timeout must be None or a non-negative number"
NOT_HELD = "The lock is not held by this process"
NO_UNIT = "This process holds no unit of the semaphore to release"


@pytest.fixture
def track(cleanup):
    """Registers a Lock or BoundedSemaphore (by its set id) for removal at teardown."""

    def add(obj):
        cleanup.add(varnel.remove_semaphore, obj.id)
        return obj

    return add


@pytest.fixture
def lock(track):
    return track(varnel.Lock())


def sets_under(key: int) -> list[int]:
    with open("/proc/sysvipc/sem") as f:
        next(f)
        return [int(fields[1]) for fields in map(str.split, f) if int(fields[0]) == key]


def kernel_values(obj) -> tuple[int, ...]:
    return varnel.SemaphoreSet(obj.key).values


class Forked:
    """A forked child that runs `body(report)`; report(text) writes one line to the parent,
    which reads them with line(). The child stays until it is killed or body returns."""

    def __init__(self, body) -> None:
        r, w = os.pipe()
        settle_before_fork()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(r)
            code = 1
            try:
                body(lambda text: os.write(w, text.encode() + b"\n"))
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        self._file = os.fdopen(r, "rb")
        self.status: int | None = None

    def line(self) -> str:
        return self._file.readline().decode().strip()

    def kill(self) -> None:
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait()

    def wait(self) -> int:
        if self.status is None:
            self.status = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
            self._file.close()
        return self.status


@pytest.fixture
def forked():
    started: list[Forked] = []

    def start(body) -> Forked:
        child = Forked(body)
        started.append(child)
        return child

    yield start
    for child in started:
        child.kill()


def hold_until_killed(obj):
    def body(report):
        assert obj.acquire(timeout=30)
        report("held")
        time.sleep(60)

    return body


# --------------------------------------------------------------------------------------------
# One process


def test_lock_takes_and_gives_back(lock):
    assert (lock.locked(), lock.previous_owner_died) == (False, False)
    assert lock.acquire() is True
    assert lock.locked() and lock.previous_owner_died is False
    # Not recursive, and every form that does not wait answers at once.
    assert lock.acquire(block=False) is False
    assert lock.acquire(timeout=0) is False
    assert lock.acquire(False, 10) is False
    lock.release()
    assert not lock.locked()
    with pytest.raises(ValueError, match=NOT_HELD):
        lock.release()
    with lock as entered:
        assert entered is True and lock.locked()
    assert not lock.locked()
    assert kernel_values(lock) == (1, 0, 1)


def test_the_types_and_their_repr(lock, track):
    sem = track(varnel.BoundedSemaphore(3))
    assert (type(lock).__module__, type(lock).__qualname__) == ("varnel", "Lock")
    assert (type(sem).__module__, type(sem).__qualname__) == ("varnel", "BoundedSemaphore")
    assert repr(lock) == f"varnel.Lock({lock.key})"
    assert repr(sem) == f"varnel.BoundedSemaphore(key={sem.key})"
    assert varnel.Lock(lock.key).id == lock.id
    assert lock.mode == 0o600


@pytest.mark.parametrize("timeout", ["1", -1, -0.5, math.nan, 2**64, object()])
@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_bad_timeouts(track, kind, timeout):
    obj = track(varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore())
    for block in (True, False):
        with pytest.raises(TypeError, match=re.escape(TIMEOUT_ERROR)):
            obj.acquire(block, timeout)
    assert kernel_values(obj) == (1, 0, 1)


def test_threads_share_the_process_hold(lock):
    taken = threading.Event()
    errors = []

    def take():
        try:
            assert lock.acquire(timeout=10)
        except BaseException as exc:
            errors.append(exc)
        taken.set()

    t = threading.Thread(target=take)
    t.start()
    t.join(30)
    assert taken.is_set() and not errors
    # Held by the process: another thread may not take it again, and may release it.
    assert lock.acquire(block=False) is False
    lock.release()
    assert not lock.locked()


def test_threads_exclude_each_other(lock):
    count = [0]

    def work():
        for _ in range(300):
            with lock:
                seen = count[0]
                time.sleep(0)
                count[0] = seen + 1

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert count[0] == 1200
    assert kernel_values(lock) == (1, 0, 1)


# --------------------------------------------------------------------------------------------
# Other processes


def test_release_by_another_process_touches_nothing(lock, forked):
    holder = forked(hold_until_killed(lock))
    assert holder.line() == "held"
    before = kernel_values(lock)
    with pytest.raises(ValueError, match=NOT_HELD):
        lock.release()
    assert kernel_values(lock) == before == (0, 1, 1)
    assert lock.locked() and lock.acquire(block=False) is False


def test_timeout_runs_out_taking_nothing(lock, forked):
    holder = forked(hold_until_killed(lock))
    assert holder.line() == "held"
    start = time.monotonic()
    assert lock.acquire(timeout=0.2) is False
    assert time.monotonic() - start >= 0.2
    assert kernel_values(lock) == (0, 1, 1)
    with pytest.raises(ValueError, match=NOT_HELD):
        lock.release()


def test_a_lock_held_before_fork_is_not_held_by_the_child(lock):
    assert lock.acquire()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            answers = [lock.locked(), lock.acquire(block=False), lock.previous_owner_died]
            try:
                lock.release()
                answers.append("released")
            except ValueError as exc:
                answers.append(str(exc))
            os.write(w, repr(answers).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        answers = f.read()
    os.waitpid(pid, 0)
    assert answers == repr([True, False, False, NOT_HELD])
    # The child's exit gave nothing back: the parent still holds the lock.
    assert kernel_values(lock) == (0, 1, 1)
    lock.release()


def _hold_and_report(lock, queue):
    assert lock.acquire(timeout=30)
    queue.put(os.getpid())
    time.sleep(60)


def _wait_and_report(lock, queue):
    queue.put(os.getpid())
    got = lock.acquire(timeout=30)
    queue.put((got, lock.previous_owner_died, lock.key, lock.id))
    lock.release()


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_waiter_gets_the_lock_when_the_holder_is_killed(lock, method):
    ctx = multiprocessing.get_context(method)
    queue = ctx.Queue()
    holder = ctx.Process(target=_hold_and_report, args=(lock, queue))
    waiter = ctx.Process(target=_wait_and_report, args=(lock, queue))
    try:
        holder.start()
        assert queue.get(timeout=60) == holder.pid
        waiter.start()
        assert queue.get(timeout=60) == waiter.pid
        wait_until(lambda: asleep_in(waiter.pid, "semop", "semtimedop"), 30, "the waiter waits")
        os.kill(holder.pid, signal.SIGKILL)
        assert queue.get(timeout=30) == (True, True, lock.key, lock.id)
        waiter.join(30)
        assert waiter.exitcode == 0
    finally:
        for p in (holder, waiter):
            if p.is_alive():
                p.kill()
            p.join()
    assert kernel_values(lock) == (1, 0, 1)
    assert lock.acquire(block=False) and lock.previous_owner_died is False
    lock.release()


def test_two_hundred_kill_and_acquire_rounds(lock, forked):
    me = os.getpid()
    for i in range(200):
        # Every fourth holder releases before it is killed: its successor sees no death. The
        # others are killed while this process waits for the lock.
        releases = i % 4 == 3

        def body(report, releases=releases):
            assert lock.acquire(timeout=30)
            if releases:
                lock.release()
            report("held")
            time.sleep(60)

        holder = forked(body)
        assert holder.line() == "held"

        def kill_while_waiting(holder=holder, releases=releases):
            if not releases:
                wait_until(lambda: asleep_in(me, "semop", "semtimedop"), 30, "the wait")
            holder.kill()

        killer = threading.Thread(target=kill_while_waiting)
        killer.start()
        try:
            assert lock.acquire(timeout=30) is True
        finally:
            killer.join(60)
        assert lock.previous_owner_died is (not releases), i
        assert kernel_values(lock) == (0, 1, 1)
        lock.release()
        assert lock.previous_owner_died is False
    assert kernel_values(lock) == (1, 0, 1)


@pytest.mark.parametrize("how", ["exits", "execs"])
def test_a_holder_that_ends_without_releasing(lock, how):
    if how == "exits":
        code = "import sys, varnel; assert varnel.Lock(int(sys.argv[1])).acquire(block=False)"
        subprocess.run([sys.executable, "-c", code, str(lock.key)], check=True, timeout=60)
    else:
        # The new program holds the lock it knows nothing of, until it ends.
        code = "import sys, varnel; assert varnel.Lock(int(sys.argv[1])).locked()"
        pid = os.fork()
        if pid == 0:
            try:
                assert lock.acquire(block=False)
                os.execv(sys.executable, [sys.executable, "-c", code, str(lock.key)])
            finally:
                os._exit(1)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    assert lock.acquire(block=False) and lock.previous_owner_died
    lock.release()


def test_an_unrelated_interpreter_opens_the_lock_by_key(lock):
    code = (
        "import sys, varnel\n"
        "lock = varnel.Lock(int(sys.argv[1]), flags=0)\n"
        "print(lock.id, lock.acquire(block=False), lock.acquire(timeout=30), flush=True)\n"
        "sys.stdin.read()\n"
    )
    assert lock.acquire()
    other = subprocess.Popen(
        [sys.executable, "-c", code, str(lock.key)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        wait_until(lambda: asleep_in(other.pid, "semop", "semtimedop"), 30, "the other waits")
        lock.release()
        assert other.stdout.readline().split() == [str(lock.id), "False", "True"]
        assert lock.locked() and lock.acquire(block=False) is False
    finally:
        other.kill()
        other.wait()
    assert lock.acquire(timeout=30) and lock.previous_owner_died
    lock.release()


def _signal_handler_returns(signum, frame):
    pass


def _signal_handler_raises(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.parametrize("handler", [_signal_handler_returns, _signal_handler_raises])
def test_a_signal_during_the_wait(lock, forked, handler):
    holder = forked(hold_until_killed(lock))
    assert holder.line() == "held"
    me = os.getpid()

    def interrupt_then_free():
        wait_until(lambda: asleep_in(me, "semop", "semtimedop"), 30, "the wait")
        os.kill(me, signal.SIGUSR1)
        if handler is _signal_handler_returns:
            time.sleep(0.1)  # back in the wait, or about to be: either way it must get the lock
            holder.kill()

    previous = signal.signal(signal.SIGUSR1, handler)
    helper = threading.Thread(target=interrupt_then_free)
    try:
        helper.start()
        if handler is _signal_handler_returns:
            assert lock.acquire(timeout=30) and lock.previous_owner_died
            lock.release()
        else:
            with pytest.raises(KeyboardInterrupt):
                lock.acquire(timeout=30)
            assert kernel_values(lock) == (0, 1, 1)  # nothing taken
            with pytest.raises(ValueError, match=NOT_HELD):
                lock.release()
    finally:
        helper.join(60)
        signal.signal(signal.SIGUSR1, previous)


def interrupt_after_the_kernel_call(call):
    """Runs call() with a KeyboardInterrupt raised as the first semop call of it returns: where
    a signal handler's exception lands when the signal arrives during the call."""
    armed = [True]

    def hook(frame, event, arg):
        if event == "c_return" and armed[0] and getattr(arg, "__name__", "") == "operate":
            armed[0] = False
            raise KeyboardInterrupt

    sys.setprofile(hook)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        sys.setprofile(None)
    assert not armed[0]


@pytest.mark.parametrize("kind, step", [("lock", "take"), ("lock", "take from a dead holder"),
                                        ("lock", "release"), ("semaphore", "take"),
                                        ("semaphore", "release")])
def test_an_interrupted_call_takes_nothing(track, forked, kind, step):
    obj = track(varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore(2))
    free = 1 if kind == "lock" else 2
    mark = 0
    if step == "take from a dead holder":
        holder = forked(hold_until_killed(obj))
        assert holder.line() == "held"
        holder.kill()
        mark = 1
    if step == "release":
        assert obj.acquire()
        interrupt_after_the_kernel_call(obj.release)  # given back all the same
    else:
        interrupt_after_the_kernel_call(obj.acquire)  # taken, then given back
    assert kernel_values(obj) == (free, mark, 1)
    with pytest.raises(ValueError):
        obj.release()
    assert obj.acquire(block=False)
    if kind == "lock":
        # The news of the death waits for the next hold.
        assert obj.previous_owner_died is (mark == 1)
    obj.release()


# --------------------------------------------------------------------------------------------
# Awaitable acquires


def acquired_elsewhere(obj) -> bool:
    """Whether another process takes obj at once (and gives it back)."""
    code = "import sys, varnel; o = varnel.{}(key=int(sys.argv[1]), flags=0); " \
           "print(o.acquire(timeout=30)); o.release()".format(type(obj).__name__)
    done = subprocess.run([sys.executable, "-c", code, str(obj.key)], capture_output=True,
                          text=True, timeout=60)
    return done.stdout.split() == ["True"]


@pytest.mark.parametrize("how", ["cancelled while waiting", "timeout"])
@pytest.mark.parametrize("loop", loops())
@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_an_await_that_ends_without_the_lock_takes_nothing(track, forked, kind, loop, how):
    obj = track(varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore(1))
    holder = forked(hold_until_killed(obj))
    assert holder.line() == "held"
    before = kernel_values(obj)

    async def main():
        if how == "timeout":
            start = time.monotonic()
            got = await obj.acquire_async(timeout=0.2)
            return got, time.monotonic() - start >= 0.2
        return await cancel_after(loop, obj.acquire_async, 0.05), True

    assert RUNNERS[loop](main) == ((False, True) if how == "timeout" else (True, True))
    assert threads_in_kernel() == []
    assert kernel_values(obj) == before
    with pytest.raises(ValueError):
        obj.release()
    holder.kill()
    # Free for whoever asks next, here or in another process.
    assert acquired_elsewhere(obj)
    assert obj.acquire(block=False)
    obj.release()


@pytest.mark.parametrize("loop", loops("asyncio", "trio"))
@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_async_with_gives_back_when_the_block_raises(track, kind, loop):
    obj = track(varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore(2))

    async def main():
        async with obj as entered:
            assert entered is True
            raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        RUNNERS[loop](main)
    assert kernel_values(obj) == ((1, 0, 1) if kind == "lock" else (2, 0, 1))
    with pytest.raises(ValueError):
        obj.release()


@pytest.mark.parametrize("loop", loops())
def test_an_await_gets_the_lock_when_its_holder_is_killed(lock, forked, loop):
    holder = forked(hold_until_killed(lock))
    assert holder.line() == "held"

    def kill_while_waiting():
        wait_until(lambda: threads_in_kernel() != [], 30, "a waiter in the kernel")
        holder.kill()

    async def main():
        got = await lock.acquire_async(timeout=30)
        return got, lock.previous_owner_died

    killer = threading.Thread(target=kill_while_waiting)
    killer.start()
    try:
        assert RUNNERS[loop](main) == (True, True)
    finally:
        killer.join(60)
    assert kernel_values(lock) == (0, 1, 1)
    lock.release()
    assert kernel_values(lock) == (1, 0, 1)


def test_acquire_async_checks_its_timeout_and_answers_at_once_when_free(lock, track):
    sem = track(varnel.BoundedSemaphore(2))

    async def main():
        with pytest.raises(TypeError, match=re.escape(TIMEOUT_ERROR)):
            await lock.acquire_async(timeout=-1)
        taken = [await lock.acquire_async(), await lock.acquire_async(timeout=0),
                 await sem.acquire_async(0), await sem.acquire_async(),
                 await sem.acquire_async(timeout=0)]
        return taken, threads_in_kernel()

    assert asyncio.run(main()) == ([True, False, True, True, False], [])
    lock.release()
    sem.release()
    sem.release()
    assert kernel_values(lock) == (1, 0, 1) and kernel_values(sem) == (2, 0, 1)


# --------------------------------------------------------------------------------------------
# Creation, opening, removal, pickling


def test_creators_racing_make_one_lock(reserved_keys):
    (key,) = reserved_keys(1)
    go_r, go_w = os.pipe()
    pids = []
    for _ in range(16):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.read(go_r, 1)
                varnel.Lock(key)
                code = 0
            finally:
                os._exit(code)
        pids.append(pid)
    os.write(go_w, b"x" * 16)
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    os.close(go_r)
    os.close(go_w)
    assert codes == [0] * 16
    assert len(sets_under(key)) == 1
    assert kernel_values(varnel.Lock(key, flags=0)) == (1, 0, 1)


@pytest.mark.parametrize("kind, free", [("lock", 1), ("semaphore", 4)])
def test_a_set_its_creator_never_initialised(reserved_keys, kind, free):
    # What a creator killed between creating and initialising leaves: a set of three zeros.
    (key,) = reserved_keys(1)
    varnel.SemaphoreSet(key, varnel.IPC_CREX, count=3)
    obj = varnel.Lock(key, flags=0) if kind == "lock" else varnel.BoundedSemaphore(4, key, 0)
    assert kernel_values(obj) == (free, 0, 1)
    assert obj.acquire(block=False)
    obj.release()


@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_flags_and_errors(free_key, track, kind):
    make = varnel.Lock if kind == "lock" else lambda *a, **k: varnel.BoundedSemaphore(2, *a, **k)
    key = free_key()
    with pytest.raises(varnel.ExistentialError, match="No semaphore exists with the specified key"):
        make(key, flags=0)
    obj = track(make(key, flags=varnel.IPC_CREX))
    with pytest.raises(varnel.ExistentialError, match="already exists"):
        make(key, flags=varnel.IPC_CREX)
    assert make(key).id == make(key, flags=0).id == obj.id
    with pytest.raises(ValueError, match="IPC_EXCL must be combined with IPC_CREAT"):
        make(key, flags=varnel.IPC_EXCL)
    with pytest.raises(ValueError, match="flags must include IPC_CREAT"):
        make(None, flags=0)
    assert sets_under(key) == [obj.id]


@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_remove_leaves_nothing(track, kind):
    obj = varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore(2)
    track(obj)
    assert obj.acquire()
    key, ident = obj.key, obj.id
    obj.remove()
    assert sets_under(key) == []
    assert ident not in [info.id for info in varnel.list_semaphores()]
    with pytest.raises(varnel.ExistentialError):
        obj.acquire(block=False)
    with pytest.raises(ValueError):
        obj.release()  # the hold went with the set


def test_remove_ends_the_wait_of_another_process(lock, forked):
    assert lock.acquire()

    def body(report):
        try:
            lock.acquire(timeout=30)
            report("acquired")
        except varnel.Error as exc:
            report(type(exc).__name__)

    waiter = forked(body)
    wait_until(lambda: asleep_in(waiter.pid, "semop", "semtimedop"), 30, "the waiter waits")
    lock.remove()
    assert waiter.line() == "ExistentialError"


@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_pickles_as_the_same_object(track, kind):
    obj = track(varnel.Lock() if kind == "lock" else varnel.BoundedSemaphore(2))
    copy_ = pickle.loads(pickle.dumps(obj))
    assert (type(copy_), copy_.key, copy_.id) == (type(obj), obj.key, obj.id)
    assert sets_under(obj.key) == [obj.id]
    assert copy_.acquire()
    obj.release()  # the process holds it, whichever object took it


_pool_lock = None


def _pool_init(lock):
    global _pool_lock
    _pool_lock = lock


def _pool_take(_):
    return _pool_lock.acquire(block=False), _pool_lock.id


def test_a_pool_initialiser_receives_the_lock(lock):
    assert lock.acquire()
    with multiprocessing.get_context("spawn").Pool(1, _pool_init, (lock,)) as pool:
        assert pool.map(_pool_take, [0]) == [(False, lock.id)]
    lock.release()


# --------------------------------------------------------------------------------------------
# BoundedSemaphore


def test_bounded_semaphore_counts_and_refuses_to_go_above(track, forked):
    sem = track(varnel.BoundedSemaphore(2))
    assert sem.get_value() == 2
    with pytest.raises(ValueError, match=NO_UNIT):
        sem.release()
    assert sem.acquire() and sem.acquire(timeout=1)
    assert sem.get_value() == 0 and sem.acquire(block=False) is False
    sem.release()
    with sem:
        assert sem.get_value() == 0
    sem.release()
    with pytest.raises(ValueError, match=NO_UNIT):
        sem.release()
    assert kernel_values(sem) == (2, 0, 1)

    # A unit held by a killed process comes back; a process releases only what it holds.
    holder = forked(hold_until_killed(sem))
    assert holder.line() == "held"
    assert sem.get_value() == 1
    with pytest.raises(ValueError, match=NO_UNIT):
        sem.release()
    assert sem.get_value() == 1
    holder.kill()
    assert sem.get_value() == 2 and kernel_values(sem) == (2, 0, 1)


@pytest.mark.parametrize(
    "value, error",
    [(-1, ValueError), (varnel.SEMAPHORE_VALUE_MAX + 1, ValueError), ("1", TypeError), (1.0, TypeError)],
)
def test_bounded_semaphore_values(reserved_keys, value, error):
    (key,) = reserved_keys(1)
    with pytest.raises(error):
        varnel.BoundedSemaphore(value, key)
    assert sets_under(key) == []


def test_zero_units(track):
    sem = track(varnel.BoundedSemaphore(0))
    assert sem.get_value() == 0 and sem.acquire(timeout=0) is False
    with pytest.raises(ValueError, match=NO_UNIT):
        sem.release()


# --------------------------------------------------------------------------------------------
# The kernel's undo limits


def test_one_process_holds_more_locks_than_semume(track, forked):
    # Linux reports SEMUME (undo entries per process) but does not enforce it.
    locks = [track(varnel.Lock()) for _ in range(600)]

    def body(report):
        for lock in locks:
            assert lock.acquire(block=False)
        report("held")
        time.sleep(60)

    holder = forked(body)
    assert holder.line() == "held"
    assert all(lock.locked() for lock in locks)
    holder.kill()
    assert not any(lock.locked() for lock in locks)


def test_a_process_holds_every_unit_up_to_semaem(track, forked):
    # SEMAEM bounds what one process's undo may give back: the largest value fits it.
    sem = track(varnel.BoundedSemaphore(varnel.SEMAPHORE_VALUE_MAX))

    def body(report):
        for _ in range(varnel.SEMAPHORE_VALUE_MAX):
            assert sem.acquire(block=False)
        report(str(sem.get_value()))
        time.sleep(60)

    holder = forked(body)
    assert holder.line() == "0"
    holder.kill()
    assert kernel_values(sem) == (varnel.SEMAPHORE_VALUE_MAX, 0, 1)


# --------------------------------------------------------------------------------------------
# Subinterpreters


SUBINTERPRETER = """
import sys
from concurrent import interpreters
import varnel

key = int(sys.argv[1])
lock = varnel.Lock(key, flags=0)
sub = interpreters.create()
sub.exec("import varnel; lock = varnel.Lock(%d, flags=0)" % key)
assert lock.acquire()
# One process: the subinterpreter cannot take what its process holds, nor release it.
sub.exec("assert lock.locked() and lock.acquire(block=False) is False")
sub.exec("try:\\n    lock.release()\\nexcept ValueError: pass\\nelse: raise AssertionError")
lock.release()
sub.exec("assert lock.acquire(block=False) and not lock.previous_owner_died; lock.release()")
sub.close()
assert not lock.locked()
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="concurrent.interpreters, from 3.14")
def test_a_subinterpreter_shares_the_process_lock(lock):
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER, str(lock.key)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert kernel_values(lock) == (1, 0, 1)
