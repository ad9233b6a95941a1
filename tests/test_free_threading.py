"""The free-threaded build: the module keeps the GIL disabled, and eight threads sharing one object
of each kind at once lose, duplicate and tear nothing."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="needs a free-threaded interpreter; this one always runs with the GIL",
)

# Without PYTHON_GIL the interpreter decides by what the module declares.
ENV = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}


def test_import_leaves_the_gil_disabled():
    proc = subprocess.run([sys.executable, "-c", "import sys, varnel; print(sys._is_gil_enabled())"],
                          env=ENV, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "False\n", "")


# The threads pick operations at random. What the model knows exactly:
# - Semaphore: every thread holds at most two units and gives back what it holds before it
#   ends, so the value stays within 0..INITIAL and ends at INITIAL. block and undo are flipped
#   at random (a refused acquire is a BusyError and takes nothing).
# - Queue: each thread sends and receives only messages of its own type, so it receives exactly
#   its own messages, whole and in order; BusyError on receive means it has none left, and the
#   queue ends holding the sum of what was sent and not received. Sends do not block, and other
#   threads change max_size, so a send may be refused with BusyError.
# - Segment: each thread writes only its own 64-byte slot (thread id, counter, fill, CRC), by
#   write() or through a memoryview, and reads it back by read() or a view: it must find its
#   last record whole. Only the thread whose detach() succeeded attaches again, so there is one
#   mapping at a time: while a thread holds a view, detach() must raise BufferError, and while
#   a thread has detached, its own read must raise NotAttachedError. Other threads' read, write
#   and view may meet the detached object (NotAttachedError, or BufferError).
STRESS = textwrap.dedent(
    """
    import collections, json, random, struct, sys, threading, time, zlib
    import varnel

    if sys._is_gil_enabled():
        sys.exit("the GIL is enabled after import varnel")
    sem_key, shm_key, mq_key = map(int, sys.argv[1:4])
    seconds = float(sys.argv[4])
    THREADS, SLOT, INITIAL = 8, 64, 5
    LIMITS = (1024, 4096, 16384)
    sem = varnel.Semaphore(sem_key, varnel.IPC_CREX, initial_value=INITIAL)
    shm = varnel.SharedMemory(shm_key, varnel.IPC_CREX, size=THREADS * SLOT)
    mq = varnel.MessageQueue(mq_key, varnel.IPC_CREX, max_message_size=256)
    GONE = (varnel.NotAttachedError, BufferError)

    def record(tid, n):
        body = struct.pack("<II", tid, n) + bytes([(tid * 31 + n) % 251]) * (SLOT - 12)
        return body + struct.pack("<I", zlib.crc32(body))

    def message(tid, n):
        return f"{tid}:{n}:".encode() + bytes([65 + tid]) * (n % 150)

    class Worker:
        def __init__(self, tid):
            self.tid, self.rng = tid, random.Random(tid)
            self.at = slice(tid * SLOT, (tid + 1) * SLOT)
            self.held = 0
            self.last, self.written = b" " * SLOT, 0
            self.sent = self.received = 0
            self.done = collections.Counter()
            self.problems = []

        def check(self, ok, what):
            if not ok:
                self.problems.append(f"thread {self.tid}: {what}")

        # Semaphore
        def acquire(self):
            if self.held:
                return self.release()
            delta = self.rng.choice((1, 2))
            try:
                sem.acquire(timeout=0.05, delta=delta)
            except varnel.BusyError:
                return
            self.held = delta
            self.done["acquire"] += 1

        def release(self):
            if self.held:
                sem.release(delta=self.held)
                self.held = 0
                self.done["release"] += 1

        def flags(self):
            sem.block = self.rng.random() < 0.7
            sem.undo = self.rng.random() < 0.5
            sem.mode = self.rng.choice((0o600, 0o660))
            value = sem.value
            self.check(0 <= value <= INITIAL, f"semaphore value {value}")
            self.check(type(sem.block) is bool and type(sem.undo) is bool, "flags not bool")
            self.done["flags"] += 1

        # Queue
        def send(self):
            try:
                mq.send(message(self.tid, self.sent + 1), block=False, type=self.tid + 1)
            except varnel.BusyError:
                return
            self.sent += 1
            self.done["send"] += 1

        def receive(self):
            try:
                got = mq.receive(block=False, type=self.tid + 1)
            except varnel.BusyError:
                self.check(self.received == self.sent, "BusyError with messages of its own left")
                return
            self.received += 1
            self.check(got == (message(self.tid, self.received), self.tid + 1),
                       f"received {got!r} as message {self.received}")
            self.done["receive"] += 1

        def limit(self):
            mq.max_size = self.rng.choice(LIMITS)
            self.check(mq.max_size in LIMITS, f"max_size {mq.max_size}")
            self.done["limit"] += 1

        # Segment
        def write(self):
            new = record(self.tid, self.written + 1)
            try:
                shm.write(new, self.tid * SLOT)
            except GONE:
                return
            self.last, self.written = new, self.written + 1
            self.done["write"] += 1

        def read(self):
            try:
                got = shm.read(SLOT, self.tid * SLOT)
            except GONE:
                return
            self.check(got == self.last, f"read {got!r}, wrote {self.last!r}")
            self.done["read"] += 1

        def view(self):
            try:
                view = memoryview(shm)
            except varnel.NotAttachedError:
                return
            with view:
                self.check(len(view) == THREADS * SLOT, f"view of {len(view)} bytes")
                self.check(view[self.at] == self.last, f"view shows {bytes(view[self.at])!r}")
                try:
                    shm.detach()
                    self.check(False, "detach() succeeded while a view was alive")
                except BufferError:
                    pass
                new = record(self.tid, self.written + 1)
                view[self.at] = new
                self.last, self.written = new, self.written + 1
            self.done["view"] += 1

        def cycle(self):
            try:
                shm.detach()
            except GONE:
                return  # a view is alive, or another thread has detached
            try:
                self.check(not shm.attached, "attached after detach()")
                try:
                    shm.read(1)
                    self.check(False, "read() succeeded while detached")
                except varnel.NotAttachedError:
                    pass
            finally:
                shm.attach()
            self.done["detach and attach"] += 1

        def run(self, start, deadline):
            ops = [self.acquire, self.release, self.flags, self.send, self.receive, self.limit,
                   self.write, self.read, self.view, self.cycle]
            start.wait()
            try:
                while time.monotonic() < deadline and not self.problems:
                    self.rng.choice(ops)()
            except BaseException as exc:
                self.problems.append(f"thread {self.tid}: {type(exc).__name__}: {exc}")
            finally:
                try:
                    self.release()
                except BaseException as exc:
                    self.problems.append(f"thread {self.tid}: release: {exc!r}")

    workers = [Worker(tid) for tid in range(THREADS)]
    start = threading.Barrier(THREADS)
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=w.run, args=(start, deadline), daemon=True)
               for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 20)
    problems = [p for w in workers for p in w.problems]
    problems += [f"thread {i} still running" for i, t in enumerate(threads) if t.is_alive()]

    def remove_all():
        sem.remove()
        try:
            shm.detach()
        except (varnel.NotAttachedError, BufferError):
            pass
        shm.remove()
        mq.remove()

    if problems:
        remove_all()
        print(json.dumps({"problems": problems}), flush=True)
        raise SystemExit

    # Every thread has ended: the objects must hold exactly what the model says.
    if sem.value != INITIAL:
        problems.append(f"semaphore ends at {sem.value}, not {INITIAL}")
    expected = sum(w.sent - w.received for w in workers)
    if mq.current_messages != expected:
        problems.append(f"{mq.current_messages} messages on the queue, not {expected}")
    for w in workers:
        while True:
            try:
                got = mq.receive(block=False, type=w.tid + 1)
            except varnel.BusyError:
                break
            w.received += 1
            w.check(got == (message(w.tid, w.received), w.tid + 1), f"left {got!r}")
        w.check(w.received == w.sent, f"sent {w.sent}, received {w.received}")
        if shm.attached:
            w.check(shm.read(SLOT, w.tid * SLOT) == w.last, "final slot differs")
        problems += w.problems
    if not shm.attached:
        problems.append("the segment was left detached")
    remove_all()
    done = collections.Counter()
    for w in workers:
        done.update(w.done)
    print(json.dumps({"problems": problems, "done": dict(done)}))
    """
)


def test_eight_threads_share_one_object_of_each_kind(reserved_keys):
    keys = reserved_keys(3)
    try:
        proc = subprocess.run([sys.executable, "-c", STRESS, *map(str, keys), "2.5"], env=ENV,
                              capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the threads did not finish: {exc}")
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["problems"] == []
    # Each kind of step succeeded in the run, so the checks above were made.
    steps = {"acquire", "release", "flags", "send", "receive", "limit", "write", "read", "view",
             "detach and attach"}
    assert {step for step, count in report["done"].items() if count > 0} == steps, report["done"]
