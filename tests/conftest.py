"""Shared fixtures: kernel objects under random keys that are always removed, and helpers that
run code in a second process (optionally as an unprivileged user)."""

from __future__ import annotations

import ctypes
import os
import pickle
import random
import select
import signal
import threading
import time
import traceback
from dataclasses import dataclass, replace
from typing import Any, Callable

import pytest

import varnel

NOBODY = 65534


# --------------------------------------------------------------------------------------------
# Kernel objects


class Cleanup:
    """Collects kernel objects by id and removes them at teardown, whatever happened."""

    def __init__(self) -> None:
        self._items: list[tuple[Callable[[int], None], int]] = []

    def sem(self, obj: varnel.Semaphore) -> varnel.Semaphore:
        self._items.append((varnel.remove_semaphore, obj.id))
        return obj

    def shm(self, obj: varnel.SharedMemory) -> varnel.SharedMemory:
        self._items.append((varnel.remove_shared_memory, obj.id))
        return obj

    def mq(self, obj: varnel.MessageQueue) -> varnel.MessageQueue:
        self._items.append((varnel.remove_message_queue, obj.id))
        return obj

    def set(self, obj: varnel.SemaphoreSet) -> varnel.SemaphoreSet:
        self._items.append((varnel.remove_semaphore, obj.id))
        return obj

    def add(self, remove: Callable[[int], None], ident: int) -> None:
        self._items.append((remove, ident))

    def run(self) -> None:
        for remove, ident in reversed(self._items):
            try:
                remove(ident)
            except (varnel.ExistentialError, ValueError, OSError):
                pass
        self._items.clear()


@pytest.fixture
def cleanup():
    c = Cleanup()
    try:
        yield c
    finally:
        c.run()


@pytest.fixture
def make_sem(cleanup):
    """Factory: a new semaphore under a random key (keyword arguments go to the constructor)."""

    def make(**kwargs: Any) -> varnel.Semaphore:
        kwargs.setdefault("flags", varnel.IPC_CREX)
        return cleanup.sem(varnel.Semaphore(None, **kwargs))

    return make


@pytest.fixture
def make_shm(cleanup):
    """Factory: a new segment under a random key, attached (detached again before removal)."""
    made: list[varnel.SharedMemory] = []

    def make(**kwargs: Any) -> varnel.SharedMemory:
        kwargs.setdefault("flags", varnel.IPC_CREX)
        obj = cleanup.shm(varnel.SharedMemory(None, **kwargs))
        made.append(obj)
        return obj

    yield make
    for obj in made:
        try:
            if obj.attached:
                obj.detach()
        except (varnel.Error, BufferError, OSError):
            pass


@pytest.fixture
def detach_later():
    """Segments attached by varnel outside make_shm: detached at teardown, since a segment stays
    in the kernel as long as anyone is attached, removed or not."""
    held: list[varnel.SharedMemory] = []

    def hold(obj: varnel.SharedMemory) -> varnel.SharedMemory:
        held.append(obj)
        return obj

    yield hold
    for obj in held:
        try:
            if obj.attached:
                obj.detach()
        except (varnel.Error, BufferError, OSError):
            pass


@pytest.fixture
def make_mq(cleanup):
    """Factory: a new message queue under a random key."""

    def make(**kwargs: Any) -> varnel.MessageQueue:
        kwargs.setdefault("flags", varnel.IPC_CREX)
        return cleanup.mq(varnel.MessageQueue(None, **kwargs))

    return make


@pytest.fixture
def make_set(cleanup):
    """Factory: a new semaphore set under a random key (keyword arguments go to the
    constructor; three semaphores unless count says otherwise)."""

    def make(**kwargs: Any) -> varnel.SemaphoreSet:
        kwargs.setdefault("flags", varnel.IPC_CREX)
        kwargs.setdefault("count", 3)
        return cleanup.set(varnel.SemaphoreSet(None, **kwargs))

    return make


@pytest.fixture
def sem(make_sem):
    return make_sem()


@pytest.fixture
def shm(make_shm):
    return make_shm()


@pytest.fixture
def mq(make_mq):
    return make_mq()


@pytest.fixture
def free_key(cleanup):
    """A key that names no object of any kind at the time of the call. Whatever exists under
    the keys it handed out is removed at teardown, however the test ended."""

    # Drawn from the system, not from the random module: hypothesis seeds that module the same
    # way in every process, and two test runs at once would then pick the same keys.
    draw = random.SystemRandom()
    handed: list[int] = []

    def find() -> int:
        for _ in range(1000):
            k = draw.randint(100_000, 2**31 - 1)
            taken = False
            for probe in (
                lambda: varnel.Semaphore(k),
                lambda: varnel.SharedMemory(k).detach(),
                lambda: varnel.MessageQueue(k),
            ):
                try:
                    probe()
                    taken = True
                except varnel.ExistentialError:
                    pass
                except varnel.PermissionsError:
                    taken = True
            if not taken:
                handed.append(k)
                return k
        raise RuntimeError("no free key found")

    yield find
    for key in handed:
        remove_by_key(key)


# --------------------------------------------------------------------------------------------
# The kinds: what the four types share (the perm record, removal, text forms), for tests that
# make one table over all of them.


@dataclass(frozen=True)
class Kind:
    """One type of object, with the texts it reports. The kind fixture hands it out with make
    bound to the type's factory fixture."""

    name: str
    cls: type
    factory: str  # the factory fixture: make_sem, make_set, make_shm or make_mq
    remove: Callable[[int], None]  # removal by id
    missing: Callable[[int], str]  # ExistentialError text: no object under this key
    gone: Callable[[int], str]  # ExistentialError text: the object of this id is gone
    type_error: Callable[[str], str]  # a perm attribute's setter given a non-integer
    extra: tuple[tuple[str, Any], ...] = ()  # constructor arguments the factory also passes
    make: Callable[..., Any] = lambda **kwargs: None
    _cleanup: Any = None
    _detach_later: Any = None

    def create(self, key: int, flags: int = varnel.IPC_CREX, **kwargs: Any) -> Any:
        """A new object under key, removed (and detached) at teardown."""
        obj = self.cls(key, flags, **{**dict(self.extra), **kwargs})
        self._cleanup.add(self.remove, obj.id)
        if isinstance(obj, varnel.SharedMemory):
            self._detach_later(obj)
        return obj

    def vanish(self, obj: Any) -> Any:
        """Removes obj so that the kernel has it no more (a segment goes at its last detach)."""
        if isinstance(obj, varnel.SharedMemory) and obj.attached:
            obj.detach()
        return obj.remove()


_NO_SEMAPHORE = "No semaphore exists with the specified key"
_INTEGER = "The attribute must be an integer"

KINDS = [
    Kind("sem", varnel.Semaphore, "make_sem", varnel.remove_semaphore,
         missing=lambda key: _NO_SEMAPHORE, gone=lambda ident: _NO_SEMAPHORE,
         type_error=lambda name: _INTEGER),
    Kind("set", varnel.SemaphoreSet, "make_set", varnel.remove_semaphore,
         missing=lambda key: _NO_SEMAPHORE, gone=lambda ident: _NO_SEMAPHORE,
         type_error=lambda name: _INTEGER, extra=(("count", 3),)),
    Kind("shm", varnel.SharedMemory, "make_shm", varnel.remove_shared_memory,
         missing=lambda key: f"No shared memory exists with the key {key}",
         gone=lambda ident: f"No shared memory with id {ident} exists",
         # The uid setter's text begins with a capital letter, the others' do not.
         type_error=lambda name: ("Attribute" if name == "uid" else "attribute")
         + f" '{name}' must be an integer"),
    Kind("mq", varnel.MessageQueue, "make_mq", varnel.remove_message_queue,
         missing=lambda key: "No queue exists with the specified key",
         gone=lambda ident: "The queue no longer exists",
         type_error=lambda name: _INTEGER),
]


@pytest.fixture(params=KINDS, ids=[k.name for k in KINDS])
def kind(request, cleanup, detach_later) -> Kind:
    """Each kind in turn (a table over the kinds): kind.make() makes a new object of it."""
    k: Kind = request.param
    return replace(k, make=request.getfixturevalue(k.factory), _cleanup=cleanup,
                   _detach_later=detach_later)


_REMOVERS = {"sem": varnel.remove_semaphore, "shm": varnel.remove_shared_memory,
             "msg": varnel.remove_message_queue}


def remove_by_key(key: int) -> None:
    """Removes every object of any kind that the kernel lists under key."""
    for kind, remove in _REMOVERS.items():
        with open(f"/proc/sysvipc/{kind}") as f:
            next(f)
            idents = [int(fields[1]) for fields in map(str.split, f) if int(fields[0]) == key]
        for ident in idents:
            try:
                remove(ident)
            except varnel.ExistentialError:
                pass


@pytest.fixture
def reserved_keys(free_key):
    """Factory: n free keys for objects that another process or interpreter creates; whatever
    exists under them at teardown is removed, however that code ended (free_key's rule)."""
    return lambda n: [free_key() for _ in range(n)]


# --------------------------------------------------------------------------------------------
# Second processes


def settle_before_fork(bound: float = 2.0) -> None:
    """Waits, for at most bound seconds, until every thread of this process that is not a live
    Python thread sleeps or is gone. A thread that Python has finished with (joined, even) still
    runs its last C code, which frees memory; under AddressSanitizer, whose allocator does not
    guard its locks across fork(), a child forked at that moment can find one of them taken for
    ever. The module's own waiter threads sleep when they have no work."""
    pid, deadline = os.getpid(), time.monotonic() + bound
    while True:
        live = {t.native_id for t in threading.enumerate()}
        others = [int(name) for name in os.listdir("/proc/self/task") if int(name) not in live]
        if all(proc_state(pid, tid) in ("S", "gone") for tid in others):
            return
        if time.monotonic() > deadline:
            return  # fork anyway
        time.sleep(0.001)


class ChildError(Exception):
    """The child ended without reporting a result (crashed, killed or timed out)."""


class Child:
    """A function running in a forked child. The child reports its return value, or the
    exception it raised, back through a pipe; result() returns the value or re-raises the
    exception in the parent."""

    def __init__(self, fn: Callable[..., Any], *args: Any, user: int | None = None) -> None:
        read_fd, write_fd = os.pipe()
        settle_before_fork()
        pid = os.fork()
        if pid == 0:  # child
            os.close(read_fd)
            code = 0
            try:
                if user is not None:
                    os.setgroups([])
                    os.setgid(user)
                    os.setuid(user)
                payload: tuple[bool, Any] = (True, fn(*args))
            except BaseException as exc:  # report everything, KeyboardInterrupt included
                exc.__traceback__ = None
                payload = (False, exc)
            try:
                data = pickle.dumps(payload)
            except Exception:
                data = pickle.dumps((False, ChildError(traceback.format_exc())))
            try:
                with os.fdopen(write_fd, "wb") as f:
                    f.write(data)
            except BaseException:
                code = 1
            os._exit(code)
        os.close(write_fd)
        self.pid = pid
        self._fd = read_fd
        self._status: int | None = None

    def _reap(self, timeout: float) -> bytes:
        chunks = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise ChildError(f"child {self.pid} did not finish within {timeout} s")
            ready, _, _ = select.select([self._fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(self._fd)
        self._fd = -1
        _, self._status = os.waitpid(self.pid, 0)
        return b"".join(chunks)

    def result(self, timeout: float = 30.0) -> Any:
        data = self._reap(timeout)
        if not data:
            raise ChildError(f"child {self.pid} reported nothing (status {self._status})")
        ok, value = pickle.loads(data)
        if ok:
            return value
        raise value

    def kill(self, sig: int = signal.SIGKILL) -> None:
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self._status is None:
            _, self._status = os.waitpid(self.pid, 0)

    @property
    def status(self) -> int | None:
        return self._status


def run_in_child(fn: Callable[..., Any], *args: Any, timeout: float = 30.0) -> Any:
    """Runs fn(*args) in a forked child and returns its result (or raises its exception)."""
    return Child(fn, *args).result(timeout)


def in_private_ipc(fn: Callable[..., Any], *args: Any, timeout: float = 60.0) -> Any:
    """Runs fn(*args) in a forked child inside a new IPC namespace and returns its result:
    whatever it creates or limits there disappears with the child, and no other process on the
    host can take its keys meanwhile."""

    def body() -> Any:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x08000000) != 0:  # CLONE_NEWIPC
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWIPC)")
        return fn(*args)

    if os.geteuid() != 0:
        pytest.skip("needs root for a private IPC namespace")
    return run_in_child(body, timeout=timeout)


def run_unprivileged(fn: Callable[..., Any], *args: Any, timeout: float = 30.0) -> Any:
    """Like run_in_child, with the child switched to an unprivileged user (nobody) first."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    return Child(fn, *args, user=NOBODY).result(timeout)


def wait_until(predicate: Callable[[], bool], timeout: float = 10.0, what: str = "") -> None:
    """Polls until predicate() is true; fails the test when it never becomes true."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what or predicate}")
        time.sleep(0.005)


def proc_state(pid: int, tid: int | None = None) -> str:
    """The one-letter scheduler state of a process or of its thread tid (S for a sleeping one),
    or "gone" for a thread that has ended."""
    base = f"/proc/{pid}" if tid is None else f"/proc/{pid}/task/{tid}"
    try:
        with open(f"{base}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        if tid is None:
            raise
        return "gone"


@pytest.fixture
def child():
    """Factory for Child processes; any still running at teardown are killed."""
    started: list[Child] = []

    def start(fn: Callable[..., Any], *args: Any, user: int | None = None) -> Child:
        c = Child(fn, *args, user=user)
        started.append(c)
        return c

    yield start
    for c in started:
        if c.status is None:
            c.kill()


# System V calls that can sleep, by the machine's system call numbers (what /proc/PID/syscall shows).
_SLEEPING_CALLS = {
    "x86_64": {"semop": 65, "semtimedop": 220, "msgsnd": 69, "msgrcv": 70},
    "aarch64": {"semop": 193, "semtimedop": 192, "msgsnd": 189, "msgrcv": 188},
}


def asleep_in(pid: int, *calls: str, tid: int | None = None) -> bool:
    """True when the process (or its thread tid) sleeps inside one of the named system calls
    ("semop", "semtimedop", "msgsnd", "msgrcv"), as /proc reports it."""
    numbers = _SLEEPING_CALLS.get(os.uname().machine)
    if numbers is None:
        pytest.skip("system call numbers of this machine are not known")
    base = f"/proc/{pid}" if tid is None else f"/proc/{pid}/task/{tid}"
    try:
        with open(f"{base}/syscall") as f:
            nr = f.read().split()[0]
        state = proc_state(pid, tid)
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state == "S" and nr.isdigit() and int(nr) in {numbers[c] for c in calls}
