"""The event-loop side of the awaitable calls (Semaphore.acquire_async, MessageQueue.receive_async
and the others).

Each awaitable first tries its call without waiting; only a call that must wait comes here. A
waiter thread of the extension then waits in the kernel with a probe that takes nothing and, when
the call may go on, writes to the eventfd of the loop's hub; the loop's thread tries the real call
again. The loop is the one running the await: asyncio (also under anyio), or trio (also under
anyio). Neither is imported here until a program runs its loop.

A cancelled await ends the waiter's wait before the cancellation goes on, so nothing is taken.
Where the kernel did the work first (a send, or a zero-length message that a probe took), the
await returns its result instead of raising the cancellation.
"""

from __future__ import annotations

import importlib
import os
import sys
import time
import weakref
from typing import Any

# The extension's private types, which its type information leaves out.
_varnel: Any = importlib.import_module("varnel._varnel")

__all__ = ["wait"]

# Polling, for a program that has taken the module's interrupt signal for itself.
_POLL_SECONDS = 0.001

# Before a wait goes to a waiter thread, the loop tries the call again between its other work for
# this long: an answer that comes that soon (a round trip to another process) then costs no wake
# of a waiter and of the loop. Not on a machine with one CPU, where nobody could answer meanwhile.
_LOOK_NS = 50_000 if (os.cpu_count() or 1) > 1 else 0

# A future's result when the timer of a timed await fired first.
_EXPIRED = object()
# What trio's abort hands back when the kernel did the work before the cancellation.
_HAPPENED = object()


async def wait(call: Any, timeout: float | None) -> Any:
    """Waits until `call` completes (its result), or until `timeout` seconds have passed
    (the blocking call's BusyError)."""
    asyncio: Any = sys.modules.get("asyncio")
    loop = asyncio._get_running_loop() if asyncio is not None else None
    if loop is None:
        trio = sys.modules.get("trio")
        if trio is not None:
            try:
                trio.lowlevel.current_task()
            except RuntimeError:
                pass
            else:
                return await _trio_wait(call, trio, timeout)
        raise RuntimeError("varnel's awaitable calls need a running asyncio or trio event loop")

    # asyncio (also anyio's asyncio backend), written out here: it is the common case, and a
    # coroutine less per wait shows in a round trip.
    deadline = None if timeout is None else loop.time() + timeout
    if _LOOK_NS:
        done, value = await _look(call, _Yield, timeout)
        if done:
            return value
    hub = _asyncio_hub(loop)
    futures = hub.futures
    while True:
        token = call._start(hub.hub)
        if token is None:
            return await _poll(call, asyncio.sleep, loop.time, deadline)
        future = loop.create_future()
        futures[token] = future
        timer = None if deadline is None else loop.call_at(deadline, _expire, future)
        try:
            outcome = await future
        except GeneratorExit:
            futures.pop(token, None)
            call._cancel()
            raise
        except BaseException:
            futures.pop(token, None)
            if call._cancel():
                return call._finish()[1]
            raise
        finally:
            if timer is not None:
                timer.cancel()
        if outcome is _EXPIRED:
            futures.pop(token, None)
            return call._expire()
        done, value = call._finish()
        if done:
            return value


# --------------------------------------------------------------------------------------------
# asyncio


class _AsyncioHub:
    """The hub of one asyncio loop: its eventfd is watched by the loop from the first wait on."""

    def __init__(self, loop: Any) -> None:
        self.hub = _varnel._WaitHub()
        self.futures: dict[int, Any] = {}
        loop.add_reader(self.hub.fileno(), self._drain)

    def _drain(self) -> None:
        futures = self.futures
        for token in self.hub.drain():
            future = futures.pop(token, None)
            if future is not None and not future.done():
                future.set_result(None)


_asyncio_hubs: weakref.WeakKeyDictionary[Any, _AsyncioHub] = weakref.WeakKeyDictionary()
# The loop of the last wait and its hub: most programs run one loop at a time.
_last_loop: Any = None
_last_hub: _AsyncioHub | None = None


def _asyncio_hub(loop: Any) -> _AsyncioHub:
    global _last_loop, _last_hub
    if _last_hub is not None and _last_loop() is loop:
        return _last_hub
    hub = _asyncio_hubs.get(loop)
    if hub is None:
        hub = _asyncio_hubs[loop] = _AsyncioHub(loop)
    _last_loop, _last_hub = weakref.ref(loop), hub
    return hub


async def _look(call: Any, checkpoint: Any, timeout: float | None) -> Any:
    """Tries the call again after each `await checkpoint()` (one pass of the loop) for _LOOK_NS,
    or until the timeout if that comes first: (done, value) of the last try."""
    now = time.monotonic_ns()
    until = now + _LOOK_NS if timeout is None else min(now + _LOOK_NS, now + int(timeout * 1e9))
    while True:
        await checkpoint()
        done, value = call._try()
        if done or time.monotonic_ns() >= until:
            return done, value


class _Yield:
    """One pass of the asyncio loop: what asyncio.sleep(0) does, without its call."""

    def __await__(self) -> Any:
        yield


def _expire(future: Any) -> None:
    if not future.done():
        future.set_result(_EXPIRED)


# --------------------------------------------------------------------------------------------
# trio


class _TrioHub:
    """The hub of one trio run: a system task watches its eventfd and wakes the tasks whose
    calls may go on."""

    def __init__(self, trio: Any) -> None:
        self.hub = _varnel._WaitHub()
        self.tasks: dict[int, Any] = {}
        trio.lowlevel.spawn_system_task(self._pump, trio, name="varnel wait hub")

    async def _pump(self, trio: Any) -> None:
        try:
            while True:
                await trio.lowlevel.wait_readable(self.hub.fileno())
                for token in self.hub.drain():
                    task = self.tasks.pop(token, None)
                    if task is not None:
                        trio.lowlevel.reschedule(task)
        finally:
            self.hub.close()


_trio_hub_var: Any = None


def _trio_hub(trio: Any) -> _TrioHub:
    global _trio_hub_var
    if _trio_hub_var is None:
        _trio_hub_var = trio.lowlevel.RunVar("varnel_wait_hub")
    try:
        found: _TrioHub = _trio_hub_var.get()
        return found
    except LookupError:
        hub = _TrioHub(trio)
        _trio_hub_var.set(hub)
        return hub


async def _trio_wait(call: Any, trio: Any, timeout: float | None) -> Any:
    import outcome

    deadline = float("inf") if timeout is None else trio.current_time() + timeout
    if _LOOK_NS:
        done, value = await _look(call, trio.lowlevel.checkpoint, timeout)
        if done:
            return value
    hub = _trio_hub(trio)
    while True:
        token = call._start(hub.hub)
        if token is None:
            return await _poll(call, trio.sleep, trio.current_time,
                               None if timeout is None else deadline)
        task = trio.lowlevel.current_task()
        hub.tasks[token] = task

        def abort(raise_cancel: Any, token: int = token, task: Any = task) -> Any:
            hub.tasks.pop(token, None)
            if call._cancel():
                trio.lowlevel.reschedule(task, outcome.Value(_HAPPENED))
                return trio.lowlevel.Abort.FAILED
            return trio.lowlevel.Abort.SUCCEEDED

        with trio.move_on_at(deadline) as scope:
            result = await trio.lowlevel.wait_task_rescheduled(abort)
        if scope.cancelled_caught:
            return call._expire()
        if result is _HAPPENED:
            return call._finish()[1]
        done, value = call._finish()
        if done:
            return value


# --------------------------------------------------------------------------------------------
# Without the interrupt signal


async def _poll(call: Any, sleep: Any, now: Any, deadline: float | None) -> Any:
    """Tries the call every millisecond: no waiter thread, so a cancellation takes nothing."""
    while True:
        await sleep(_POLL_SECONDS)
        done, value = call._try()
        if done:
            return value
        if deadline is not None and now() >= deadline:
            return call._expire()
