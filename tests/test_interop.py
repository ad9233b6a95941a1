"""varnel against programs that know nothing of it: a C peer that makes the System V calls
itself (tests/peer/peer.c, compiled here with the system's C compiler) and the system's own
ipcs and ipcrm. Whatever the peer or the tools report is taken as the truth."""

from __future__ import annotations

import errno
import functools
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Callable

import pytest

import varnel
from conftest import wait_until

PEER_SOURCE = Path(__file__).parent / "peer" / "peer.c"
TIMEOUT = 20.0


# --------------------------------------------------------------------------------------------
# The peer


def find_compiler() -> list[str] | None:
    candidates = []
    if os.environ.get("CC"):
        candidates.append(shlex.split(os.environ["CC"]))
    candidates += [["cc"], ["gcc"], ["clang"]]
    for cmd in candidates:
        if cmd and shutil.which(cmd[0]):
            return cmd
    return None


@pytest.fixture(scope="session")
def peer_exe(tmp_path_factory) -> Path:
    compiler = find_compiler()
    if compiler is None:
        pytest.skip("no C compiler found ($CC, cc, gcc or clang) to build the C peer")
    exe = tmp_path_factory.mktemp("peer") / "peer"
    cmd = [*compiler, "-std=c11", "-O1", "-Wall", "-Wextra", "-Werror", "-o", str(exe),
           str(PEER_SOURCE)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        pytest.fail(f"the C peer did not compile ({' '.join(cmd)}):\n{done.stderr}")
    return exe


class PeerError(Exception):
    """A system call of the peer failed; errno and its name are what the C library reported."""

    def __init__(self, fields: dict[str, Any]) -> None:
        super().__init__(f"peer: {fields['call']} failed with {fields['name']}")
        self.call = fields["call"]
        self.errno = fields["errno"]
        self.name = fields["name"]


def parse_line(line: str) -> dict[str, Any]:
    fields: dict[str, Any] = {}
    for word in line.split():
        name, _, value = word.partition("=")
        if name == "mode":
            fields[name] = int(value, 8)
        elif name == "data":
            fields[name] = b"" if value == "-" else bytes.fromhex(value)
        elif re.fullmatch(r"-?\d+", value):
            fields[name] = int(value)
        else:
            fields[name] = value
    return fields


class Peer:
    """Runs the peer's commands. Objects it creates are removed at teardown by the peer itself,
    so cleanup does not depend on varnel's own removal working."""

    def __init__(self, exe: Path, cleanup) -> None:
        self.exe = exe
        self._cleanup = cleanup
        self._running: list[subprocess.Popen] = []
        self.pid = 0  # the process id of the last command that finished

    def _argv(self, args: tuple[Any, ...]) -> list[str]:
        return [str(self.exe), *(str(a) for a in args)]

    def start(self, *args: Any) -> subprocess.Popen:
        """Starts a command that may wait; it is killed at teardown if still running."""
        proc = subprocess.Popen(self._argv(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self._running.append(proc)
        return proc

    def finish(self, proc: subprocess.Popen, timeout: float = TIMEOUT) -> dict[str, Any]:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail(f"peer {proc.args[1:]} did not finish within {timeout} s")
        self.pid = proc.pid
        if proc.returncode == 2:
            pytest.fail(f"peer refused {proc.args[1:]}: {err.strip()}")
        fields = parse_line(out.strip().splitlines()[-1] if out.strip() else "")
        if proc.returncode == 1 and "errno" in fields:
            raise PeerError(fields)
        if proc.returncode != 0:
            pytest.fail(f"peer {proc.args[1:]} ended with status {proc.returncode}: {err}")
        return fields

    def __call__(self, *args: Any) -> dict[str, Any]:
        return self.finish(self.start(*args))

    def create(self, kind: str, key: int, *, mode: int = 0o600, size: int = 4096,
               flags: int = varnel.IPC_CREX) -> int:
        extra = (size,) if kind == "shm" else ()
        ident = self("create", kind, key, f"{flags:o}", f"{mode:o}", *extra)["id"]
        self._cleanup.add(lambda i: self.remove_quietly(kind, i), ident)
        return ident

    def remove_quietly(self, kind: str, ident: int) -> None:
        try:
            self("rm", kind, ident)
        except PeerError:
            pass  # removed already, by the test or by varnel

    def watchdog(self, kind: str, ident: int) -> None:
        """Removes the object if the test is still running after TIMEOUT: a varnel call that
        waits while holding the interpreter lock would otherwise hang the whole run. Stopped at
        teardown."""
        self.start("rm", kind, ident, int(TIMEOUT))

    def stat(self, kind: str, ident: int) -> dict[str, Any]:
        return self("stat", kind, ident)

    def stop_all(self) -> None:
        for proc in self._running:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


@pytest.fixture
def peer(peer_exe, cleanup):
    p = Peer(peer_exe, cleanup)
    try:
        yield p
    finally:
        p.stop_all()


def in_thread(fn: Callable[[], Any]) -> tuple[threading.Thread, dict[str, Any]]:
    """Runs fn in a daemon thread; the dict gets 'result' or 'error'. The test's objects are
    removed at teardown, which ends any wait that a fault left hanging."""
    box: dict[str, Any] = {}

    def run() -> None:
        try:
            box["result"] = fn()
        except BaseException as exc:
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def joined(t: threading.Thread, box: dict[str, Any]) -> Any:
    t.join(TIMEOUT)
    assert not t.is_alive(), "the varnel call never returned"
    if "error" in box:
        raise box["error"]
    return box["result"]


# x86-64 numbers of the calls a test waits in; /proc/TASK/syscall names the one a task sleeps in.
SYSCALLS = {"msgsnd": 69, "msgrcv": 70, "semop": 65, "semtimedop": 220}


def sleeps_in(task: str, call: str) -> bool:
    if platform.machine() != "x86_64":
        with open(f"{task}/stat") as f:  # elsewhere: asleep at all is the best we can tell
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    try:
        with open(f"{task}/syscall") as f:
            return f.read().split()[0] == str(SYSCALLS[call])
    except FileNotFoundError:  # the task has ended; the caller finds out why
        return False


def wait_peer_in(proc: subprocess.Popen, call: str) -> None:
    def waiting() -> bool:
        if proc.poll() is not None:
            pytest.fail(f"the peer did not wait in {call}: {proc.communicate()}")
        return sleeps_in(f"/proc/{proc.pid}", call)

    wait_until(waiting, TIMEOUT, f"the peer to wait in {call}")


def wait_thread_in(t: threading.Thread, box: dict[str, Any], call: str) -> None:
    def waiting() -> bool:
        if not t.is_alive():
            pytest.fail(f"varnel did not wait in {call}: {box}")
        return sleeps_in(f"/proc/self/task/{t.native_id}", call)

    wait_until(waiting, TIMEOUT, f"varnel to wait in {call}")


# --------------------------------------------------------------------------------------------
# Message queues


PEER_MESSAGES = [
    (1, b"plain text"),
    (2, b""),
    (3, b"\x00"),
    (5, b"a\x00b\x00\x00c\xff\xfe"),
    (2**31 - 1, bytes(range(256))),
    (2**40, b"\x00\x01\x02 forty"),
    (2**62, b"\xff" * 1000),
]


def test_native_message_layout(peer):
    # Everything below relies on the peer's record being the platform's: a long, then the bytes.
    assert peer("layout") == {"long": 8, "mtext": 8, "key_t": 4}


def test_messages_from_peer_arrive_unchanged(peer, mq):
    for mtype, data in PEER_MESSAGES:
        peer("msgsnd", mq.id, mtype, data.hex() or "-")
    assert mq.current_messages == len(PEER_MESSAGES)
    got = [mq.receive(block=False) for _ in PEER_MESSAGES]
    assert got == [(data, mtype) for mtype, data in PEER_MESSAGES]
    assert all(type(d) is bytes for d, _ in got)


def test_peer_message_too_long_for_varnel_stays_queued(peer, make_mq):
    small = make_mq(max_message_size=10)
    peer("msgsnd", small.id, 4, (b"\x00" * 11).hex())
    with pytest.raises(OSError) as excinfo:
        small.receive(block=False)
    assert excinfo.value.errno == errno.E2BIG
    assert type(excinfo.value) is OSError
    assert peer.stat("msg", small.id)["qnum"] == 1
    large = varnel.MessageQueue(small.key, max_message_size=11)
    assert large.receive(block=False) == (b"\x00" * 11, 4)


@pytest.mark.parametrize(
    "message, sent",
    [
        (b"", b""),
        (b"\x00", b"\x00"),
        (b"nul\x00in\x00the\x00middle\x00", b"nul\x00in\x00the\x00middle\x00"),
        (bytes(range(256)) * 8, bytes(range(256)) * 8),  # exactly the default 2048
        ("grüße, ☃\x00", "grüße, ☃\x00".encode()),
        (bytearray(b"\xff\x00\xfe"), b"\xff\x00\xfe"),
        (memoryview(b"xxsliced!xx")[2:-2], b"sliced!"),
    ],
    ids=["empty", "nul", "nuls", "max-size", "str-utf8", "bytearray", "memoryview"],
)
def test_messages_from_varnel_arrive_byte_for_byte(peer, mq, message, sent):
    mq.send(message, type=9)
    # The size given to the kernel is the bytes alone: no terminator, no length word.
    assert peer.stat("msg", mq.id)["cbytes"] == len(sent)
    if sent:
        with pytest.raises(PeerError) as excinfo:
            peer("msgrcv", mq.id, 0, len(sent) - 1, "nowait")
        assert excinfo.value.name == "E2BIG"
    got = peer("msgrcv", mq.id, 0, len(sent), "nowait")
    assert got == {"type": 9, "len": len(sent), "data": sent}


# Types go on the queue in this order, each with its position as its text. The peer's own
# msgrcv decides which message each selector takes; varnel must take the same on both sides.
QUEUE_TYPES = [3, 1, 2, 5, 1, 4, 2]
SELECTORS = [2, -3, 0, 5, -1, 2, -4, 6, 0, 0]


def fill_by_peer(peer, ident):
    for pos, mtype in enumerate(QUEUE_TYPES):
        peer("msgsnd", ident, mtype, f"m{pos}".encode().hex())


def fill_by_varnel(mq):
    for pos, mtype in enumerate(QUEUE_TYPES):
        mq.send(f"m{pos}", type=mtype)


def receive_by_peer(peer, ident, selector):
    try:
        got = peer("msgrcv", ident, selector, 64, "nowait")
    except PeerError as exc:
        assert exc.name == "ENOMSG"
        return None
    return (got["data"], got["type"])


def receive_by_varnel(mq, selector):
    try:
        return mq.receive(block=False, type=selector)
    except varnel.BusyError as exc:
        assert str(exc) == "No available messages of the specified type"
        return None


def test_type_selection_agrees(peer, make_mq):
    reference_q, peer_filled, varnel_filled = make_mq(), make_mq(), make_mq()
    fill_by_peer(peer, reference_q.id)
    fill_by_peer(peer, peer_filled.id)
    fill_by_varnel(varnel_filled)

    reference = [receive_by_peer(peer, reference_q.id, s) for s in SELECTORS]
    assert None in reference and reference.count(None) < len(reference)  # both outcomes occur
    assert [receive_by_varnel(peer_filled, s) for s in SELECTORS] == reference
    assert [receive_by_peer(peer, varnel_filled.id, s) for s in SELECTORS] == reference


def test_type_selection_below_a_huge_type(peer, mq):
    peer("msgsnd", mq.id, 2**40, b"big".hex())
    peer("msgsnd", mq.id, 7, b"seven".hex())
    assert mq.receive(block=False, type=-(2**31 - 1)) == (b"seven", 7)
    assert mq.receive(block=False, type=0) == (b"big", 2**40)


def test_waiting_peer_is_woken_by_varnel_send(peer, mq):
    proc = peer.start("msgrcv", mq.id, 4, 100)
    wait_peer_in(proc, "msgrcv")
    mq.send(b"not for you", type=3)
    assert mq.current_messages == 1  # a match would have gone straight to the waiting peer
    mq.send(b"\x00wake\x00", type=4)
    assert peer.finish(proc) == {"type": 4, "len": 6, "data": b"\x00wake\x00"}
    assert mq.receive(block=False) == (b"not for you", 3)


def test_waiting_varnel_is_woken_by_peer_send(peer, mq):
    peer.watchdog("msg", mq.id)
    t, box = in_thread(lambda: mq.receive(type=2))
    wait_thread_in(t, box, "msgrcv")
    peer("msgsnd", mq.id, 1, b"other".hex())
    peer("msgsnd", mq.id, 2, b"from C\x00".hex())
    assert joined(t, box) == (b"from C\x00", 2)
    assert mq.receive(block=False) == (b"other", 1)


def test_queue_attributes_match_peer(peer, mq):
    peer("msgsnd", mq.id, 1, b"one".hex())
    sender = peer.pid
    st = peer.stat("msg", mq.id)
    assert mq.last_send_pid == st["lspid"] == sender
    assert mq.last_send_time == st["stime"] > 0
    assert mq.current_messages == st["qnum"] == 1
    assert mq.last_receive_pid == st["lrpid"] == 0
    assert mq.last_receive_time == st["rtime"] == 0

    assert mq.receive(block=False) == (b"one", 1)
    st = peer.stat("msg", mq.id)
    assert mq.last_receive_pid == st["lrpid"] == os.getpid()
    assert mq.last_receive_time == st["rtime"] > 0
    assert mq.current_messages == st["qnum"] == 0
    assert (mq.uid, mq.gid, mq.cuid, mq.cgid) == (st["uid"], st["gid"], st["cuid"], st["cgid"])
    assert (mq.mode, mq.max_size, mq.last_change_time) == (st["mode"], st["qbytes"], st["ctime"])


def test_queue_attributes_set_by_varnel_are_what_peer_reads(peer, mq):
    mq.mode = 0o640
    mq.gid = 65534
    mq.max_size = 4000
    mq.uid = 65534
    st = peer.stat("msg", mq.id)
    assert (st["mode"], st["uid"], st["gid"], st["qbytes"]) == (0o640, 65534, 65534, 4000)
    assert (st["cuid"], st["cgid"]) == (os.geteuid(), os.getegid())


def test_queue_attributes_set_by_peer_are_what_varnel_reads(peer, mq):
    peer("set", "msg", mq.id, "mode=604", "uid=65534", "gid=65533", "qbytes=3000")
    assert (mq.mode, mq.uid, mq.gid, mq.max_size) == (0o604, 65534, 65533, 3000)
    assert mq.last_change_time == peer.stat("msg", mq.id)["ctime"]


def test_queue_created_by_peer_is_opened_by_key(peer, free_key):
    key = free_key()
    ident = peer.create("msg", key, mode=0o644)
    q = varnel.MessageQueue(key)
    assert (q.id, q.key, q.mode) == (ident, key, 0o644)
    peer("msgsnd", ident, 6, "00")
    assert q.receive(block=False) == (b"\x00", 6)


# --------------------------------------------------------------------------------------------
# Shared memory


def test_bytes_written_by_varnel_are_what_peer_reads(peer, make_shm):
    shm = make_shm(size=8192, init_character=b"\xab")
    assert peer("shmread", shm.id, 0, 8192)["data"] == b"\xab" * 8192

    shm.write(b"head\x00\x00er")
    shm.write("ünï\x00", offset=100)
    shm.write(b"\x00\xff" * 6, offset=8192 - 12)
    assert peer("shmread", shm.id, 0, 8)["data"] == b"head\x00\x00er"
    assert peer("shmread", shm.id, 100, 6)["data"] == "ünï\x00".encode()
    assert peer("shmread", shm.id, 8192 - 12, 12)["data"] == b"\x00\xff" * 6

    with memoryview(shm) as view:
        view[4000:4005] = b"\x01\x02\x00\x03\x04"
        view[-1] = 0x5A
    assert peer("shmread", shm.id, 3999, 7)["data"] == b"\xab\x01\x02\x00\x03\x04\xab"
    assert peer("shmread", shm.id, 8191, 1)["data"] == b"\x5a"


def test_bytes_written_by_peer_are_what_varnel_reads(peer, shm):
    size = shm.size
    peer("shmwrite", shm.id, 0, "00ff00ff")
    peer("shmwrite", shm.id, 17, b"from C\x00\x00!".hex())
    peer("shmwrite", shm.id, size - 3, "fefdfc")
    assert shm.read(4) == b"\x00\xff\x00\xff"
    assert shm.read(9, 17) == b"from C\x00\x00!"
    assert shm.read(offset=size - 3) == b"\xfe\xfd\xfc"
    with memoryview(shm) as view:
        assert view[17:26] == b"from C\x00\x00!"
        assert bytes(view[-3:]) == b"\xfe\xfd\xfc"
        peer("shmwrite", shm.id, 1000, "c0ffee")
        # The view is the segment itself, not a copy taken at export.
        assert view[1000:1003] == b"\xc0\xff\xee"


def test_segment_created_by_peer_is_opened_by_key_and_by_id(peer, free_key, detach_later):
    key = free_key()
    ident = peer.create("shm", key, size=5000, mode=0o640)
    peer("shmwrite", ident, 4990, b"0123456789".hex())

    by_key = detach_later(varnel.SharedMemory(key))
    by_id = detach_later(varnel.attach(ident))
    assert (by_key.id, by_key.key, by_key.size) == (ident, key, 5000)
    assert (by_id.id, by_id.key, by_id.size) == (ident, -1, 5000)
    assert by_key.read(offset=4990) == by_id.read(offset=4990) == b"0123456789"

    by_id.write(b"\x00seen\x00", offset=10)
    assert by_key.read(6, 10) == b"\x00seen\x00"
    assert peer("shmread", ident, 10, 6)["data"] == b"\x00seen\x00"
    assert by_key.number_attached == peer.stat("shm", ident)["nattch"] == 2


def test_segment_attributes_match_peer(peer, shm, detach_later):
    shm.write(b"x")
    st = peer.stat("shm", shm.id)
    assert shm.creator_pid == st["cpid"] == os.getpid()
    assert shm.size == st["size"]
    assert (shm.uid, shm.gid, shm.cuid, shm.cgid) == (st["uid"], st["gid"], st["cuid"], st["cgid"])
    assert (shm.mode, shm.last_change_time) == (st["mode"], st["ctime"])
    assert shm.last_attach_time == st["atime"] > 0
    assert shm.last_detach_time == st["dtime"]

    # A peer that attaches and detaches leaves its pid and times; one that stays is counted.
    peer("shmread", shm.id, 0, 1)
    reader = peer.pid
    st = peer.stat("shm", shm.id)
    assert shm.last_pid == st["lpid"] == reader
    assert (shm.last_attach_time, shm.last_detach_time) == (st["atime"], st["dtime"])
    assert st["dtime"] > 0

    holder = peer.start("shmhold", shm.id, 60)
    assert holder.stdout.readline().strip() == "attached=1"
    st = peer.stat("shm", shm.id)
    assert shm.number_attached == st["nattch"] == 2
    assert shm.last_pid == st["lpid"] == holder.pid
    holder.kill()
    holder.communicate()
    assert shm.number_attached == peer.stat("shm", shm.id)["nattch"] == 1


def test_segment_attributes_set_by_either_side(peer, shm):
    shm.mode = 0o604
    shm.uid = 65534
    shm.gid = 65533
    st = peer.stat("shm", shm.id)
    assert (st["mode"] & 0o777, st["uid"], st["gid"]) == (0o604, 65534, 65533)
    assert (st["cuid"], st["cgid"]) == (os.geteuid(), os.getegid())

    peer("set", "shm", shm.id, "mode=660", "uid=0", "gid=12")
    assert (shm.mode & 0o777, shm.uid, shm.gid) == (0o660, 0, 12)
    assert shm.mode == peer.stat("shm", shm.id)["mode"]


# --------------------------------------------------------------------------------------------
# Semaphores


def test_waiting_peer_is_woken_by_varnel_release(peer, sem):
    proc = peer.start("semop", sem.id, -2)
    wait_until(lambda: peer.stat("sem", sem.id)["ncnt"] == 1, TIMEOUT, "the peer to wait")
    assert sem.waiting_for_nonzero == 1
    sem.release()
    # The kernel wakes waiters inside the release; one is not enough for this one.
    assert (sem.value, sem.waiting_for_nonzero, proc.poll()) == (1, 1, None)
    sem.release()
    assert peer.finish(proc) == {"ok": 1}
    st = peer.stat("sem", sem.id)
    assert (sem.value, sem.waiting_for_nonzero, sem.last_pid) == (st["value"], st["ncnt"],
                                                                  st["lastpid"]) == (0, 0, proc.pid)


def test_waiting_varnel_is_woken_by_peer_release(peer, sem):
    peer.watchdog("sem", sem.id)
    t, box = in_thread(lambda: sem.acquire())
    wait_until(lambda: peer.stat("sem", sem.id)["ncnt"] == 1, TIMEOUT, "varnel to wait")
    peer("semop", sem.id, 1)
    joined(t, box)
    st = peer.stat("sem", sem.id)
    assert (st["value"], st["lastpid"]) == (0, os.getpid())


def test_peer_waiting_for_zero_is_woken_by_varnel_acquire(peer, make_sem):
    sem = make_sem(initial_value=2)
    proc = peer.start("semop", sem.id, 0)
    wait_until(lambda: peer.stat("sem", sem.id)["zcnt"] == 1, TIMEOUT, "the peer to wait for zero")
    assert (sem.waiting_for_zero, sem.waiting_for_nonzero) == (1, 0)
    sem.acquire()
    assert (sem.value, sem.waiting_for_zero, proc.poll()) == (1, 1, None)
    sem.acquire()
    assert peer.finish(proc) == {"ok": 1}
    assert sem.waiting_for_zero == peer.stat("sem", sem.id)["zcnt"] == 0


def test_varnel_and_peer_share_one_semaphore(peer, make_sem):
    sem = make_sem(initial_value=1)
    peer("semop", sem.id, -1, "nowait")  # the peer holds it
    with pytest.raises(varnel.BusyError) as excinfo:
        sem.acquire(timeout=0)
    assert str(excinfo.value) == "The semaphore is busy"
    peer("semop", sem.id, 1)
    sem.acquire(timeout=0)  # now varnel holds it
    with pytest.raises(PeerError) as perr:
        peer("semop", sem.id, -1, "nowait")
    assert perr.value.name == "EAGAIN"
    sem.release(delta=5)
    assert peer("semval", sem.id)["value"] == 5


def test_peer_undo_is_seen_by_varnel(peer, make_sem):
    sem = make_sem(initial_value=3)
    peer("semop", sem.id, -2, "undo")  # the kernel undoes it as the peer exits
    assert sem.value == 3
    assert sem.last_pid == peer.pid


def test_semaphore_attributes_match_peer(peer, make_sem):
    sem = make_sem(initial_value=4)
    st = peer.stat("sem", sem.id)
    assert (st["value"], st["nsems"], st["otime"]) == (4, 1, 0)
    assert sem.o_time == 0
    sem.acquire()
    st = peer.stat("sem", sem.id)
    assert (sem.value, sem.last_pid, sem.o_time) == (st["value"], st["lastpid"], st["otime"])
    assert (st["value"], st["lastpid"]) == (3, os.getpid()) and st["otime"] > 0
    assert (sem.uid, sem.gid, sem.cuid, sem.cgid) == (st["uid"], st["gid"], st["cuid"],
                                                      st["cgid"])
    assert sem.mode == st["mode"]

    sem.value = 321
    sem.mode = 0o640
    sem.uid = 65534
    sem.gid = 65533
    st = peer.stat("sem", sem.id)
    assert (st["value"], st["mode"], st["uid"], st["gid"]) == (321, 0o640, 65534, 65533)

    peer("semval", sem.id, 17)
    peer("set", "sem", sem.id, "mode=606", "uid=0", "gid=0")
    assert (sem.value, sem.mode, sem.uid, sem.gid) == (17, 0o606, 0, 0)


# --------------------------------------------------------------------------------------------
# Keys


@pytest.fixture
def key_paths(tmp_path):
    f = tmp_path / "key-file"
    f.write_bytes(b"")
    return [str(tmp_path), str(f), "/", "/proc", "/dev/null", sys.executable]


@pytest.mark.parametrize("ident", [0, 1, 65, 127, 128, 129, 200, 255, 256, 511, -1, 2**31 - 1])
def test_ftok_matches_peer(peer, key_paths, ident):
    keys = []
    for path in key_paths:
        expected = peer("ftok", path, ident)["key"]
        assert varnel.ftok(path, ident, silence_warning=1) == expected
        keys.append(expected)
    # Only the low byte of the id counts; from 128 on it lands in the sign bit of key_t.
    assert all((k < 0) == ((ident & 0xFF) >= 128) for k in keys)


def test_ftok_failure_matches_peer(peer, tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(PeerError) as perr:
        peer("ftok", missing, 7)
    with pytest.raises(OSError) as excinfo:
        varnel.ftok(missing, 7, silence_warning=1)
    assert excinfo.value.errno == perr.value.errno
    assert perr.value.name == "ENOENT"


def test_negative_ftok_key_names_the_same_objects(peer, tmp_path, cleanup):
    key = varnel.ftok(str(tmp_path), 0xC5, silence_warning=1)
    assert key < 0
    q = cleanup.mq(varnel.MessageQueue(key, varnel.IPC_CREX))
    assert q.key == key
    opened = peer("open", "msg", key)["id"]
    assert opened == q.id
    assert peer.stat("msg", q.id)["key"] == key

    sem_key = varnel.ftok(str(tmp_path), 0xC6, silence_warning=1)
    ident = peer.create("sem", sem_key)
    s = varnel.Semaphore(sem_key)
    assert (s.id, s.key) == (ident, sem_key)


# --------------------------------------------------------------------------------------------
# Semaphore sets


def peer_values(peer: Peer, ident: int) -> tuple[int, ...]:
    return tuple(int(v) for v in str(peer("semvals", ident)["values"]).split(","))


def test_peer_operates_on_members_of_a_varnel_set(peer, make_set):
    s = make_set(count=3, initial_values=[1, 0, 2])
    assert peer_values(peer, s.id) == (1, 0, 2)
    peer("semops", s.id, "0:-1", "1:3", "2:-2")  # one atomic call of three operations
    assert s.values == (0, 3, 0) and [m.value for m in s] == [0, 3, 0]
    assert s[1].last_pid == peer.pid
    with pytest.raises(PeerError) as excinfo:
        peer("semops", s.id, "1:-1:nowait", "0:-1:nowait")  # would wait for semaphore 0
    assert excinfo.value.name == "EAGAIN"
    assert s.values == (0, 3, 0)


def test_varnel_operates_on_members_of_a_peer_set(peer, free_key):
    key = free_key()
    ident = peer("create", "sem", key, "3000", "600", 4)["id"]
    peer._cleanup.add(lambda i: peer.remove_quietly("sem", i), ident)
    s = varnel.SemaphoreSet(key)
    assert (s.id, s.count, s.created, s.values) == (ident, 4, False, (0, 0, 0, 0))
    s.operate([(3, 5), (1, 2), (3, -1)])
    assert peer_values(peer, ident) == (0, 2, 0, 4)
    t, box = in_thread(lambda: s.operate([(0, -1), (1, -1)]))
    wait_until(lambda: peer.stat("sem", ident)["ncnt"] == 1, TIMEOUT, "varnel to wait")
    peer("semops", ident, "0:1")
    joined(t, box)
    assert peer_values(peer, ident) == (0, 1, 0, 4)


# --------------------------------------------------------------------------------------------
# The system's tools


def ipcs_info(kind: str, ident: int) -> tuple[dict[str, str], str]:
    done = subprocess.run(["ipcs", "-i", str(ident), {"sem": "-s", "shm": "-m", "msg": "-q"}[kind]],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env={**os.environ, "LC_ALL": "C"})
    assert done.returncode == 0, done.stderr
    return dict(re.findall(r"(\w+)\s*=\s*(\S+?),?(?=\s|$)", done.stdout)), done.stdout


@pytest.fixture(scope="module")
def ipcs():
    if shutil.which("ipcs") is None:
        pytest.skip("ipcs is not installed")
    probe = subprocess.run(["ipcs", "--help"], capture_output=True, text=True, timeout=TIMEOUT)
    if "--id" not in probe.stdout:
        pytest.skip("this ipcs has no -i/--id option (util-linux's has)")


@pytest.fixture(scope="module")
def ipcrm():
    if shutil.which("ipcrm") is None:
        pytest.skip("ipcrm is not installed")


def test_ipcs_shows_semaphore(ipcs, make_sem):
    sem = make_sem(mode=0o640, initial_value=7)
    sem.gid = 65533
    info, out = ipcs_info("sem", sem.id)
    assert int(info["mode"], 8) == sem.mode == 0o640
    assert (int(info["uid"]), int(info["gid"])) == (sem.uid, 65533)
    assert (int(info["cuid"]), int(info["cgid"])) == (sem.cuid, sem.cgid)
    assert info["nsems"] == "1"
    # The per-semaphore table: semnum, value, ncount, zcount, pid.
    row = re.search(r"^0\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$", out, re.M)
    assert row is not None, out
    assert int(row.group(1)) == sem.value == 7


def test_ipcs_shows_set_members(ipcs, make_set):
    s = make_set(count=3, initial_values=[4, 0, 9])
    info, out = ipcs_info("sem", s.id)
    assert info["nsems"] == "3"
    rows = re.findall(r"^(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$", out, re.M)
    assert [(int(n), int(v)) for n, v, *_ in rows] == [(0, 4), (1, 0), (2, 9)]


def test_ipcs_shows_segment(ipcs, make_shm):
    shm = make_shm(size=12345, mode=0o644)
    shm.mode = 0o604
    shm.uid = 65534
    info, _ = ipcs_info("shm", shm.id)
    assert int(info["mode"], 8) == shm.mode
    assert int(info["access_perms"], 8) == 0o604
    assert (int(info["uid"]), int(info["gid"])) == (65534, shm.gid)
    assert (int(info["cuid"]), int(info["cgid"])) == (shm.cuid, shm.cgid)
    assert int(info["bytes"]) == shm.size == 12345
    assert int(info["nattch"]) == shm.number_attached == 1
    assert int(info["cpid"]) == shm.creator_pid == os.getpid()


def test_ipcs_shows_queue(ipcs, mq):
    mq.send(b"\x00" * 10)
    mq.send(b"abc", type=3)
    mq.mode = 0o620
    mq.max_size = 5000
    info, _ = ipcs_info("msg", mq.id)
    assert int(info["mode"], 8) == mq.mode == 0o620
    assert (int(info["uid"]), int(info["gid"])) == (mq.uid, mq.gid)
    assert int(info["qbytes"]) == mq.max_size == 5000
    assert int(info["qnum"]) == mq.current_messages == 2
    assert int(info["cbytes"]) == 13
    assert int(info["lspid"]) == mq.last_send_pid == os.getpid()


IPCRM_FLAGS = {"sem": "-s", "set": "-s", "shm": "-m", "msg": "-q", "mq": "-q"}


def ipcrm_id(kind: str, ident: int) -> None:
    done = subprocess.run(["ipcrm", IPCRM_FLAGS[kind], str(ident)], capture_output=True,
                          text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr


# Calls of each kind's own that meet the kernel's answer once ipcrm has removed the object.
OWN_CALLS = {
    "sem": [lambda sem: sem.acquire(timeout=0), lambda sem: sem.value],
    "set": [lambda s: s.values],
    "shm": [lambda shm: shm.size],
    "mq": [lambda mq: mq.receive(block=False), lambda mq: mq.current_messages],
}


def test_ipcrm_then_varnel_use(ipcrm, kind):
    obj = kind.make()
    if isinstance(obj, varnel.SharedMemory):
        obj.detach()  # attached, the kernel would keep the segment until the last detach
    if kind.name == "mq":
        obj.send(b"left behind")
    ipcrm_id(kind.name, obj.id)
    message = kind.gone(obj.id)
    uses = [functools.partial(call, obj) for call in OWN_CALLS[kind.name]]
    for use in (*uses, lambda: obj.mode, lambda: setattr(obj, "mode", 0o600), obj.remove):
        with pytest.raises(varnel.ExistentialError) as excinfo:
            use()
        assert str(excinfo.value) == message


def test_ipcrm_wakes_a_waiting_varnel_receive(ipcrm, peer, mq):
    peer.watchdog("msg", mq.id)
    t, box = in_thread(lambda: mq.receive())
    wait_thread_in(t, box, "msgrcv")
    ipcrm_id("msg", mq.id)
    with pytest.raises(varnel.ExistentialError) as excinfo:
        joined(t, box)
    assert str(excinfo.value) == "The queue no longer exists"
