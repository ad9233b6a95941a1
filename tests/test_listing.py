"""Listing the host's objects and reading the kernel's limits: list_semaphores,
list_shared_memory, list_message_queues, ipc_limits, their records, and examples/leftovers.py.

Other programs make and remove objects on this machine all the time, so tests in the host's IPC
namespace look only at the objects they made; exact lists are checked inside private IPC
namespaces, where everything disappears with the child that made it."""

from __future__ import annotations

import ctypes
import inspect
import os
import pickle
import pwd
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest

import varnel
from conftest import NOBODY, in_private_ipc, run_unprivileged

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "leftovers.py"
SHM_DEST = 0o1000

libc = ctypes.CDLL(None, use_errno=True)

FIELDS = {
    varnel.SemaphoreInfo: (
        "key", "id", "mode", "uid", "gid", "cuid", "cgid", "count", "o_time", "last_change_time",
    ),
    varnel.SharedMemoryInfo: (
        "key", "id", "mode", "uid", "gid", "cuid", "cgid", "size", "number_attached",
        "creator_pid", "last_pid", "last_attach_time", "last_detach_time", "last_change_time",
        "marked_for_removal",
    ),
    varnel.MessageQueueInfo: (
        "key", "id", "mode", "uid", "gid", "cuid", "cgid", "current_messages", "current_bytes",
        "max_size", "last_send_pid", "last_receive_pid", "last_send_time", "last_receive_time",
        "last_change_time",
    ),
    varnel.IpcLimits: (
        "max_semaphore_sets", "max_semaphores_per_set", "max_semaphores",
        "max_operations_per_call", "max_semaphore_value", "max_segments", "max_segment_size",
        "min_segment_size", "max_shared_memory_pages", "max_queues", "max_message_size",
        "max_queue_bytes",
    ),
}


def all_lists() -> tuple[list[Any], list[Any], list[Any]]:
    return varnel.list_semaphores(), varnel.list_shared_memory(), varnel.list_message_queues()


def by_id(records: list[Any]) -> dict[int, Any]:
    return {r.id: r for r in records}


# --------------------------------------------------------------------------------------------
# Records


@pytest.fixture
def one_of_each(make_sem, make_shm, make_mq):
    """A record of each kind, for an object the test made, and the limits record."""
    sem, shm, mq = make_sem(), make_shm(), make_mq()
    sems, shms, mqs = all_lists()
    return [by_id(sems)[sem.id], by_id(shms)[shm.id], by_id(mqs)[mq.id], varnel.ipc_limits()]


def test_record_types(one_of_each):
    for record in one_of_each:
        cls = type(record)
        assert cls.__module__ == "varnel"
        assert getattr(varnel, cls.__name__) is cls
        assert cls.__match_args__ == FIELDS[cls]
        assert tuple(record) == tuple(getattr(record, f) for f in FIELDS[cls])

        copy = pickle.loads(pickle.dumps(record))
        assert type(copy) is cls and copy == record

        with pytest.raises(AttributeError):
            record.id = 1  # type: ignore[misc]
        with pytest.raises(TypeError):
            record[0] = 1  # type: ignore[index]
        with pytest.raises(TypeError):
            cls.extra = 1  # the class is read-only too
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_functions_take_no_arguments():
    for fn in (varnel.list_semaphores, varnel.list_shared_memory, varnel.list_message_queues,
               varnel.ipc_limits):
        assert str(inspect.signature(fn)) == "()"
        with pytest.raises(TypeError):
            fn(1)


# --------------------------------------------------------------------------------------------
# The host's namespace: the test's own objects


def listed(obj: Any, records: list[Any]) -> Any:
    matches = [r for r in records if r.id == obj.id]
    assert len(matches) == 1, f"{obj!r} (id {obj.id}) listed {len(matches)} times"
    return matches[0]


def assert_matches_attributes(record: Any, obj: Any) -> None:
    """Every field that the object has an attribute for holds what the attribute returns."""
    compared = [f for f in FIELDS[type(record)] if hasattr(type(obj), f)]
    assert len(compared) >= 8
    assert {f: getattr(record, f) for f in compared} == {f: getattr(obj, f) for f in compared}
    for f in compared:
        assert type(getattr(record, f)) is type(getattr(obj, f)), f


def test_records_equal_the_attributes(make_sem, make_shm, make_mq):
    sem = make_sem(initial_value=2, mode=0o640)
    sem.acquire()  # sets o_time
    shm = make_shm(size=5000, mode=0o604)  # attached: number_attached 1, times set
    mq = make_mq(mode=0o620)
    mq.send(b"seven b")
    # One of each that belongs to another user and that no one may read, not even its owner.
    foreign = [make_sem(), make_shm(size=100), make_mq()]
    for obj in foreign:
        obj.uid, obj.gid, obj.mode = NOBODY, 4321, 0

    lists = all_lists()
    made = [(sem, 0), (shm, 1), (mq, 2), (foreign[0], 0), (foreign[1], 1), (foreign[2], 2)]
    for obj, kind in made:
        assert_matches_attributes(listed(obj, lists[kind]), obj)
    sems, shms, mqs = lists
    assert listed(sem, sems).count == 1
    assert listed(mq, mqs).current_bytes == 7
    assert listed(shm, shms).marked_for_removal is False
    assert listed(foreign[0], sems).mode == 0 and listed(foreign[0], sems).uid == NOBODY
    for records in lists:
        ids = [r.id for r in records]
        assert ids == sorted(ids)

    # An unprivileged user, who may read none of them, lists them all the same. (Detached
    # first: a forked child would share the attachment, which changes the segment's record.)
    shm.detach()
    foreign[1].detach()
    lists = all_lists()
    theirs = run_unprivileged(all_lists)
    for obj, kind in made:
        assert listed(obj, theirs[kind]) == listed(obj, lists[kind])


def test_removed_objects_disappear(make_sem, make_shm, make_mq):
    shm = make_shm()
    shm.detach()
    made = [(make_sem(), varnel.list_semaphores), (shm, varnel.list_shared_memory),
            (make_mq(), varnel.list_message_queues)]
    for obj, list_fn in made:
        assert obj.id in by_id(list_fn())
        obj.remove()
        assert obj.id not in by_id(list_fn())


# --------------------------------------------------------------------------------------------
# A private namespace: exact lists, /proc/sysvipc and ipcs


def semget_set(key: int, count: int, mode: int) -> int:
    """A semaphore set of `count` semaphores (varnel makes sets of one only)."""
    ident = libc.semget(key, count, 0o1000 | 0o2000 | mode)
    if ident == -1:
        raise OSError(ctypes.get_errno(), "semget")
    return ident


def plant_objects() -> dict[str, Any]:
    """Runs in a private namespace: a few objects of each kind, in several states, and what
    the lists, /proc/sysvipc and ipcs say about them. Owners and creators differ in user and
    group, and the times differ from each other, so that two fields read in each other's place
    do not go unnoticed."""
    sem = varnel.Semaphore(1001, varnel.IPC_CREX, mode=0o640, initial_value=1)
    triple = semget_set(1002, 3, 0o600)
    hidden = varnel.Semaphore(1003, varnel.IPC_CREX)
    hidden.uid, hidden.gid, hidden.mode = NOBODY, 4321, 0
    kept = varnel.SharedMemory(2001, varnel.IPC_CREX, size=5000)
    doomed = varnel.SharedMemory(2002, varnel.IPC_CREX, size=100)
    private = varnel.SharedMemory(varnel.IPC_PRIVATE, varnel.IPC_CREX, size=1, mode=0)
    mq = varnel.MessageQueue(3001, varnel.IPC_CREX, mode=0o660)
    empty = varnel.MessageQueue(varnel.IPC_PRIVATE, varnel.IPC_CREX)
    empty.max_size = 1000

    # A queue made by another user (uid 1234, gid 5678), after it attached `kept` as root.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            varnel.attach(kept.id)
            os.setgid(5678)
            os.setuid(1234)
            varnel.MessageQueue(3002, varnel.IPC_CREX, mode=0o604)
            code = 0
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    theirs = varnel.MessageQueue(3002)

    time.sleep(1.05 - time.time() % 1)  # the next second of the kernel's clock
    sem.acquire()
    kept.detach()
    doomed.remove()  # still attached: marked for removal
    mq.send(b"1234567", type=3)
    mq.send(b"12", type=4)

    lists = all_lists()
    proc = {k: Path(f"/proc/sysvipc/{k}").read_text() for k in ("sem", "shm", "msg")}
    ipcs = {k: subprocess.run(["ipcs", f"-{k}"], capture_output=True, text=True, check=True).stdout
            for k in "smq"}
    return {
        "lists": lists,
        "proc": proc,
        "ipcs": ipcs,
        "ids": ([sem.id, triple, hidden.id], [kept.id, doomed.id, private.id],
                [mq.id, theirs.id, empty.id]),
        "doomed": doomed.id,
    }


@pytest.fixture(scope="module")
def planted() -> dict[str, Any]:
    return in_private_ipc(plant_objects)


def test_private_namespace_lists_exactly_its_objects(planted):
    for records, made in zip(planted["lists"], planted["ids"]):
        assert [r.id for r in records] == sorted(made)
    sems, shms, mqs = (by_id(records) for records in planted["lists"])
    ids = planted["ids"]
    assert [sems[i].count for i in ids[0]] == [1, 3, 1]
    assert sems[ids[0][2]].mode == 0 and sems[ids[0][2]].uid == NOBODY
    assert [mqs[i].current_messages for i in ids[2]] == [2, 0, 0]
    assert [mqs[i].current_bytes for i in ids[2]] == [9, 0, 0]
    assert [mqs[i].max_size for i in ids[2]] == [16384, 16384, 1000]
    assert (mqs[ids[2][1]].cuid, mqs[ids[2][1]].cgid) == (1234, 5678)

    doomed = shms[planted["doomed"]]
    assert doomed.marked_for_removal is True
    assert doomed.key == varnel.IPC_PRIVATE  # the kernel forgets the key on removal
    assert doomed.mode & SHM_DEST and doomed.number_attached == 1
    assert [shms[i].marked_for_removal for i in ids[1] if i != planted["doomed"]] == [False, False]


# Record field -> column of /proc/sysvipc/<kind>; the mode column is octal.
PROC_COLUMNS = {
    "sem": {"key": "key", "id": "semid", "mode": "perms", "uid": "uid", "gid": "gid",
            "cuid": "cuid", "cgid": "cgid", "count": "nsems", "o_time": "otime",
            "last_change_time": "ctime"},
    "shm": {"key": "key", "id": "shmid", "mode": "perms", "uid": "uid", "gid": "gid",
            "cuid": "cuid", "cgid": "cgid", "size": "size", "number_attached": "nattch",
            "creator_pid": "cpid", "last_pid": "lpid", "last_attach_time": "atime",
            "last_detach_time": "dtime", "last_change_time": "ctime"},
    "msg": {"key": "key", "id": "msqid", "mode": "perms", "uid": "uid", "gid": "gid",
            "cuid": "cuid", "cgid": "cgid", "current_bytes": "cbytes",
            "current_messages": "qnum", "last_send_pid": "lspid", "last_receive_pid": "lrpid",
            "last_send_time": "stime", "last_receive_time": "rtime", "last_change_time": "ctime"},
}


def parse_proc(text: str) -> list[dict[str, int]]:
    header, *lines = text.splitlines()
    names = header.split()
    return [{n: int(v, 8 if n == "perms" else 10) for n, v in zip(names, line.split())}
            for line in lines]


def test_lists_agree_with_proc_sysvipc(planted):
    for kind, records in zip(("sem", "shm", "msg"), planted["lists"]):
        columns = PROC_COLUMNS[kind]
        from_records = sorted(tuple(getattr(r, f) for f in columns) for r in records)
        from_proc = sorted(tuple(row[c] for c in columns.values())
                           for row in parse_proc(planted["proc"][kind]))
        assert from_records == from_proc, kind


def test_lists_agree_with_ipcs(planted):
    def name(uid: int) -> str:
        try:
            return pwd.getpwuid(uid).pw_name
        except KeyError:
            return str(uid)

    sems, shms, mqs = planted["lists"]
    expected = {
        "s": [(r.key, r.id, name(r.uid), r.mode & 0o777, r.count) for r in sems],
        "m": [(r.key, r.id, name(r.uid), r.mode & 0o777, r.size, r.number_attached,
               r.marked_for_removal) for r in shms],
        "q": [(r.key, r.id, name(r.uid), r.mode & 0o777, r.current_bytes, r.current_messages)
              for r in mqs],
    }
    for kind, rows in expected.items():
        shown = []
        for line in planted["ipcs"][kind].splitlines():
            if not line.startswith("0x"):
                continue
            key, ident, owner, perms, *numbers = line.split()
            # ipcs prints the key as 32 unsigned bits, the mode without its upper flag bits,
            # and "dest" in the status column of a segment marked for removal.
            row = (ctypes.c_int32(int(key, 16)).value, int(ident), owner, int(perms, 8))
            if kind == "m":
                row += (int(numbers[0]), int(numbers[1]), "dest" in numbers[2:])
            else:
                row += tuple(int(n) for n in numbers)
            shown.append(row)
        assert sorted(shown) == sorted(rows), kind


def test_lists_stay_whole_while_objects_come_and_go():
    """Another process creates and removes objects of every kind as fast as it can while two
    threads list; no call fails, the lasting objects are always there, and the churning ones
    are seen now and then (the lists really ran into the changes)."""

    def churn() -> None:
        while True:
            sem = varnel.Semaphore(None, varnel.IPC_CREX)
            shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=1)
            mq = varnel.MessageQueue(None, varnel.IPC_CREX)
            shm.detach()
            sem.remove()
            shm.remove()
            mq.remove()

    def body() -> tuple[int, list[int], list[str]]:
        lasting = [{varnel.Semaphore(1, varnel.IPC_CREX).id},
                   {varnel.SharedMemory(1, varnel.IPC_CREX, size=1).id},
                   {varnel.MessageQueue(1, varnel.IPC_CREX).id}]
        pid = os.fork()
        if pid == 0:
            try:
                churn()
            finally:
                os._exit(1)
        seen: list[set[int]] = [set(), set(), set()]
        errors: list[str] = []
        rounds = [0]

        def lister() -> None:
            deadline = time.monotonic() + 1.5
            try:
                while time.monotonic() < deadline:
                    for i, records in enumerate(all_lists()):
                        ids = {r.id for r in records}
                        assert lasting[i] <= ids, (i, ids)
                        seen[i] |= ids - lasting[i]
                    rounds[0] += 1
            except BaseException as exc:
                errors.append(repr(exc))

        try:
            threads = [threading.Thread(target=lister) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        return rounds[0], [len(s) for s in seen], errors

    rounds, seen, errors = in_private_ipc(body)
    assert errors == []
    assert rounds > 10
    assert all(n > 0 for n in seen), seen


# --------------------------------------------------------------------------------------------
# Limits

IPCS_LIMITS = {
    "max number of arrays": "max_semaphore_sets",
    "max semaphores per array": "max_semaphores_per_set",
    "max semaphores system wide": "max_semaphores",
    "max ops per semop call": "max_operations_per_call",
    "semaphore max value": "max_semaphore_value",
    "max number of segments": "max_segments",
    "min seg size (bytes)": "min_segment_size",
    "max queues system wide": "max_queues",
    "max size of message (bytes)": "max_message_size",
    "default max size of queue (bytes)": "max_queue_bytes",
}


def limits_from_proc() -> dict[str, int]:
    def read(name: str) -> list[int]:
        return [int(v) for v in Path(f"/proc/sys/kernel/{name}").read_text().split()]

    semmsl, semmns, semopm, semmni = read("sem")
    return {
        "max_semaphore_sets": semmni, "max_semaphores_per_set": semmsl,
        "max_semaphores": semmns, "max_operations_per_call": semopm,
        "max_segments": read("shmmni")[0], "max_segment_size": read("shmmax")[0],
        "max_shared_memory_pages": read("shmall")[0], "max_queues": read("msgmni")[0],
        "max_message_size": read("msgmax")[0], "max_queue_bytes": read("msgmnb")[0],
    }


def limits_and_ipcs() -> tuple[Any, str]:
    out = subprocess.run(["ipcs", "-l"], capture_output=True, text=True, check=True).stdout
    return varnel.ipc_limits(), out


def assert_agrees_with_ipcs(limits: Any, text: str) -> None:
    shown = dict(re.findall(r"^(.+?) = (\d+)$", text, re.M))
    for label, field in IPCS_LIMITS.items():
        assert int(shown[label]) == getattr(limits, field), label
    assert int(shown["max seg size (kbytes)"]) == limits.max_segment_size // 1024
    total = limits.max_shared_memory_pages * varnel.PAGE_SIZE
    if total < 2**64:  # ipcs cannot print a larger figure
        assert int(shown["max total shared memory (kbytes)"]) == total // 1024


def test_limits_equal_proc_and_ipcs():
    limits, text = limits_and_ipcs()
    expected = limits_from_proc()
    assert {f: getattr(limits, f) for f in expected} == expected
    assert limits.max_semaphore_value == varnel.SEMAPHORE_VALUE_MAX
    assert limits.min_segment_size == 1
    assert_agrees_with_ipcs(limits, text)


def test_limits_follow_the_namespace_settings():
    # A different figure for every field, so that two swapped fields cannot go unnoticed.
    settings = {"sem": "101 20200 33 404", "shmmax": "123456789", "shmall": "2345678",
                "shmmni": "567", "msgmax": "6789", "msgmnb": "7890", "msgmni": "89"}

    def body() -> tuple[Any, str, dict[str, int]]:
        for name, value in settings.items():
            Path(f"/proc/sys/kernel/{name}").write_text(value)
        limits, text = limits_and_ipcs()
        return limits, text, limits_from_proc()

    before = varnel.ipc_limits()
    limits, text, expected = in_private_ipc(body)
    assert expected["max_segments"] == 567  # the settings took effect
    assert {f: getattr(limits, f) for f in expected} == expected
    assert_agrees_with_ipcs(limits, text)
    assert varnel.ipc_limits() == before  # the host's limits are untouched


# --------------------------------------------------------------------------------------------
# examples/leftovers.py


def run_example(*args: str) -> str:
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def flagged(output: str) -> set[tuple[str, int]]:
    """The (kind, id) rows of the example's table."""
    rows = (line.split() for line in output.splitlines())
    return {(r[0], int(r[1])) for r in rows if len(r) > 1 and r[0] in ("segment", "semaphore",
                                                                        "queue")}


def test_leftovers_example_finds_and_removes_only_the_abandoned():
    if not EXAMPLE.exists():
        pytest.skip(f"{EXAMPLE} is not beside the tests")
    # The fresh objects are used every 0.1 s while the example runs, however slow a run is (under
    # a sanitizer a run takes seconds), so their last use is never more than about a second old
    # in the kernel's whole-second stamps; the old ones are left alone for longer than this.
    idle = 3

    def made_by_a_killed_process(attach_here: bool) -> varnel.SharedMemory | int:
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=64)
                os.write(write_fd, str(shm.id).encode())
                time.sleep(60)
            finally:
                os._exit(1)
        os.close(write_fd)
        try:
            ident = int(os.read(read_fd, 64))
            kept = varnel.attach(ident) if attach_here else ident
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_fd)
        return kept

    def body() -> dict[str, Any]:
        old_sem = varnel.Semaphore(None, varnel.IPC_CREX)
        old_mq = varnel.MessageQueue(None, varnel.IPC_CREX)
        old_made = int(time.time())  # the kernel's time stamps are whole seconds
        abandoned = made_by_a_killed_process(attach_here=False)
        still_attached = made_by_a_killed_process(attach_here=True)
        assert isinstance(still_attached, varnel.SharedMemory)
        ours = varnel.SharedMemory(None, varnel.IPC_CREX, size=64)  # its creator lives
        ours.detach()
        fresh_sem = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=1)
        fresh_mq = varnel.MessageQueue(None, varnel.IPC_CREX)
        time.sleep(max(0.0, old_made + idle + 0.1 - time.time()))

        # The fresh objects are used all the while the example runs, however long it takes.
        stop = threading.Event()

        def keep_fresh() -> None:
            while True:
                fresh_sem.acquire()
                fresh_sem.release()
                fresh_mq.send(b"x")
                fresh_mq.receive()
                if stop.wait(0.1):
                    return

        user = threading.Thread(target=keep_fresh)
        user.start()
        try:
            listed = run_example("--idle", str(idle))
            after_listing = [[r.id for r in records] for records in all_lists()]
            removing = run_example("--idle", str(idle), "--remove")
        finally:
            stop.set()
            user.join()
        return {
            "expected": {("semaphore", old_sem.id), ("queue", old_mq.id), ("segment", abandoned)},
            "everything": [sorted([old_sem.id, fresh_sem.id]),
                           sorted([abandoned, still_attached.id, ours.id]),
                           sorted([old_mq.id, fresh_mq.id])],
            "kept": [[fresh_sem.id], sorted([still_attached.id, ours.id]), [fresh_mq.id]],
            "listed": listed,
            "after_listing": after_listing,
            "removing": removing,
            "after_removing": [[r.id for r in records] for records in all_lists()],
        }

    seen = in_private_ipc(body)
    assert flagged(seen["listed"]) == seen["expected"], seen["listed"]
    assert "run with --remove" in seen["listed"]
    assert seen["after_listing"] == seen["everything"]  # listing removes nothing
    assert flagged(seen["removing"]) == seen["expected"], seen["removing"]
    removed = {(m[0], int(m[1])) for m in re.findall(r"^removed (\w+) (\d+)$", seen["removing"],
                                                     re.M)}
    assert removed == seen["expected"]
    assert seen["after_removing"] == seen["kept"]
