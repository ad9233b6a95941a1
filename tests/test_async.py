"""Awaitable waits under asyncio, trio and anyio (both backends): what they return and raise, and
that a cancelled await did not happen: nothing taken or sent, and no thread of the process left
inside semop, semtimedop, msgrcv or msgsnd once the cancellation has completed."""

from __future__ import annotations

import asyncio
import inspect
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import varnel

from conftest import Child, asleep_in, wait_until

# trio and anyio are in the test extra; without them their columns are skipped.
try:
    import trio
except ImportError:  # pragma: no cover
    trio = None
try:
    import anyio
except ImportError:  # pragma: no cover
    anyio = None

# The waiter threads of earlier awaits may still be alive (idle) when a test forks; they hold no
# lock that the child needs, and the child starts with an empty pool.
pytestmark = pytest.mark.filterwarnings(
    "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")

KERNEL_WAITS = ("semop", "semtimedop", "msgrcv", "msgsnd")
TIMEOUT = 60


def threads_in_kernel() -> list[int]:
    """The threads of this process that sleep in a System V wait."""
    pid = os.getpid()
    return [int(t) for t in os.listdir(f"/proc/{pid}/task")
            if asleep_in(pid, *KERNEL_WAITS, tid=int(t))]


# --------------------------------------------------------------------------------------------
# Running one coroutine function under each loop, with a cancellation after a delay


def run_asyncio(fn):
    return asyncio.run(fn())


def run_trio(fn):
    return trio.run(fn)


def run_anyio_asyncio(fn):
    return anyio.run(fn, backend="asyncio")


def run_anyio_trio(fn):
    return anyio.run(fn, backend="trio")


RUNNERS = {"asyncio": run_asyncio, "trio": run_trio, "anyio-asyncio": run_anyio_asyncio,
           "anyio-trio": run_anyio_trio}
NEEDS = {"asyncio": (), "trio": ("trio",), "anyio-asyncio": ("anyio",),
         "anyio-trio": ("anyio", "trio")}


def loops(*names: str) -> list:
    """The loops as parameters, each skipped when a library it needs is not installed."""
    available = {"trio": trio is not None, "anyio": anyio is not None}
    return [pytest.param(name, marks=pytest.mark.skipif(
        not all(available[n] for n in NEEDS[name]), reason=f"{name} needs {NEEDS[name]}"))
        for name in names or RUNNERS]


async def sleep(loop: str, seconds: float) -> None:
    if loop == "asyncio":
        await asyncio.sleep(seconds)
    elif loop == "trio":
        await trio.sleep(seconds)
    else:
        await anyio.sleep(seconds)


async def cancel_after(loop: str, make, delay: float | None) -> bool:
    """Awaits make() and cancels it after `delay` seconds (None: before it starts). True when the
    await was cancelled, False when it completed."""
    if loop == "asyncio":
        task = asyncio.ensure_future(make())
        if delay is not None:
            await asyncio.sleep(delay)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return True
        return False
    if loop == "trio":
        with trio.CancelScope() as scope:
            if delay is None:
                scope.cancel()
            else:
                scope.deadline = trio.current_time() + delay
            await make()
        return scope.cancelled_caught
    with anyio.CancelScope() as scope:
        if delay is None:
            scope.cancel()
        else:
            scope.deadline = anyio.current_time() + delay
        await make()
    return scope.cancelled_caught


# --------------------------------------------------------------------------------------------
# The calls that can wait: each case sets up a wait that cannot complete, and after the
# cancellation makes it possible and checks that the cancelled await took nothing.


class Case:
    def __init__(self, make_sem, make_set, make_mq):
        self.make_sem, self.make_set, self.make_mq = make_sem, make_set, make_mq

    def acquire_async(self):
        sem = self.make_sem()
        return sem.acquire_async, lambda: (sem.release(), sem.value)[1], 1

    def Z_async(self):
        sem = self.make_sem(initial_value=1)
        return sem.Z_async, lambda: (sem.acquire(), sem.release(), sem.waiting_for_zero)[2], 0

    def async_with(self):
        sem = self.make_sem()
        entered = []

        async def body():
            async with sem:
                entered.append(True)

        return body, lambda: (sem.release(), sem.value, entered)[1:], (1, [])

    def operate_async(self):
        s = self.make_set()
        return (lambda: s.operate_async([(0, -1), (1, -1)]),
                lambda: (setattr(s, "values", (1, 1, 0)), s.values)[1], (1, 1, 0))

    def receive_async(self):
        q = self.make_mq()
        return q.receive_async, lambda: (q.send(b"later"), q.current_messages)[1], 1

    def receive_into_async(self):
        q = self.make_mq()
        buffer = bytearray(b"untouched")
        return (lambda: q.receive_into_async(buffer),
                lambda: (q.send(b"later"), q.current_messages, bytes(buffer))[1:],
                (1, b"untouched"))

    def send_async(self):
        q = self.make_mq()
        q.max_size = 16
        q.send(b"x" * 16, type=1)

        def check():
            q.max_size = 1024
            found = [q.receive(block=False) for _ in range(q.current_messages)]
            return found
        return lambda: q.send_async(b"cancelled", type=2), check, [(b"x" * 16, 1)]


CALLS = ["acquire_async", "Z_async", "async_with", "operate_async", "receive_async",
         "receive_into_async", "send_async"]
DELAYS = {"before it starts": None, "after 1 ms": 0.001, "after 10 ms": 0.010}


@pytest.mark.parametrize("delay", DELAYS)
@pytest.mark.parametrize("loop", loops())
@pytest.mark.parametrize("call", CALLS)
def test_a_cancelled_await_takes_nothing(call, loop, delay, make_sem, make_set, make_mq):
    make, check, expected = getattr(Case(make_sem, make_set, make_mq), call)()
    seen = {}

    async def main():
        seen["cancelled"] = await cancel_after(loop, make, DELAYS[delay])
        # Checked at once: the cancellation returned only after the waiter left the kernel.
        seen["in kernel"] = threads_in_kernel()
        seen["after"] = check()
        await sleep(loop, 0.01)
        seen["later"] = check() if call in ("acquire_async", "async_with") else seen["after"]

    RUNNERS[loop](main)
    assert seen["cancelled"] is True
    assert seen["in kernel"] == []
    assert seen["after"] == expected
    if call == "acquire_async":
        assert seen["later"] == 2  # the second check released once more; nothing took either
    elif call == "async_with":
        assert seen["later"] == (2, [])


def test_work_the_kernel_did_before_the_cancellation_is_the_result(make_mq):
    """A send that the kernel took, and a zero-length message that a probe took, complete the
    await instead of being lost to the cancellation."""
    q = make_mq()
    full = make_mq()
    full.max_size = 4
    full.send(b"full", type=1)
    seen = {}

    async def main():
        receiving = asyncio.ensure_future(q.receive_async())
        sending = asyncio.ensure_future(full.send_async(b"sent", type=2))
        await asyncio.sleep(0.01)  # the loop's look ends, a waiter starts
        wait_until(lambda: len(threads_in_kernel()) >= 2, TIMEOUT, "two waiters in the kernel")
        assert len(threads_in_kernel()) == 2, threads_in_kernel()
        # The loop does not run until both are cancelled: the waiters finish meanwhile.
        q.send(b"", type=7)
        wait_until(lambda: q.current_messages == 0, TIMEOUT, "the probe to take the message")
        assert full.receive() == (b"full", 1)
        wait_until(lambda: full.current_messages == 1, TIMEOUT, "the waiter to send")
        receiving.cancel()
        sending.cancel()
        seen["results"] = await asyncio.gather(receiving, sending, return_exceptions=True)

    asyncio.run(main())
    assert seen["results"] == [(b"", 7), None]
    assert full.receive(block=False) == (b"sent", 2)


def test_a_zero_length_message_taken_for_a_closed_await_goes_back_on_the_queue(make_mq):
    q = make_mq()

    async def main():
        call = q.receive_async()
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0.01)  # the loop's look ends, a waiter starts
        wait_until(lambda: len(threads_in_kernel()) == 1, TIMEOUT, "a waiter in the kernel")
        q.send(b"", type=3)
        wait_until(lambda: q.current_messages == 0, TIMEOUT, "the probe to take the message")
        call.close()  # nobody will see the end of this await
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    asyncio.run(main())
    assert q.receive(block=False) == (b"", 3)


# --------------------------------------------------------------------------------------------
# What the awaits return and raise


@pytest.mark.parametrize("loop", loops())
def test_awaits_complete_when_another_party_makes_them_possible(loop, make_sem, make_set,
                                                                make_mq):
    sem = make_sem()
    zero = make_sem(initial_value=1)
    s = make_set()
    q = make_mq()
    results = {}

    def other_party():
        sem.release(delta=2)
        zero.acquire()
        s.values = (2, 1, 0)
        q.send(b"one", type=3)
        q.send(b"", type=4)
        q.send(b"into", type=5)

    async def main():
        timer = threading.Timer(0.05, other_party)
        timer.start()
        try:
            results["acquire"] = await sem.acquire_async(delta=2)
            results["Z"] = await zero.Z_async()
            results["operate"] = await s.operate_async([(0, -2), (1, -1)])
            results["receive"] = await q.receive_async(type=3)
            # The probe takes a zero-length message itself: it is the result.
            results["empty"] = await q.receive_async()
            buffer = bytearray(8)
            results["into"] = (await q.receive_into_async(buffer), bytes(buffer[:4]))
        finally:
            timer.join()

    RUNNERS[loop](main)
    assert results == {"acquire": None, "Z": None, "operate": None, "receive": (b"one", 3),
                       "empty": (b"", 4), "into": ((4, 5), b"into")}
    assert (sem.value, zero.value, s.values, q.current_messages) == (0, 0, (0, 0, 0), 0)


@pytest.mark.parametrize("loop", loops("asyncio", "trio"))
def test_async_with_releases_also_when_the_block_raises(loop, make_sem):
    sem = make_sem(initial_value=1)
    seen = []

    async def main():
        with pytest.raises(ZeroDivisionError):
            async with sem as entered:
                seen.append((entered is sem, sem.value))
                1 / 0
        seen.append(sem.value)

    RUNNERS[loop](main)
    assert seen == [(True, 0), 1]


def test_send_async_waits_for_room_and_sends(make_mq):
    q = make_mq()
    q.max_size = 8
    q.send(b"12345678")

    async def main():
        asyncio.get_running_loop().call_later(0.02, q.receive)
        await q.send_async(b"abc", type=9)

    asyncio.run(main())
    assert q.receive(block=False) == (b"abc", 9)


@pytest.mark.parametrize("loop", loops())
def test_timeouts_end_with_the_blocking_calls_busy_error(loop, make_sem, make_set, make_mq):
    sem = make_sem()
    s = make_set()
    q = make_mq()
    full = make_mq()
    full.max_size = 4
    full.send(b"full")
    found = []

    async def main():
        for make in (lambda: sem.acquire_async(timeout=0.02), lambda: sem.acquire_async(timeout=0),
                     lambda: make_sem(initial_value=1).Z_async(timeout=0.02),
                     lambda: s.operate_async([(0, -1)], timeout=0.02),
                     lambda: q.receive_async(timeout=0.02), lambda: q.receive_async(timeout=0),
                     lambda: q.receive_into_async(bytearray(4), timeout=0.02),
                     lambda: full.send_async(b"more", timeout=0.02)):
            try:
                await make()
            except varnel.BusyError as exc:
                found.append(str(exc))
        found.append(threads_in_kernel())

    RUNNERS[loop](main)
    no_message = "No available messages of the specified type"
    assert found == ["The semaphore is busy"] * 4 + [no_message] * 3 + [
        "The queue is full, or a system-wide limit on the number of queue messages has been "
        "reached", []]
    assert (sem.value, s.values, q.current_messages, full.current_messages) == (
        0, (0, 0, 0), 0, 1)


def test_block_false_answers_at_once(make_sem, make_set):
    sem = make_sem()
    sem.block = False
    s = make_set()
    s.block = False

    async def main():
        for make in (sem.acquire_async, sem.__aenter__, lambda: s.operate_async([(0, -1)])):
            with pytest.raises(varnel.BusyError, match="The semaphore is busy"):
                await make()

    asyncio.run(main())


def test_an_operation_that_asks_for_ipc_nowait_is_busy_instead_of_waiting(make_set):
    s = make_set()

    async def main():
        with pytest.raises(varnel.BusyError, match="The semaphore is busy"):
            await s.operate_async([(0, -1, varnel.IPC_NOWAIT)])
        assert threads_in_kernel() == []

    asyncio.run(main())


@pytest.mark.parametrize("loop", loops("asyncio", "trio"))
def test_removing_the_object_ends_the_wait_with_the_blocking_calls_error(loop, make_sem, make_mq):
    sem = make_sem()
    q = make_mq()
    found = []

    def remove_once_waited_for(obj) -> threading.Thread:
        # Removed only once a waiter sleeps on it: removed before, the object would be missing
        # when the wait began, which is another error.
        def remove() -> None:
            deadline = time.monotonic() + TIMEOUT
            while len(threads_in_kernel()) != 1 and time.monotonic() < deadline:
                time.sleep(0.002)
            obj.remove()  # also when no waiter came: the await ends, and the test says how
        remover = threading.Thread(target=remove)
        remover.start()
        return remover

    async def main():
        for obj, make in ((sem, sem.acquire_async), (q, q.receive_async)):
            remover = remove_once_waited_for(obj)
            try:
                with pytest.raises(varnel.ExistentialError) as info:
                    await make()
            finally:
                remover.join()
            found.append(str(info.value))

    RUNNERS[loop](main)
    assert found == ["The semaphore was removed", "The queue no longer exists"]


def test_arguments_are_checked_as_the_blocking_calls_check_them(make_sem, make_mq):
    sem = make_sem()
    q = make_mq()
    timeout_text = "The timeout must be None or a non-negative number"
    for bad in (-1, float("nan"), "1", [], 2**70):
        for call in (lambda: sem.acquire_async(timeout=bad), lambda: sem.Z_async(timeout=bad),
                     lambda: q.receive_async(timeout=bad), lambda: q.send_async(b"", timeout=bad)):
            with pytest.raises(TypeError, match=timeout_text):
                call()
    with pytest.raises(ValueError, match="The delta must be non-zero"):
        sem.acquire_async(delta=0)
    with pytest.raises(TypeError):
        q.receive_into_async(b"read-only")

    async def main():
        with pytest.raises(ValueError, match="The type must be > 0"):
            await q.send_async(b"", type=0)
        with pytest.raises(ValueError, match="flags"):
            await q.receive_async(flags=varnel.IPC_NOWAIT)

    asyncio.run(main())
    assert q.current_messages == 0


def test_flags_reach_the_kernel(make_mq):
    q = make_mq()

    async def main():
        q.send(b"first", type=1)
        q.send(b"second", type=2)
        assert await q.receive_async(type=1, flags=varnel.MSG_EXCEPT) == (b"second", 2)
        buffer = bytearray(3)
        assert await q.receive_into_async(buffer, flags=varnel.MSG_NOERROR) == (3, 1)
        assert buffer == b"fir"
        # Waiting with MSG_NOERROR must not take a long message with the probe.
        asyncio.get_running_loop().call_later(0.02, q.send, b"long message")
        assert await q.receive_into_async(buffer, flags=varnel.MSG_NOERROR) == (3, 1)
        assert buffer == b"lon"

    asyncio.run(main())


def test_signatures_and_awaitables():
    sig = {name: str(inspect.signature(getattr(cls, name))) for cls, name in (
        (varnel.Semaphore, "acquire_async"), (varnel.Semaphore, "Z_async"),
        (varnel.SemaphoreSet, "operate_async"), (varnel.MessageQueue, "receive_async"),
        (varnel.MessageQueue, "receive_into_async"), (varnel.MessageQueue, "send_async"))}
    assert sig == {
        "acquire_async": "(self, /, timeout=None, delta=1)",
        "Z_async": "(self, /, timeout=None)",
        "operate_async": "(self, /, operations, timeout=None)",
        "receive_async": "(self, /, type=0, timeout=None, flags=0)",
        "receive_into_async": "(self, /, buffer, type=0, timeout=None, flags=0)",
        "send_async": "(self, /, message, type=1, timeout=None)",
    }
    assert "completes normally" in varnel.MessageQueue.send_async.__doc__


def test_an_awaitable_is_a_coroutine_for_task_apis(make_sem):
    sem = make_sem(initial_value=2)

    async def main():
        call = sem.acquire_async()
        assert asyncio.iscoroutine(call)
        await asyncio.create_task(call)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await call
        # Made and never awaited: nothing happens.
        sem.acquire_async().close()
        del call

    asyncio.run(main())
    assert sem.value == 1


def test_outside_an_event_loop_the_await_is_refused(make_sem):
    sem = make_sem()
    call = sem.acquire_async()
    with pytest.raises(RuntimeError, match="running asyncio or trio event loop"):
        call.send(None)
    assert sem.value == 0 and threads_in_kernel() == []


# --------------------------------------------------------------------------------------------
# Many waits at once


def test_a_thousand_pending_awaits_use_at_most_32_threads(make_sem):
    sem = make_sem()
    before = len(os.listdir("/proc/self/task"))
    seen = {}

    async def main():
        tasks = [asyncio.ensure_future(sem.acquire_async()) for _ in range(1000)]
        await asyncio.sleep(0.05)
        seen["threads"] = len(os.listdir("/proc/self/task")) - before
        for _ in range(10):
            sem.release(delta=100)
        await asyncio.wait_for(asyncio.gather(*tasks), 60)

    asyncio.run(main())
    assert seen["threads"] <= 32
    assert sem.value == 0


def test_more_distinct_waits_than_threads_all_get_their_turn(make_mq):
    queues = [make_mq() for _ in range(40)]
    before = len(os.listdir("/proc/self/task"))
    seen = {}

    async def main():
        tasks = [asyncio.ensure_future(q.receive_async()) for q in queues]
        await asyncio.sleep(0.1)
        seen["threads"] = len(os.listdir("/proc/self/task")) - before
        for i, q in enumerate(queues):
            q.send(b"%d" % i)
        seen["results"] = await asyncio.wait_for(asyncio.gather(*tasks), 60)

    asyncio.run(main())
    assert seen["threads"] <= 32
    assert seen["results"] == [(b"%d" % i, 1) for i in range(40)]


def test_loops_in_several_threads_share_the_pool(make_mq, make_sem):
    """Four threads, each with a loop of its own, receive from one queue with cancellations in
    between (without the GIL on a free-threaded build): every message arrives exactly once."""
    q = make_mq()
    count = 400
    got: list[list[bytes]] = [[] for _ in range(4)]

    def consumer(mine: list[bytes], seed: int) -> None:
        rng = random.Random(seed)

        async def main():
            while True:
                try:
                    text, _ = await asyncio.wait_for(q.receive_async(), rng.choice((0.001, 0.5)))
                except TimeoutError:
                    continue
                if text == b"end":
                    return
                mine.append(text)

        asyncio.run(main())

    threads = [threading.Thread(target=consumer, args=(got[i], i)) for i in range(4)]
    for t in threads:
        t.start()
    for i in range(count):
        q.send(b"%d" % i)
        if i % 7 == 0:
            time.sleep(0.001)
    for _ in threads:
        q.send(b"end")
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert sorted(sum(got, []), key=int) == [b"%d" % i for i in range(count)]


def producer(key: int, count: int, seed: int) -> int:
    q = varnel.MessageQueue(key)
    rng = random.Random(seed)
    for i in range(count):
        q.send(b"%d" % i)
        # Often more slowly than the receiver asks, so that many receives wait when cancelled.
        time.sleep(rng.random() * 0.004)
    return count


@pytest.mark.parametrize("loop", loops("asyncio", "trio"))
def test_random_cancellations_racing_a_producer_lose_and_duplicate_nothing(loop, make_mq,
                                                                          child):
    q = make_mq()
    count = 2000
    rng = random.Random(1234)
    got: list[bytes] = []
    cancelled = [0]

    async def main():
        worker = child(producer, q.key, count, 99)
        while len(got) < count:
            delay = rng.choice((0.0001, 0.0005, 0.001, 0.002))
            if loop == "asyncio":
                task = asyncio.ensure_future(q.receive_async())
                await asyncio.sleep(delay)
                task.cancel()
                try:
                    got.append((await task)[0])
                except asyncio.CancelledError:
                    cancelled[0] += 1
            else:
                with trio.move_on_after(delay) as scope:
                    got.append((await q.receive_async())[0])
                cancelled[0] += scope.cancelled_caught
        assert worker.result(TIMEOUT) == count

    RUNNERS[loop](main)
    assert sorted(got, key=int) == [b"%d" % i for i in range(count)]
    assert q.current_messages == 0
    assert cancelled[0] > 100  # the race was run: many awaits were cancelled


def releaser(key: int, count: int) -> int:
    sem = varnel.Semaphore(key)
    for _ in range(count):
        sem.release()
        time.sleep(0.0001)
    return count


def test_random_cancellations_of_acquires_take_exactly_what_they_report(make_sem, child):
    sem = make_sem()
    count = 2000
    rng = random.Random(5)
    acquired = [0]

    async def main():
        worker = child(releaser, sem.key, count)
        while acquired[0] < count:
            task = asyncio.ensure_future(sem.acquire_async())
            await asyncio.sleep(rng.choice((0, 0.0001, 0.001)))
            task.cancel()
            try:
                await task
                acquired[0] += 1
            except asyncio.CancelledError:
                pass
        assert worker.result(TIMEOUT) == count

    asyncio.run(main())
    assert acquired[0] == count and sem.value == 0


# --------------------------------------------------------------------------------------------
# Shutdown, signals, fork, subinterpreters: each in a child interpreter of its own


def run_script(script: str, *args: str, env: dict | None = None, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env={**os.environ, **(env or {})}, **kwargs)


PRELUDE = """
import asyncio, os, sys, json
sys.path.insert(0, {tests!r})
import varnel
from test_async import threads_in_kernel
""".format(tests=os.path.dirname(__file__))


def test_asyncio_run_returns_with_a_hundred_pending_waits_cancelled(reserved_keys):
    sem_key, mq_key = reserved_keys(2)
    proc = run_script(PRELUDE + """
sem = varnel.Semaphore(int(sys.argv[1]), varnel.IPC_CREX)
q = varnel.MessageQueue(int(sys.argv[2]), varnel.IPC_CREX)
async def main():
    for i in range(100):
        asyncio.ensure_future(sem.acquire_async() if i % 2 else q.receive_async())
    await asyncio.sleep(0.01)
    deadline = asyncio.get_running_loop().time() + 60
    while not threads_in_kernel() and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.01)
    print(json.dumps(len(threads_in_kernel()) > 0))
asyncio.run(main())
print(json.dumps([threads_in_kernel(), sem.value, q.current_messages]))
""", str(sem_key), str(mq_key))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["true", "[[],", "0,", "0]"]


@pytest.mark.parametrize("loop", loops("asyncio", "trio"))
def test_ctrl_c_during_the_loop_raises_keyboard_interrupt_and_takes_nothing(loop, reserved_keys):
    (mq_key,) = reserved_keys(1)
    q = varnel.MessageQueue(mq_key, varnel.IPC_CREX)
    run = ("asyncio.run(q.receive_async())" if loop == "asyncio"
           else "import trio; trio.run(q.receive_async)")
    script = PRELUDE + """
import faulthandler, signal
faulthandler.register(signal.SIGUSR2, all_threads=True)  # the parent's look when it hangs
# A program started with SIGINT ignored (a shell's background job) gets no KeyboardInterrupt, and
# neither asyncio.run() nor trio takes it then: this one is a program at a terminal.
signal.signal(signal.SIGINT, signal.default_int_handler)
q = varnel.MessageQueue(int(sys.argv[1]))
try:
    """ + run + """
except KeyboardInterrupt:
    print(json.dumps(["KeyboardInterrupt", threads_in_kernel()]), flush=True)
    sys.stdin.readline()  # the parent sends a message now, which nobody of ours may take
    print(json.dumps(q.current_messages), flush=True)
"""
    proc = subprocess.Popen([sys.executable, "-c", script, str(mq_key)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: any(asleep_in(proc.pid, "msgrcv", tid=int(t))
                               for t in os.listdir(f"/proc/{proc.pid}/task")),
                   TIMEOUT, "a waiter in msgrcv")
        proc.send_signal(signal.SIGINT)
        first = line_within(proc, TIMEOUT)
        q.send(b"after")
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert first.strip() == '["KeyboardInterrupt", []]', err
    assert out.strip() == "1"
    assert q.receive(block=False) == (b"after", 1)


def line_within(proc: subprocess.Popen, seconds: float) -> str:
    """The child's next line of output; a child that writes none in time fails the test with
    where its threads are."""
    assert proc.stdout is not None
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    if ready:
        return proc.stdout.readline()
    where = {t: open(f"/proc/{proc.pid}/task/{t}/wchan").read()
             for t in os.listdir(f"/proc/{proc.pid}/task")}
    proc.send_signal(signal.SIGUSR2)
    time.sleep(1)
    proc.kill()
    _, err = proc.communicate()
    pytest.fail(f"no line from the child in {seconds} s; its threads in the kernel: {where}\n{err}")


def test_the_child_of_a_fork_starts_with_an_empty_pool(make_sem, make_mq):
    sem = make_sem()
    q = make_mq()
    seen = {}

    def in_child():
        async def main():
            tasks = len(os.listdir("/proc/self/task"))
            asyncio.get_running_loop().call_later(0.02, q.send, b"to the child")
            return tasks, await q.receive_async()
        return asyncio.run(main())

    async def main():
        pending = asyncio.ensure_future(sem.acquire_async())
        await asyncio.sleep(0.01)  # the loop's look ends, a waiter starts
        wait_until(lambda: len(threads_in_kernel()) == 1, TIMEOUT, "the parent's waiter")
        seen["parent waits"] = len(threads_in_kernel())
        seen["child"] = Child(in_child).result(TIMEOUT)
        sem.release()
        await pending

    asyncio.run(main())
    assert seen == {"parent waits": 1, "child": (1, (b"to the child", 1))}
    assert sem.value == 0


def test_a_program_handler_on_the_signal_makes_the_awaits_poll(reserved_keys):
    (mq_key,) = reserved_keys(1)
    proc = run_script(PRELUDE + """
import signal, warnings
signal.signal(int(os.environ["VARNEL_INTERRUPT_SIGNAL"]), lambda *a: print("program's handler"))
q = varnel.MessageQueue(int(sys.argv[1]), varnel.IPC_CREX)
async def main():
    loop = asyncio.get_running_loop()
    loop.call_later(0.02, q.send, b"polled")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = await q.receive_async()
    task = asyncio.ensure_future(q.receive_async())
    await asyncio.sleep(0.02)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    q.send(b"kept")
    return [list(got[0:1][0].decode()), [w.category.__name__ for w in caught], q.current_messages]
print(json.dumps(asyncio.run(main())))
q.remove()
""", str(mq_key), env={"VARNEL_INTERRUPT_SIGNAL": str(signal.SIGRTMIN + 9)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == '[["p", "o", "l", "l", "e", "d"], ["RuntimeWarning"], 1]'


def test_awaits_in_a_subinterpreter(reserved_keys):
    if sys.version_info < (3, 13):
        # 3.12's isolated subinterpreters: asyncio alone, without varnel, corrupts the heap there.
        pytest.skip("asyncio in an isolated subinterpreter works from 3.13")
    (sem_key,) = reserved_keys(1)
    sub = textwrap.dedent(f"""
        import asyncio, varnel
        sem = varnel.Semaphore({sem_key}, varnel.IPC_CREX)
        async def main():
            asyncio.get_running_loop().call_later(0.02, sem.release)
            await sem.acquire_async()
            task = asyncio.ensure_future(sem.acquire_async())
            await asyncio.sleep(0.02)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            sem.release()
        asyncio.run(main())
    """)
    proc = run_script(PRELUDE + """
import _interpreters as interpreters
iid = interpreters.create("isolated")
failure = interpreters.exec(iid, sys.argv[1])
if failure is not None:
    raise RuntimeError(failure.formatted)
interpreters.destroy(iid)
print(json.dumps(threads_in_kernel()))
""", sub)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"
    assert varnel.Semaphore(sem_key).value == 1
