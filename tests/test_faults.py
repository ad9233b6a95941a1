"""Faults: waiters woken by another process removing the object, signals during every blocking
call, undo records of a killed process, and the kernel's limits on the number of objects."""

from __future__ import annotations

import errno
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import varnel
from conftest import asleep_in, wait_until

SEM_CALLS = ("semop", "semtimedop")
SEM_GONE = (varnel.ExistentialError, "The semaphore was removed")
MQ_GONE = (varnel.ExistentialError, "The queue no longer exists")


@dataclass
class Blocking:
    """One call that waits in the kernel, set up in this process and made in a child."""

    obj: Any
    call: Callable[[], Any]
    syscalls: tuple[str, ...]
    unblock: Callable[[], Any]  # ends the wait the ordinary way (the way out of a failed test)
    removed: tuple[type, str]  # what the call raises when the object is removed under it
    waiting: Callable[[], bool]  # the kernel's own account that someone waits
    unchanged: Callable[[], bool]  # the interrupted call changed nothing


KINDS = ["acquire", "acquire timed", "Z", "receive", "send", "operate"]


def blocking(kind: str, make_sem, make_mq, make_set) -> Blocking:
    if kind in ("acquire", "acquire timed"):
        s = make_sem()
        call = s.acquire if kind == "acquire" else (lambda: s.acquire(timeout=60))
        return Blocking(s, call, SEM_CALLS, s.release, SEM_GONE,
                        lambda: s.waiting_for_nonzero == 1, lambda: s.value == 0)
    if kind == "Z":
        s = make_sem(initial_value=1)
        return Blocking(s, s.Z, SEM_CALLS, s.acquire, SEM_GONE,
                        lambda: s.waiting_for_zero == 1, lambda: s.value == 1)
    if kind == "receive":
        q = make_mq()
        return Blocking(q, q.receive, ("msgrcv",), lambda: q.send(b"x"), MQ_GONE,
                        lambda: True, lambda: q.current_messages == 0)
    if kind == "send":
        q = make_mq()
        q.max_size = 16
        q.send(b"f" * 16)
        return Blocking(q, lambda: q.send(b"s" * 16), ("msgsnd",), q.receive, MQ_GONE,
                        lambda: True,
                        lambda: q.current_messages == 1 and q.receive(False) == (b"f" * 16, 1))
    if kind == "operate":
        # Two semaphores, one of which holds: the operation waits for the other.
        ss = make_set(count=2, initial_values=[1, 0])
        return Blocking(ss, lambda: ss.operate([(0, -1), (1, -1)]), SEM_CALLS,
                        lambda: ss.operate([(1, 1)]), SEM_GONE,
                        lambda: ss[1].waiting_for_nonzero == 1, lambda: ss.values == (1, 0))
    raise AssertionError(kind)


def outcome_of(call: Callable[[], Any]) -> tuple[Any, str]:
    try:
        call()
    except BaseException as exc:  # KeyboardInterrupt included: it is one of the outcomes
        return type(exc), str(exc)
    return "returned", ""


# ---------------------------------------------------------------------------------------------
# Removal while waiting


@pytest.mark.parametrize("kind", KINDS)
def test_waiter_woken_by_removal(kind, make_sem, make_mq, make_set, child):
    b = blocking(kind, make_sem, make_mq, make_set)

    def waiter():
        result = outcome_of(b.call)
        # The interpreter goes on: a fresh object works normally after the error.
        s = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)
        try:
            s.acquire()
            s.release()
            value = s.value
        finally:
            s.remove()
        return result, value

    p = child(waiter)
    wait_until(lambda: asleep_in(p.pid, *b.syscalls) and b.waiting(), what="waiter asleep")
    b.obj.remove()
    assert p.result(timeout=10) == (b.removed, 1)


# ---------------------------------------------------------------------------------------------
# Signals


def interrupted(b: Blocking, handler: Callable | None, sig: int = signal.SIGUSR1):
    """In the calling (child) process: makes the blocking call on the main thread while a second
    thread waits until the main thread sleeps in the kernel and then sends it sig. Returns the
    call's outcome and whether the signal ended the call: False when it never reached the call,
    or when the call went on waiting after it and the second thread had to end the wait."""
    main_tid = threading.get_native_id()
    main_ident = threading.get_ident()
    if handler is not None:
        signal.signal(sig, handler)
    sent: list[bool] = []
    ended_by_hand: list[bool] = []
    done = threading.Event()

    def interrupter():
        deadline = time.monotonic() + 10
        while not asleep_in(os.getpid(), *b.syscalls, tid=main_tid):
            if done.is_set():
                return
            if time.monotonic() > deadline:
                b.unblock()
                return
            time.sleep(0.002)
        sent.append(True)
        signal.pthread_kill(main_ident, sig)
        if not done.wait(30):
            ended_by_hand.append(True)
            b.unblock()  # the signal did not end the call: end it, and let the test fail

    t = threading.Thread(target=interrupter, daemon=True)
    t.start()
    result = outcome_of(b.call)
    done.set()
    t.join()
    return result, bool(sent) and not ended_by_hand


@pytest.mark.parametrize("kind", KINDS)
def test_signal_handler_that_returns(kind, make_sem, make_mq, make_set, child):
    b = blocking(kind, make_sem, make_mq, make_set)
    caught = []

    def body():
        result, _ = interrupted(b, lambda signum, frame: caught.append(signum))
        return result, caught

    result, handled = child(body).result(timeout=30)
    assert result == (varnel.Error, "Signaled while waiting")
    assert handled == [signal.SIGUSR1]
    assert b.unchanged()


@pytest.mark.parametrize("kind", KINDS)
def test_signal_handler_that_raises(kind, make_sem, make_mq, make_set, child):
    b = blocking(kind, make_sem, make_mq, make_set)

    def handler(signum, frame):
        raise RuntimeError("raised by the handler")

    result, ended_by_the_signal = child(lambda: interrupted(b, handler)).result(timeout=60)
    assert result == (RuntimeError, "raised by the handler")
    assert ended_by_the_signal
    assert b.unchanged()


@pytest.mark.parametrize("kind", KINDS)
def test_sigint_raises_keyboard_interrupt(kind, make_sem, make_mq, make_set, child):
    b = blocking(kind, make_sem, make_mq, make_set)

    def body():
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return outcome_of(b.call)

    p = child(body)
    wait_until(lambda: asleep_in(p.pid, *b.syscalls) and b.waiting(), what="child asleep")
    os.kill(p.pid, signal.SIGINT)
    assert p.result(timeout=10) == (KeyboardInterrupt, "")
    assert b.unchanged()


# Opens the object named by the command line (a kind of KINDS and a key) and defines calls[kind],
# the call of that kind that waits.
OPEN_SCRIPT = textwrap.dedent(
    """
    import sys, varnel
    kind, key = sys.argv[1], int(sys.argv[2])
    if kind in ("acquire", "acquire timed", "Z"):
        o = varnel.Semaphore(key)
    elif kind == "operate":
        o = varnel.SemaphoreSet(key)
    else:
        o = varnel.MessageQueue(key)
    calls = {
        "acquire": lambda: o.acquire(),
        "acquire timed": lambda: o.acquire(timeout=60),
        "Z": lambda: o.Z(),
        "receive": lambda: o.receive(),
        "send": lambda: o.send(b"s" * 16),
        "operate": lambda: o.operate([(0, -1), (1, -1)]),
    }
    """
)

BLOCKED_SCRIPT = OPEN_SCRIPT + textwrap.dedent(
    """
    calls[kind]()
    print("returned")
    """
)


@pytest.mark.parametrize("kind", KINDS)
def test_sigint_ends_blocked_interpreter_as_ctrl_c(kind, make_sem, make_mq, make_set):
    b = blocking(kind, make_sem, make_mq, make_set)
    # An interpreter that starts with SIGINT ignored (as a shell's background job does) keeps
    # ignoring it; the child is given the default disposition, as a terminal's foreground has.
    proc = subprocess.Popen([sys.executable, "-c", BLOCKED_SCRIPT, kind, str(b.obj.key)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        wait_until(lambda: asleep_in(proc.pid, *b.syscalls) and b.waiting(),
                   what="interpreter asleep")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGINT
    assert out == ""
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert b.unchanged()


# ---------------------------------------------------------------------------------------------
# Interpreter exit while a daemon thread waits

EXIT_SCRIPT = OPEN_SCRIPT + textwrap.dedent(
    """
    import atexit, threading

    def wait():
        try:
            while True:
                calls[kind]()
        except varnel.ExistentialError:
            pass  # the removal at exit woke the thread before the interpreter began to finalize

    # The removal at exit wakes the waiting thread while the interpreter finalizes.
    atexit.register(o.remove)
    t = threading.Thread(target=wait, daemon=True)
    t.start()
    print(t.native_id, flush=True)
    sys.stdin.readline()
    """
)


def keep_sending(q: varnel.MessageQueue) -> int:
    """Sends a message every half millisecond until the queue is removed, so that the receiver
    is woken again and again, also while its interpreter finalizes; returns how many went."""
    sent = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            q.send(b"m", block=False)
            sent += 1
        except varnel.BusyError:
            pass
        except (varnel.ExistentialError, OSError):  # msgsnd gives EINVAL for a removed id
            break
        time.sleep(0.0005)
    return sent


def no_core_dump() -> None:
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("kind", KINDS + ["receive while another process sends"])
def test_exit_while_a_daemon_thread_waits(kind, make_sem, make_mq, make_set, child):
    busy = kind == "receive while another process sends"
    b = blocking("receive" if busy else kind, make_sem, make_mq, make_set)
    sender = child(keep_sending, b.obj) if busy else None
    proc = subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, "receive" if busy else kind,
                             str(b.obj.key)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=no_core_dump)
    try:
        tid = int(proc.stdout.readline())
        if busy:
            # A message handed straight to a sleeping receiver records the thread's id.
            wait_until(lambda: b.obj.last_receive_pid in (proc.pid, tid), what="a receipt")
        else:
            wait_until(lambda: asleep_in(proc.pid, *b.syscalls, tid=tid) and b.waiting(),
                       what="thread asleep")
        out, err = proc.communicate("\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, err) == (0, "")
    if sender is not None:
        assert sender.result(timeout=30) > 0  # it stopped because the exit removed the queue


# ---------------------------------------------------------------------------------------------
# Undo records


def test_undo_reversed_when_holder_is_killed(make_sem, child):
    s = make_sem(initial_value=5)
    gate = make_sem()

    def holder():
        s.undo = True
        s.acquire(delta=3)
        gate.acquire()  # sleeps until killed
        return "not killed"

    p = child(holder)
    wait_until(lambda: s.value == 2 and gate.waiting_for_nonzero == 1, what="holder asleep")
    p.kill(signal.SIGKILL)
    assert os.WIFSIGNALED(p.status) and os.WTERMSIG(p.status) == signal.SIGKILL
    assert s.value == 5
    assert gate.waiting_for_nonzero == 0


# ---------------------------------------------------------------------------------------------
# Kernel limits, in a private IPC namespace where lowering them disturbs nobody

LIMITS_SCRIPT = textwrap.dedent(
    """
    import json, varnel

    def sysctl(name, value):
        with open("/proc/sys/kernel/" + name, "w") as f:
            f.write(value)

    def objects():
        count = 0
        for kind in ("sem", "shm", "msg"):
            with open("/proc/sysvipc/" + kind) as f:
                count += len(f.readlines()) - 1
        return count

    def failure(make):
        try:
            make()
        except Exception as e:
            return [type(e).__name__, str(e), getattr(e, "errno", None)]
        return None

    sysctl("msgmni", "2")
    sysctl("shmmni", "2")
    sysctl("sem", "250 32000 32 2")
    report = {}
    made = []
    kinds = [
        ("msg", lambda k=None, f=varnel.IPC_CREX: varnel.MessageQueue(k, f)),
        ("shm", lambda k=None, f=varnel.IPC_CREX: varnel.SharedMemory(k, f, size=4096)),
        ("sem", lambda k=None, f=varnel.IPC_CREX: varnel.Semaphore(k, f)),
    ]
    for kind, make in kinds:
        made += [make(), make()]
        report[kind] = [failure(make), failure(lambda: make(4242, varnel.IPC_CREAT))]
    report["objects at the limit"] = objects()
    # A segment too large for the system's total: the other ENOSPC of shmget.
    for o in made:
        if isinstance(o, varnel.SharedMemory):
            o.detach()
        o.remove()
    sysctl("shmall", "1")
    report["shmall"] = failure(lambda: varnel.SharedMemory(None, varnel.IPC_CREX, size=1 << 20))
    report["objects left"] = objects()
    print(json.dumps(report))
    """
)


def test_kernel_limits_in_private_namespace():
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None:
        pytest.skip("needs root and unshare(1) for a private IPC namespace")
    probe = subprocess.run([unshare, "--ipc", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private IPC namespace here: {probe.stderr.decode().strip()}")
    proc = subprocess.run([unshare, "--ipc", sys.executable, "-c", LIMITS_SCRIPT],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    # Every kind's OSError carries its errno.
    mq_full = ["OSError", f"[Errno {errno.ENOSPC}] The system limit for message queues has been "
               "reached", errno.ENOSPC]
    shm_full = ["OSError", f"[Errno {errno.ENOSPC}] Not enough shared memory identifiers "
                "available (ENOSPC)", errno.ENOSPC]
    sem_full = ["OSError", f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}", errno.ENOSPC]
    assert report["msg"] == [mq_full, mq_full]
    assert report["shm"] == [shm_full, shm_full]
    assert report["sem"] == [sem_full, sem_full]
    assert report["shmall"] == shm_full
    # Only the six objects that fitted were there; the refused creations left nothing.
    assert report["objects at the limit"] == 6
    assert report["objects left"] == 0
