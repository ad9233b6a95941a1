"""Locks and bounded semaphores that the kernel gives back when their holder dies.

Each object is a System V semaphore set of three semaphores. What a process takes, it takes
with SEM_UNDO, so when the process ends by any means (exit, SIGKILL, the OOM killer, a crash)
the kernel reverses it and the next taker goes ahead.

Lock
    0  the free slot: 1 when the lock is free; taken and given back with SEM_UNDO
    1  the "held" mark: 1 while someone holds the lock; changed without SEM_UNDO, so a holder
       that dies leaves it behind, and the next taker learns that the previous holder died
    2  the "initialised" guard

BoundedSemaphore
    0  the free units; taken and given back with SEM_UNDO
    1  the units taken, also under SEM_UNDO, so that 0 and 1 always add up to the bound and the
       kernel itself refuses a release that would go above it
    2  the "initialised" guard

The set is created with every value 0 and made usable by one semop that succeeds only while the
guard is 0: [guard == 0, guard + 1, free + n]. Whoever finds it not done may do it, creator or
opener, and the kernel lets exactly one of them succeed, so two creators racing end with one
lock, and a creator killed between creating and initialising leaves nothing forever taken: the
next process to open it initialises it.

A waiter never waits in a semop that takes: the kernel hands a released unit straight to a
sleeping taker, and every acquisition under contention then costs a cross-CPU wake-up. A waiter
waits with a probe that takes nothing, [free - 1, free + 1], which completes as soon as the free
slot is up, and then tries again without waiting.

What the kernel undoes belongs to the process, not to a thread or an object, so this process's
holds are kept in one registry per interpreter, keyed by the set's id, and cleared in the child
after fork (the child inherits no undo entries, so it holds nothing).
"""

from __future__ import annotations

import copy
import math
import os
import threading
import time

from varnel import (
    IPC_CREAT,
    IPC_CREX,
    IPC_NOWAIT,
    SEM_UNDO,
    SEMAPHORE_VALUE_MAX,
    BusyError,
    Error,
    ExistentialError,
    PermissionsError,
    SemaphoreSet,
)

__all__ = ["BoundedSemaphore", "Lock"]

_FREE, _MARK, _GUARD = 0, 1, 2
_COUNT = 3
_TIMEOUT_ERROR = "The timeout must be None or a non-negative number"
_NOT_HELD = "The lock is not held by this process"
_NO_UNIT = "This process holds no unit of the semaphore to release"
_TAKE_FLAGS = SEM_UNDO | IPC_NOWAIT

# The probe that waits until the free slot is up and takes nothing.
_PROBE = ((_FREE, -1), (_FREE, 1))

# Lock: taken from a holder that released it (the mark is 0), or from one that died holding it
# (the kernel gave its slot back; the mark is still 1).
_LOCK_TAKE = ((_FREE, -1, _TAKE_FLAGS), (_MARK, 0, IPC_NOWAIT), (_MARK, 1, IPC_NOWAIT))
_LOCK_TAKE_FROM_DEAD = ((_FREE, -1, _TAKE_FLAGS), (_MARK, -1, IPC_NOWAIT), (_MARK, 1, IPC_NOWAIT))
_LOCK_GIVE = ((_FREE, 1, _TAKE_FLAGS), (_MARK, -1, IPC_NOWAIT))

# What gives back a take from a dead holder and keeps its news for the next taker.
_LOCK_GIVE_TO_NEXT = ((_FREE, 1, _TAKE_FLAGS), (_MARK, -1, IPC_NOWAIT), (_MARK, 1, IPC_NOWAIT))

_UNITS_TAKE = ((_FREE, -1, _TAKE_FLAGS), (_MARK, 1, _TAKE_FLAGS))
_UNITS_GIVE = ((_FREE, 1, _TAKE_FLAGS), (_MARK, -1, _TAKE_FLAGS))

# This process's holds, by set id. Lock: id -> whether the hold began after a holder died.
# BoundedSemaphore: id -> the units this process holds, changed under _units_guard.
_held_locks: dict[int, bool] = {}
_held_units: dict[int, int] = {}
_units_guard = threading.Lock()


# What a semop that fails raises. Any other exception out of a semop call was raised after
# the kernel had done it: by a signal handler (KeyboardInterrupt), which runs when the call
# returns and before the next instruction. A take is then given back before the exception
# propagates, so that an interrupted acquire takes nothing, as a failed one does.
_FAILED = (Error, MemoryError, OSError)


def _forget_unit(ident: int, held: int) -> None:
    if held == 1:
        del _held_units[ident]
    else:
        _held_units[ident] = held - 1


def _forget_holds_in_child() -> None:
    global _units_guard
    _held_locks.clear()
    _held_units.clear()
    _units_guard = threading.Lock()


os.register_at_fork(after_in_child=_forget_holds_in_child)


def _check_timeout(timeout: object) -> float | None:
    """The timeout in seconds, None for no limit; the module's TypeError for anything else."""
    if timeout is None:
        return None
    if isinstance(timeout, float):
        seconds = timeout
    elif isinstance(timeout, int):
        if not -(2**63) <= timeout < 2**63:
            raise TypeError(_TIMEOUT_ERROR)
        seconds = float(timeout)
    else:
        raise TypeError(_TIMEOUT_ERROR)
    if math.isnan(seconds) or seconds < 0:
        raise TypeError(_TIMEOUT_ERROR)
    return None if math.isinf(seconds) else seconds


def _open_set(key: int | None, flags: int, mode: int, free: int) -> SemaphoreSet:
    """Creates or opens the set, and initialises it when nobody has."""
    if key is None:
        if not flags & IPC_CREAT:
            raise ValueError("A key of None makes a new object: flags must include IPC_CREAT")
        sems = SemaphoreSet(None, IPC_CREX, mode, _COUNT)
    else:
        sems = SemaphoreSet(key, flags, mode, _COUNT)
    try:
        sems.operate(
            ((_GUARD, 0, IPC_NOWAIT), (_GUARD, 1, IPC_NOWAIT), (_FREE, free, IPC_NOWAIT)),
            timeout=0,
        )
    except BusyError:
        pass  # initialised already
    except PermissionsError:
        # An opener that may not alter the set leaves it to one that may; what this call made
        # and cannot initialise is removed, since nobody else would use it.
        if sems.created:
            sems.remove()
            raise
    except BaseException:
        if sems.created:
            sems.remove()
        raise
    return sems


class _Held:
    """What Lock and BoundedSemaphore share: the set, its two handles, and the wait loop."""

    __slots__ = ("_sems", "_try", "_id")

    def _attach(self, sems: SemaphoreSet) -> None:
        self._sems = sems
        # A second handle on the same set that never waits: a try that the kernel refuses
        # comes back at once as BusyError, in one system call. Its bound operate() is kept,
        # since the uncontended path is little more than one call of it.
        nowait = copy.copy(sems)
        nowait.block = False
        self._try = nowait.operate
        self._id = sems.id

    def _try_take(self) -> bool:  # pragma: no cover - each kind has its own
        raise NotImplementedError

    # The waiting half of acquire(); _wait_async() is the same loop with the probe awaited.
    def _wait(self, block: bool, seconds: float | None) -> bool:
        """After a try that found nothing free: waits, and tries again, until one succeeds or
        the time runs out. The probe of each wait takes nothing."""
        if not block or seconds == 0:
            return False
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            if deadline is None:
                left = None
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
            try:
                self._sems.operate(_PROBE, timeout=left)
            except BusyError:
                pass  # the time ran out: one more try, then the answer
            except Error as exc:
                # Interrupted by a signal whose handler returned: wait again with what is left,
                # as the standard library's locks do. A handler's exception propagates.
                if type(exc) is not Error:
                    raise
            if self._try_take():
                return True

    async def _wait_async(self, seconds: float | None) -> bool:
        """_wait() for an event loop: the probe is awaited, and the tries run on the loop's
        thread without waiting. A cancelled await of the probe takes nothing, and the tries
        are not cancellation points, so a cancellation never leaves a take behind."""
        if seconds == 0:
            return False
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            if deadline is None:
                left = None
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
            try:
                await self._sems.operate_async(_PROBE, timeout=left)
            except BusyError:
                pass  # the time ran out: one more try, then the answer
            if self._try_take():
                return True

    # Kernel attributes and removal.

    @property
    def key(self) -> int:
        """The key of the semaphore set that backs this object"""
        return self._sems.key

    @property
    def id(self) -> int:
        """The id of the semaphore set that backs this object"""
        return self._id

    @property
    def mode(self) -> int:
        """The permissions of the semaphore set that backs this object"""
        return self._sems.mode

    @mode.setter
    def mode(self, value: int) -> None:
        self._sems.mode = value

    def __reduce__(self):
        # The same set, not a new one: the receiving process opens it by id and key.
        return (_restore, (type(self), self._sems))


def _restore(cls, sems: SemaphoreSet):
    obj = cls.__new__(cls)
    obj._attach(sems)
    return obj


class Lock(_Held):
    """A lock across processes that the kernel releases when the process holding it ends, however
    it ends. key=None makes a new lock under a key of its own; processes that agree on a key
    share the lock that it names.

    The process holds the lock, not a thread: one thread may release what another took, and a
    lock taken before os.fork() is not held by the child. It is not recursive.

    After a holder died holding the lock, the next acquire() succeeds and previous_owner_died is
    True for that hold: the data the lock protects may need repair.

    Parameters:
        key
            An int between KEY_MIN and KEY_MAX, or None (the default) for a new lock under
            a random key that no other object has.
        flags
            IPC_CREAT (the default) opens or creates the lock, 0 only opens it, IPC_CREX
            only creates it.
        mode
            The permission bits of a new lock, as for files; a process that takes the lock
            needs the right to alter it.

    Raises:
        ValueError
            The key is None without IPC_CREAT in the flags, the key is out of range,
            IPC_EXCL comes without IPC_CREAT, or the key names a semaphore set that is not
            one of these objects (another number of semaphores).
        TypeError
            The key is neither an int nor None.
        ExistentialError
            No object has the key (flags 0), or one has it already (IPC_CREX).
        PermissionsError
            The existing set does not grant the mode asked for.
        OSError
            A system limit on semaphore sets has been reached (ENOSPC).

    Example:
        >>> lock = varnel.Lock()
        >>> with lock:
        ...     print(lock.locked())
        True
        >>> lock.remove()
    """

    __slots__ = ()

    def __init__(self, key: int | None = None, flags: int = IPC_CREAT, mode: int = 0o600) -> None:
        self._attach(_open_set(key, flags, mode, 1))

    def _try_take(self) -> bool:
        try:
            self._try(_LOCK_TAKE)
        except BusyError:
            return self._try_take_from_dead()
        except _FAILED:
            raise
        except BaseException:
            self._try(_LOCK_GIVE)  # see _FAILED
            raise
        _held_locks[self._id] = False
        return True

    def _try_take_from_dead(self) -> bool:
        try:
            self._try(_LOCK_TAKE_FROM_DEAD)
        except BusyError:
            return False
        except _FAILED:
            raise
        except BaseException:
            self._try(_LOCK_GIVE_TO_NEXT)  # see _FAILED
            raise
        _held_locks[self._id] = True
        return True

    def acquire(self, block: bool = True, timeout: float | None = None) -> bool:
        """Takes the lock, waiting while another process holds it; True when taken.

        block=False, or timeout=0, answers at once. With a timeout in seconds, returns False
        (taking nothing) when the time runs out.

        Parameters:
            block
                True (the default) waits; False only tries.
            timeout
                None (the default) waits as long as it takes; a number of seconds (int or
                float, not negative) bounds the wait, and 0 only tries.

        Returns:
            True when taken, False when it was not free in time.

        Raises:
            TypeError
                The timeout is neither None nor a non-negative number.
            ExistentialError
                The lock has been removed.
            PermissionsError
                This process may not alter the lock.

        A signal whose handler returns does not end the wait; an exception that the handler
        raises propagates, and nothing is then taken.

        Example:
            >>> lock = varnel.Lock()
            >>> lock.acquire(timeout=1), lock.previous_owner_died
            (True, False)
            >>> lock.release(); lock.remove()
        """
        seconds = None if timeout is None else _check_timeout(timeout)
        # The usual case, written out: the lock was free and its last holder released it.
        try:
            self._try(_LOCK_TAKE)
        except BusyError:
            return self._try_take_from_dead() or self._wait(block, seconds)
        except _FAILED:
            raise
        except BaseException:
            self._try(_LOCK_GIVE)  # see _FAILED
            raise
        _held_locks[self._id] = False
        return True

    def release(self) -> None:
        """Gives the lock back. ValueError when this process does not hold it.

        Any thread of the process that holds the lock may give it back.

        Returns:
            None.

        Raises:
            ValueError
                This process does not hold the lock.
            ExistentialError
                The lock has been removed; the hold went with it.

        Example:
            >>> lock = varnel.Lock()
            >>> lock.acquire()
            True
            >>> lock.release(); lock.remove()
        """
        ident = self._id
        # Read and delete rather than pop(): no call between the two in which a signal
        # handler could raise, and of two threads releasing at once one deletes the entry.
        try:
            died = _held_locks[ident]
            del _held_locks[ident]
        except KeyError:
            raise ValueError(_NOT_HELD) from None
        try:
            self._try(_LOCK_GIVE)
        except ExistentialError:
            raise  # removed, and the hold with it
        except _FAILED as exc:
            # A semop that fails changes nothing: the process still holds the lock.
            _held_locks.setdefault(ident, died)
            if isinstance(exc, BusyError):
                # The mark is down: the set was changed behind the lock's back.
                raise ValueError(_NOT_HELD) from None
            raise

    def __enter__(self) -> bool:
        """Takes the lock as acquire() does with no arguments

        Returns:
            True, the target of the with statement.

        Raises:
            The errors of acquire().

        Example:
            >>> lock = varnel.Lock()
            >>> with lock as taken:
            ...     print(taken)
            True
            >>> lock.remove()
        """
        return self.acquire()

    def __exit__(self, *exc_info: object) -> None:
        """Gives the lock back as release() does

        Parameters:
            exc_info
                The exception type, value and traceback of the with statement; ignored.

        Returns:
            None, so that an exception raised in the with block goes on.

        Raises:
            The errors of release().

        Example:
            >>> lock = varnel.Lock()
            >>> with lock:
            ...     pass
            >>> lock.locked(), lock.remove()
            (False, None)
        """
        self.release()

    async def acquire_async(self, timeout: float | None = None) -> bool:
        """acquire() for asyncio, trio and anyio programs: awaitable, and a cancelled await
        takes nothing.

        The wait is in the kernel, on a thread of the module, with a probe that takes nothing;
        the loop's thread takes the lock without waiting when the probe says it is free, and
        waits again when another process was first. After a holder died holding the lock, the
        await succeeds and previous_owner_died is True, as for acquire().

        Parameters:
            timeout
                None (the default) waits as long as it takes; a number of seconds (int or
                float, not negative) bounds the wait, and 0 only tries.

        Returns:
            True when taken, False when it was not free in time.

        Raises:
            TypeError
                The timeout is neither None nor a non-negative number.
            ExistentialError
                The lock has been removed, also while waiting.
            PermissionsError
                This process may not alter the lock.
            RuntimeError
                The await must wait, and no asyncio or trio event loop runs it.

        A cancelled await (task.cancel(), a cancel scope, a timeout of the loop) raises the
        cancellation and leaves the lock as it found it.

        Example:
            >>> import asyncio
            >>> async def main():
            ...     lock = varnel.Lock()
            ...     taken = await lock.acquire_async(timeout=1)
            ...     lock.release(); lock.remove()
            ...     return taken
            >>> asyncio.run(main())
            True
        """
        seconds = None if timeout is None else _check_timeout(timeout)
        return self._try_take() or await self._wait_async(seconds)

    async def __aenter__(self) -> bool:
        """Takes the lock as acquire_async() does with no arguments

        Returns:
            True, the target of the async with statement.

        Raises:
            The errors of acquire_async().

        Example:
            >>> import asyncio
            >>> async def main():
            ...     lock = varnel.Lock()
            ...     async with lock as taken:
            ...         print(taken, lock.locked())
            ...     lock.remove()
            >>> asyncio.run(main())
            True True
        """
        return self._try_take() or await self._wait_async(None)

    async def __aexit__(self, *exc_info: object) -> None:
        """Gives the lock back as release() does

        Parameters:
            exc_info
                The exception type, value and traceback of the async with statement; ignored.

        Returns:
            None, so that an exception raised in the block goes on.

        Raises:
            The errors of release().

        Example:
            >>> import asyncio
            >>> async def main():
            ...     lock = varnel.Lock()
            ...     async with lock:
            ...         pass
            ...     print(lock.locked()); lock.remove()
            >>> asyncio.run(main())
            False
        """
        self.release()

    def locked(self) -> bool:
        """True while any process holds the lock

        Returns:
            True while any process, this one or another, holds the lock. The answer may be
            out of date as soon as it is given.

        Raises:
            ExistentialError
                The lock has been removed.
            PermissionsError
                This process may not read the lock.

        Example:
            >>> lock = varnel.Lock()
            >>> lock.locked(), lock.remove()
            (False, None)
        """
        return self._sems.values[_FREE] == 0

    @property
    def previous_owner_died(self) -> bool:
        """True when this process holds the lock and took it from a holder that had died
        holding it; False otherwise"""
        return _held_locks.get(self._id, False)

    def remove(self) -> None:
        """Removes (deletes) the lock from the system

        Processes waiting for it wake with ExistentialError.

        Returns:
            None.

        Raises:
            ExistentialError
                The lock has been removed already.
            PermissionError
                The built-in OSError subclass: this process is neither the owner nor the
                creator of the lock, nor privileged.

        Example:
            >>> lock = varnel.Lock()
            >>> lock.remove()
        """
        self._sems.remove()
        _held_locks.pop(self._id, None)

    def __repr__(self) -> str:
        return f"varnel.Lock({self.key})"


class BoundedSemaphore(_Held):
    """A counting semaphore across processes whose units the kernel gives back when a process
    holding some ends, however it ends. It starts with value free units, and value is also its
    bound: the process that initialises it chooses the value, later openers' value is ignored.

    Units belong to the process that took them: a process releases only units that it holds
    (any thread of it may), and release() raises ValueError otherwise, which includes every
    release above the initial value.

    Parameters:
        value
            The number of units, and the bound: 0 to SEMAPHORE_VALUE_MAX, 1 by default.
        key
            An int between KEY_MIN and KEY_MAX, or None (the default) for a new semaphore
            under a random key that no other object has.
        flags
            IPC_CREAT (the default) opens or creates the semaphore, 0 only opens it,
            IPC_CREX only creates it.
        mode
            The permission bits of a new semaphore, as for files; a process that takes
            units needs the right to alter it.

    Raises:
        ValueError
            The value is out of range, the key is None without IPC_CREAT in the flags,
            the key is out of range, IPC_EXCL comes without IPC_CREAT, or the key names a
            semaphore set that is not one of these objects (another number of semaphores).
        TypeError
            The value is not an int, or the key is neither an int nor None.
        ExistentialError
            No object has the key (flags 0), or one has it already (IPC_CREX).
        PermissionsError
            The existing set does not grant the mode asked for.
        OSError
            A system limit on semaphore sets has been reached (ENOSPC).

    Example:
        >>> sem = varnel.BoundedSemaphore(2)
        >>> with sem:
        ...     print(sem.get_value())
        1
        >>> sem.remove()
    """

    __slots__ = ()

    def __init__(
        self, value: int = 1, key: int | None = None, flags: int = IPC_CREAT, mode: int = 0o600
    ) -> None:
        if not isinstance(value, int):
            raise TypeError("The value must be an integer")
        if not 0 <= value <= SEMAPHORE_VALUE_MAX:
            raise ValueError(
                f"The value must be between 0 and SEMAPHORE_VALUE_MAX ({SEMAPHORE_VALUE_MAX})"
            )
        self._attach(_open_set(key, flags, mode, value))

    def _try_take(self) -> bool:
        ident = self._id
        # The count changes with the kernel's units, under the guard, with no call in between.
        with _units_guard:
            try:
                self._try(_UNITS_TAKE)
            except BusyError:
                return False
            except _FAILED:
                raise
            except BaseException:
                self._try(_UNITS_GIVE)  # see _FAILED
                raise
            _held_units[ident] = _held_units[ident] + 1 if ident in _held_units else 1
        return True

    def acquire(self, block: bool = True, timeout: float | None = None) -> bool:
        """Takes one unit, waiting while none is free; True when taken.

        block=False, or timeout=0, answers at once. With a timeout in seconds, returns False
        (taking nothing) when the time runs out.

        Parameters:
            block
                True (the default) waits; False only tries.
            timeout
                None (the default) waits as long as it takes; a number of seconds (int or
                float, not negative) bounds the wait, and 0 only tries.

        Returns:
            True when taken, False when it was not free in time.

        Raises:
            TypeError
                The timeout is neither None nor a non-negative number.
            ExistentialError
                The semaphore has been removed.
            PermissionsError
                This process may not alter the semaphore.

        A signal whose handler returns does not end the wait; an exception that the handler
        raises propagates, and nothing is then taken.

        Example:
            >>> sem = varnel.BoundedSemaphore(1)
            >>> sem.acquire(), sem.acquire(block=False)
            (True, False)
            >>> sem.release(); sem.remove()
        """
        seconds = None if timeout is None else _check_timeout(timeout)
        return self._try_take() or self._wait(block, seconds)

    def release(self) -> None:
        """Gives back one unit that this process holds. ValueError when it holds none.

        Returns:
            None.

        Raises:
            ValueError
                This process holds no unit of the semaphore.
            ExistentialError
                The semaphore has been removed; the units went with it.

        Example:
            >>> sem = varnel.BoundedSemaphore(1)
            >>> sem.acquire()
            True
            >>> sem.release(); sem.remove()
        """
        ident = self._id
        with _units_guard:
            held = _held_units.get(ident, 0)
            if held == 0:
                raise ValueError(_NO_UNIT)
            try:
                self._try(_UNITS_GIVE)
            except ExistentialError:
                _held_units.pop(ident, None)
                raise  # removed, and the units with it
            except BusyError:
                # No unit is out: the set was changed behind the semaphore's back.
                raise ValueError(_NO_UNIT) from None
            except _FAILED:
                raise  # a semop that fails changes nothing
            except BaseException:
                # Given back, then interrupted (see _FAILED): the unit is gone all the same.
                _forget_unit(ident, held)
                raise
            _forget_unit(ident, held)

    def __enter__(self) -> bool:
        """Takes one unit as acquire() does with no arguments

        Returns:
            True, the target of the with statement.

        Raises:
            The errors of acquire().

        Example:
            >>> sem = varnel.BoundedSemaphore(1)
            >>> with sem as taken:
            ...     print(taken, sem.get_value())
            True 0
            >>> sem.remove()
        """
        return self.acquire()

    def __exit__(self, *exc_info: object) -> None:
        """Gives the unit back as release() does

        Parameters:
            exc_info
                The exception type, value and traceback of the with statement; ignored.

        Returns:
            None, so that an exception raised in the with block goes on.

        Raises:
            The errors of release().

        Example:
            >>> sem = varnel.BoundedSemaphore(1)
            >>> with sem:
            ...     pass
            >>> sem.get_value(), sem.remove()
            (1, None)
        """
        self.release()

    async def acquire_async(self, timeout: float | None = None) -> bool:
        """acquire() for asyncio, trio and anyio programs: awaitable, and a cancelled await
        takes nothing.

        The wait is in the kernel, on a thread of the module, with a probe that takes nothing;
        the loop's thread takes a unit without waiting when the probe says one is free, and
        waits again when another process was first.

        Parameters:
            timeout
                None (the default) waits as long as it takes; a number of seconds (int or
                float, not negative) bounds the wait, and 0 only tries.

        Returns:
            True when taken, False when none was free in time.

        Raises:
            TypeError
                The timeout is neither None nor a non-negative number.
            ExistentialError
                The semaphore has been removed, also while waiting.
            PermissionsError
                This process may not alter the semaphore.
            RuntimeError
                The await must wait, and no asyncio or trio event loop runs it.

        A cancelled await (task.cancel(), a cancel scope, a timeout of the loop) raises the
        cancellation and takes nothing.

        Example:
            >>> import asyncio
            >>> async def main():
            ...     sem = varnel.BoundedSemaphore(1)
            ...     taken = await sem.acquire_async(timeout=1)
            ...     sem.release(); sem.remove()
            ...     return taken
            >>> asyncio.run(main())
            True
        """
        seconds = None if timeout is None else _check_timeout(timeout)
        return self._try_take() or await self._wait_async(seconds)

    async def __aenter__(self) -> bool:
        """Takes one unit as acquire_async() does with no arguments

        Returns:
            True, the target of the async with statement.

        Raises:
            The errors of acquire_async().

        Example:
            >>> import asyncio
            >>> async def main():
            ...     sem = varnel.BoundedSemaphore(1)
            ...     async with sem as taken:
            ...         print(taken, sem.get_value())
            ...     sem.remove()
            >>> asyncio.run(main())
            True 0
        """
        return self._try_take() or await self._wait_async(None)

    async def __aexit__(self, *exc_info: object) -> None:
        """Gives the unit back as release() does

        Parameters:
            exc_info
                The exception type, value and traceback of the async with statement; ignored.

        Returns:
            None, so that an exception raised in the block goes on.

        Raises:
            The errors of release().

        Example:
            >>> import asyncio
            >>> async def main():
            ...     sem = varnel.BoundedSemaphore(1)
            ...     async with sem:
            ...         pass
            ...     print(sem.get_value()); sem.remove()
            >>> asyncio.run(main())
            1
        """
        self.release()

    def get_value(self) -> int:
        """The number of free units

        Returns:
            The units that no process holds now; the answer may be out of date as soon as it
            is given.

        Raises:
            ExistentialError
                The semaphore has been removed.
            PermissionsError
                This process may not read the semaphore.

        Example:
            >>> sem = varnel.BoundedSemaphore(3)
            >>> sem.get_value(), sem.remove()
            (3, None)
        """
        return self._sems.values[_FREE]

    def remove(self) -> None:
        """Removes (deletes) the semaphore from the system

        Processes waiting for it wake with ExistentialError.

        Returns:
            None.

        Raises:
            ExistentialError
                The semaphore has been removed already.
            PermissionError
                The built-in OSError subclass: this process is neither the owner nor the
                creator of the semaphore, nor privileged.

        Example:
            >>> sem = varnel.BoundedSemaphore()
            >>> sem.remove()
        """
        self._sems.remove()
        with _units_guard:
            _held_units.pop(self._id, None)

    def __repr__(self) -> str:
        return f"varnel.BoundedSemaphore(key={self.key})"


for _cls in (Lock, BoundedSemaphore):
    _cls.__module__ = "varnel"
del _cls
