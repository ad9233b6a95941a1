"""SemaphoreSet against the real kernel: creation that initialises exactly once, atomic
operations on several semaphores, the members as Semaphore objects, and the errors."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import varnel
from conftest import Child, asleep_in, run_unprivileged, wait_until

SEM_CALLS = ("semop", "semtimedop")


def ipc_limit(name: str) -> int:
    semmsl, semmns, semopm, semmni = map(int, open("/proc/sys/kernel/sem").read().split())
    return {"semmsl": semmsl, "semopm": semopm}[name]


def in_thread(fn):
    box: dict = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as exc:  # reported to the test
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


# ---------------------------------------------------------------------------------------------
# Creation and opening


def test_created_set_holds_its_initial_values(make_set):
    s = make_set(count=3, initial_values=[1, 2, 3])
    assert (s.count, len(s), s.values, s.created) == (3, 3, (1, 2, 3), True)
    assert s.o_time != 0  # the creator's mark
    assert str(s) == f"Key={s.key}, id={s.id}"
    assert repr(s) == f"varnel.SemaphoreSet({s.key})"
    assert [m.value for m in s] == [1, 2, 3]


def test_created_without_values_is_zeros_and_marked(make_set):
    # The creator marks the set initialised all the same, so that openers with values go on.
    s = make_set(count=2)
    assert s.values == (0, 0)
    assert s.o_time != 0
    assert s.created is True


def test_opening_keeps_values_and_reports_not_created(make_set):
    s = make_set(count=2, initial_values=[5, 6])
    s.operate([(0, -1)])
    for flags in (0, varnel.IPC_CREAT):
        o = varnel.SemaphoreSet(s.key, flags, count=2, initial_values=[9, 9])
        assert (o.id, o.created, o.values, o.count) == (s.id, False, (4, 6), 2)
    assert varnel.SemaphoreSet(s.key).count == 2  # count 0 opens a set of any size
    with pytest.raises(ValueError, match="^The set has 2 semaphores, not 3$"):
        varnel.SemaphoreSet(s.key, count=3)
    with pytest.raises(varnel.ExistentialError,
                       match="^A semaphore with the specified key already exists$"):
        varnel.SemaphoreSet(s.key, varnel.IPC_CREX, count=2)


def test_creation_with_ipc_creat_alone(free_key, cleanup):
    key = free_key()
    s = cleanup.set(varnel.SemaphoreSet(key, varnel.IPC_CREAT, count=2, initial_values=[7, 8]))
    assert (s.key, s.created, s.values) == (key, True, (7, 8))


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"count": 0}, ValueError, "The count must be between 1 and SEMMSL"),
        ({"count": -1}, ValueError, "The count cannot be negative"),
        ({"count": "SEMMSL+1"}, ValueError, "The count must be between 1 and SEMMSL"),
        ({"count": 2, "initial_values": [1]}, ValueError,
         "initial_values must hold 2 values, one for each semaphore, not 1"),
        ({"count": 2, "initial_values": [1, 2, 3]}, ValueError, "initial_values must hold 2"),
        ({"count": 2, "initial_values": [1, 32768]}, ValueError,
         "Each of initial_values must be between 0 and SEMAPHORE_VALUE_MAX (32767)"),
        ({"count": 2, "initial_values": [-1, 0]}, ValueError, "Each of initial_values"),
        ({"count": 2, "initial_values": [1, 2.0]}, TypeError,
         "initial_values must be a sequence of integers"),
        ({"count": 2, "initial_values": 5}, TypeError, "initial_values must be a sequence"),
        ({"initial_values": [1]}, ValueError, "initial_values needs the count of the set"),
    ],
)
def test_bad_construction_creates_nothing(free_key, cleanup, kwargs, error, text):
    key = free_key()
    if kwargs.get("count") == "SEMMSL+1":
        kwargs["count"] = ipc_limit("semmsl") + 1
    with pytest.raises(error, match="^" + re.escape(text)):
        cleanup.set(varnel.SemaphoreSet(key, varnel.IPC_CREX, **kwargs))
    with pytest.raises(varnel.ExistentialError):
        varnel.SemaphoreSet(key)


def test_random_keys(make_set):
    # The flag rules and the text for a missing key: test_kinds.py.
    a, b = make_set(count=1), make_set(count=1)
    assert a.key != b.key and a.id != b.id


def test_initialised_exactly_once_by_sixteen_processes(free_key, cleanup):
    key = free_key()
    start_r, start_w = os.pipe()

    def start_together():
        os.close(start_w)
        os.read(start_r, 1)  # every child blocks here until the pipe is closed
        s = varnel.SemaphoreSet(key, varnel.IPC_CREAT, count=3, initial_values=[20, 4, 5])
        seen = s.values
        s.operate([(0, -1)])
        return s.created, seen

    children = [Child(start_together) for _ in range(16)]
    os.close(start_r)
    time.sleep(0.2)
    os.close(start_w)
    results = [c.result(30) for c in children]
    s = cleanup.set(varnel.SemaphoreSet(key))
    assert sum(created for created, _ in results) == 1
    for _, seen in results:
        assert seen[1:] == (4, 5) and 4 <= seen[0] <= 20  # never the zeros of an uninitialised set
    # Each process took one from semaphore 0 and nobody set the values again afterwards.
    assert s.values == (4, 4, 5)


def test_opener_waits_for_the_creators_mark(make_set, free_key, cleanup):
    # A set made the plain way, as any C program would: its o_time stays 0 until someone
    # operates on it.
    key = free_key()
    plain = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX))
    t, box = in_thread(lambda: varnel.SemaphoreSet(key, count=1, initial_values=[3]))
    time.sleep(0.3)
    assert t.is_alive()
    plain.release()  # sets o_time
    t.join(5)
    assert box["result"].created is False
    assert box["result"].values == (1,)  # the opener's values are not applied


def test_opener_gives_up_after_ten_seconds(free_key, cleanup):
    key = free_key()
    cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX))
    started = time.monotonic()
    with pytest.raises(varnel.BusyError, match="^The semaphore set was never initialised$"):
        varnel.SemaphoreSet(key, count=1, initial_values=[1])
    assert 9.5 <= time.monotonic() - started < 20


def test_unprivileged_creator_that_cannot_initialise_removes_the_set(free_key):
    key = free_key()

    def create_read_only():
        try:
            varnel.SemaphoreSet(key, varnel.IPC_CREX, mode=0o400, count=2, initial_values=[1, 1])
        except varnel.PermissionsError as exc:
            return str(exc)
        return "created"

    assert run_unprivileged(create_read_only) == "Permission denied"
    with pytest.raises(varnel.ExistentialError):
        varnel.SemaphoreSet(key)


def test_permissions_of_another_user(make_set):
    private = make_set(count=2, mode=0o600)
    readable = make_set(count=2, mode=0o644)

    def try_both():
        out = []
        try:
            varnel.SemaphoreSet(private.key)
        except varnel.PermissionsError as exc:
            out.append(str(exc))
        s = varnel.SemaphoreSet(readable.key, mode=0o444)
        out.append(s.values)
        try:
            s.operate([(0, 1)])
        except varnel.PermissionsError as exc:
            out.append(str(exc))
        return out

    assert run_unprivileged(try_both) == ["Permission denied", (0, 0), "Permission denied"]


# ---------------------------------------------------------------------------------------------
# Operations


def test_operations_apply_together_or_not_at_all(make_set):
    s = make_set(count=2, initial_values=[1, 0])
    with pytest.raises(varnel.BusyError, match="^The semaphore is busy$"):
        s.operate([(0, -1), (1, -1)], timeout=0)
    assert s.values == (1, 0)
    s.operate([(1, 2), (0, -1), (1, -1)])  # in order: the third sees the first
    assert s.values == (0, 1)
    s.operate(((0, 0), (1, -1)))  # a tuple of operations, wait-for-zero included
    assert s.values == (0, 0)
    s.operate(iter([(0, 5), (1, 5)]))
    assert s.values == (5, 5)


def test_blocked_operation_completes_when_the_last_condition_holds(make_set, child):
    s = make_set(count=2)
    waiter = child(lambda: varnel.SemaphoreSet(s.key).operate([(0, -1), (1, -1)]))
    wait_until(lambda: asleep_in(waiter.pid, *SEM_CALLS) and s[1].waiting_for_nonzero == 0
               and s[0].waiting_for_nonzero == 1, 5, "operate to wait in the other process")
    s.operate([(0, 1)])
    wait_until(lambda: s[1].waiting_for_nonzero == 1, 5, "the wait to move on to semaphore 1")
    assert s.values == (1, 0)  # nothing taken while the second condition does not hold
    s.operate([(1, 1)])
    assert waiter.result(10) is None
    assert s.values == (0, 0)


def test_block_false_and_per_operation_nowait(make_set, child):
    s = make_set(count=2)
    key = s.key

    def remove_later() -> None:
        # The way out if block=False were ignored: the wait would end in ExistentialError.
        time.sleep(20)
        varnel.SemaphoreSet(key).remove()

    child(remove_later)
    with pytest.raises(varnel.BusyError):
        s.operate([(0, -1, varnel.IPC_NOWAIT)])  # waits for nothing although block is True
    s.block = False
    with pytest.raises(varnel.BusyError):
        s.operate([(0, -1)])
    assert s.values == (0, 0)


def test_timeout(make_set):
    s = make_set(count=1)
    started = time.monotonic()
    with pytest.raises(varnel.BusyError, match="^The semaphore is busy$"):
        s.operate([(0, -1)], timeout=0.2)
    assert 0.15 <= time.monotonic() - started < 5
    with pytest.raises(TypeError, match="timeout must be None or a non-negative number"):
        s.operate([(0, 1)], timeout=-1)
    with pytest.raises(TypeError):
        s.operate([(0, 1)], timeout="soon")
    s.operate(operations=[(0, 1)], timeout=None)
    assert s.values == (1,)


def test_undo_of_each_operation_is_reversed_when_the_process_is_killed(make_set, child):
    s = make_set(count=2)

    def hold():
        t = varnel.SemaphoreSet(s.key)
        t.operate([(0, 2, varnel.SEM_UNDO), (1, 1)])
        time.sleep(60)

    c = child(hold)
    wait_until(lambda: s.values == (2, 1), 10, "the child's operation")
    c.kill(signal.SIGKILL)
    wait_until(lambda: s.values == (0, 1), 10, "the kernel to undo")


def test_undo_default_of_the_set(make_set, child):
    s = make_set(count=2)

    def take():
        t = varnel.SemaphoreSet(s.key)
        t.undo = True
        t.operate([(0, 3), (1, 3, varnel.SEM_UNDO)])
        return t.undo, t.block

    assert child(take).result() == (True, True)
    assert s.values == (0, 0)


@pytest.mark.parametrize(
    "operations, error, text",
    [
        ([], ValueError, "operate() needs at least one operation"),
        ((), ValueError, "operate() needs at least one operation"),
        (5, TypeError, "not iterable"),
        ([1], TypeError, "Each operation must be a tuple"),
        ([[0, 1]], TypeError, "Each operation must be a tuple"),
        ([(0,)], ValueError, "Each operation must be a tuple"),
        ([(0, 1, 0, 0)], ValueError, "Each operation must be a tuple"),
        ([(2, 1)], ValueError, "The index must be between 0 and 1 for a set of 2"),
        ([(-1, 1)], ValueError, "The index must be between 0 and 1"),
        ([(2**70, 1)], ValueError, "The index must be between 0 and 1"),
        ([(0, 32768)], ValueError, "The delta must be between -32767 and 32767"),
        ([(0, -32768)], ValueError, "The delta must be between -32767 and 32767"),
        ([(0, 1, 1)], ValueError, "The flags of an operation may hold only IPC_NOWAIT and SEM_UNDO"),
        ([(0, 1, varnel.IPC_CREAT)], ValueError, "The flags of an operation"),
        ([(0, 1.0)], TypeError, "The index, delta and flags of an operation must be integers"),
        ([("0", 1)], TypeError, "must be integers"),
        ([(0, 1), (0, None)], TypeError, "must be integers"),  # nothing of the first applied
    ],
)
def test_malformed_operations_change_nothing(make_set, operations, error, text):
    s = make_set(count=2, initial_values=[1, 1])
    with pytest.raises(error, match=re.escape(text)):
        s.operate(operations)
    assert s.values == (1, 1)


def test_more_operations_than_the_kernel_takes(make_set):
    s = make_set(count=1)
    limit = ipc_limit("semopm")
    with pytest.raises(ValueError, match=re.escape(
            f"Too many operations: the kernel takes at most {limit} in one call (SEMOPM)")):
        s.operate([(0, 1)] * (limit + 1))
    assert s.values == (0,)
    s.operate([(0, 1)] * limit)
    assert s.values == (limit,)


def test_operate_argument_errors(make_set):
    s = make_set(count=1)
    with pytest.raises(TypeError):
        s.operate()
    with pytest.raises(TypeError):
        s.operate([(0, 1)], 1, 2)
    with pytest.raises(TypeError):
        s.operate([(0, 1)], wait=1)
    assert s.values == (0,)


# ---------------------------------------------------------------------------------------------
# Values and members


def test_values_setter(make_set):
    s = make_set(count=3)
    s.values = (3, 2, 1)
    assert s.values == (3, 2, 1)
    s.values = range(3)
    assert s.values == (0, 1, 2)
    for bad, error in (([1, 2], ValueError), ([1, 2, 40000], ValueError), ([1, 2, "x"], TypeError),
                       (None, TypeError)):
        with pytest.raises(error):
            s.values = bad
    with pytest.raises(AttributeError, match="cannot delete attribute 'values'"):
        del s.values
    assert s.values == (0, 1, 2)


def test_members_act_on_their_semaphore(make_set):
    s = make_set(count=3, initial_values=[0, 2, 0])
    m = s[1]
    assert type(m) is varnel.Semaphore
    assert (m.index, m.key, m.id, m.value) == (1, s.key, s.id, 2)
    assert repr(m) == f"varnel.Semaphore({s.key}, index=1)"
    assert s[-1].index == 2 and s[-3].index == 0
    assert [x.index for x in s] == [0, 1, 2]
    m.acquire()
    m.release(delta=3)
    assert s.values == (0, 4, 0)
    m.value = 7
    assert s.values == (0, 7, 0) and m.last_pid == os.getpid()
    last = s[2]
    last.block = False
    with pytest.raises(varnel.BusyError):
        last.acquire()
    for i in (3, -4, 2**40):
        with pytest.raises(IndexError, match="SemaphoreSet index out of range"):
            s[i]
    assert varnel.Semaphore(s.key).index == 0
    assert repr(varnel.Semaphore(s.key)) == f"varnel.Semaphore({s.key})"


def test_members_waiting_counts(make_set):
    s = make_set(count=2, initial_values=[0, 1])
    t1, _ = in_thread(s[0].acquire)
    t2, _ = in_thread(s[1].Z)
    wait_until(lambda: (s[0].waiting_for_nonzero, s[1].waiting_for_zero) == (1, 1), 5, "waiters")
    assert (s[1].waiting_for_nonzero, s[0].waiting_for_zero) == (0, 0)
    s.values = (1, 0)
    t1.join(5)
    t2.join(5)
    assert not t1.is_alive() and not t2.is_alive()


def test_members_take_the_sets_flags(make_set):
    s = make_set(count=1)
    s.block, s.undo = False, True
    m = s[0]
    assert (m.block, m.undo) == (False, True)
    m.block = True  # the member's own from now on
    assert s.block is False


def test_attributes(make_set):
    s = make_set(count=2, initial_values=[1, 1])
    assert (s.uid, s.gid, s.cuid, s.cgid) == (os.geteuid(), os.getegid(), os.geteuid(),
                                              os.getegid())
    assert s.mode & 0o777 == 0o600
    s.mode = 0o640
    assert s.mode & 0o777 == 0o640
    assert s.last_change_time >= s.o_time - 1
    assert (s.block, s.undo) == (True, False)
    with pytest.raises(TypeError, match="^The attribute must be an integer$"):
        s.mode = "rw"
    for name in ("count", "created", "o_time", "last_change_time", "cuid", "key", "id"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)


def test_removal(make_set):
    s = make_set(count=2)
    t, box = in_thread(lambda: s.operate([(0, -1), (1, -1)]))
    wait_until(lambda: asleep_in(os.getpid(), *SEM_CALLS, tid=t.native_id), 5, "operate to wait")
    varnel.SemaphoreSet(s.key).remove()
    t.join(5)
    assert isinstance(box["error"], varnel.ExistentialError)
    assert str(box["error"]) == "The semaphore was removed"
    with pytest.raises(varnel.ExistentialError):
        s.remove()
    with pytest.raises(varnel.ExistentialError):
        s.values


def test_the_dining_philosophers_example():
    example = Path(__file__).resolve().parent.parent / "examples" / "philosophers.py"
    if not example.exists():
        pytest.skip(f"{example} is not beside the tests")
    done = subprocess.run([sys.executable, str(example), "4"], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    meals = [line for line in lines if " eats meal " in line]
    assert len(meals) == 5 * 4
    for seat in range(5):
        assert sum(f"philosopher {seat}:" in line for line in meals) == 4
    assert re.fullmatch(r"\s*table: 20 meals in [0-9.]+ s; every fork back: True", lines[-1])
