"""Waits in threads other than the main one survive signals: only the main thread runs Python's
handlers, so a worker that the kernel interrupts waits again with what is left of its time."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import varnel

WORKERS = 8
SIGNALS = 200

# The main thread blocks SIGUSR1 after starting the workers, so the kernel hands every one of
# the signals to a waiting worker; its handler runs in the main thread all the same.
SCRIPT = """
    import os, signal, sys, threading, time
    import varnel

    kind, key, timed = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "timed"
    timeout = {"timeout": 120} if timed else {}
    handled = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))

    if kind == "queue":
        obj = varnel.MessageQueue(key)
        wait = lambda: obj.receive(**timeout)
        release = lambda: [obj.send(b"go") for _ in range(%(workers)d)]
        nr = {"70"}
    elif kind == "semaphore":
        obj = varnel.Semaphore(key)
        wait = lambda: obj.acquire(**timeout)
        release = lambda: obj.release(delta=%(workers)d)
        nr = {"65", "220"}
    elif kind == "zero":
        obj = varnel.Semaphore(key)
        obj.release()
        wait = lambda: obj.Z(**timeout)
        release = lambda: obj.acquire()
        nr = {"65", "220"}
    else:
        obj = varnel.SemaphoreSet(key)
        wait = lambda: obj.operate([(1, -1)], **timeout)
        release = lambda: obj.operate([(1, %(workers)d)])
        nr = {"65", "220"}

    results = []
    def worker():
        try:
            wait()
            results.append("ok")
        except BaseException as exc:
            results.append(repr(exc))

    threads = [threading.Thread(target=worker) for _ in range(%(workers)d)]
    for t in threads:
        t.start()

    def waiting(t):
        try:
            with open(f"/proc/self/task/{t.native_id}/syscall") as f:
                return f.read().split(" ", 1)[0] in nr
        except OSError:
            return False

    deadline = time.monotonic() + 60
    while not all(waiting(t) for t in threads):
        assert time.monotonic() < deadline, "the workers never waited"
        time.sleep(0.005)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    for _ in range(%(signals)d):
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.001)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
    # Every worker is still waiting; none gave up.
    early = list(results)
    release()
    for t in threads:
        t.join(60)
    print(early, results.count("ok"), [r for r in results if r != "ok"], bool(handled))
""" % {"workers": WORKERS, "signals": SIGNALS}


@pytest.fixture
def kernel_object(request, make_mq, make_sem, make_set):
    kind = request.param
    if kind == "queue":
        return kind, make_mq()
    if kind == "set":
        return kind, make_set(count=2)
    return kind, make_sem()


@pytest.mark.parametrize("timed", ["untimed", "timed"])
@pytest.mark.parametrize("kernel_object", ["queue", "semaphore", "zero", "set"],
                         indirect=True)
def test_worker_waits_survive_process_signals(kernel_object, timed):
    kind, obj = kernel_object
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), kind, str(obj.key),
                           timed], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[]", str(WORKERS), "[]", "True"]


def test_timed_worker_wait_still_ends_at_its_deadline(make_mq, make_sem):
    # Signals keep landing in the worker; its wait ends when the time is up, not later, and
    # not at the first signal.
    source = """
        import os, signal, sys, threading, time, varnel
        q, s = varnel.MessageQueue(int(sys.argv[1])), varnel.Semaphore(int(sys.argv[2]))
        signal.signal(signal.SIGUSR1, lambda *a: None)
        out = []
        def worker(call):
            start = time.monotonic()
            try:
                call()
            except varnel.BusyError:
                out.append(time.monotonic() - start >= 0.5)
        threads = [threading.Thread(target=worker, args=(c,)) for c in
                   (lambda: q.receive(timeout=0.5), lambda: s.acquire(timeout=0.5))]
        for t in threads:
            t.start()
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
        while any(t.is_alive() for t in threads):
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.002)
        print(out)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source), str(make_mq().key),
                           str(make_sem().key)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[True, True]"
