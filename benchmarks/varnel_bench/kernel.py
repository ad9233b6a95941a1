"""The kernel objects and processes a run owns, made through libc (not through varnel, so that
the C rows and the alternatives run even where the module is broken), and released by
Resources.close() on every way out."""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import multiprocessing
import multiprocessing.shared_memory
import os
import random
import shutil
import signal
import tempfile
from typing import Callable

IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_NOWAIT = 0o4000
IPC_RMID = 0
SETVAL = 16
SEM_UNDO = 0x1000
KEY_MAX = 2**31 - 1
LISTED = 1000  # objects of each kind in the listing rows
CLONE_NEWIPC = 0x08000000

libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
libc.semget.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int)
libc.shmget.argtypes = (ctypes.c_int, ctypes.c_size_t, ctypes.c_int)
libc.msgget.argtypes = (ctypes.c_int, ctypes.c_int)
libc.shmctl.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
libc.msgctl.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_void_p)


def check(result: int, what: str) -> int:
    if result == -1:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")
    return result


class Resources:
    def __init__(self) -> None:
        self.sems: list[int] = []
        self.shms: list[int] = []
        self.msgs: list[int] = []
        self.posix_shm: list[multiprocessing.shared_memory.SharedMemory] = []
        self.children: set[int] = set()
        self.tempdir = tempfile.mkdtemp(prefix="varnel-bench-")
        self.closed = False

    def _create(self, make: Callable[[int], int], what: str) -> tuple[int, int]:
        while True:
            key = random.randint(1, KEY_MAX)
            rc = make(key)
            if rc != -1:
                return key, rc
            if ctypes.get_errno() != errno.EEXIST:
                check(rc, what)

    def semaphore(self, value: int, count: int = 1) -> tuple[int, int]:
        """A new set of count semaphores, each holding value."""
        key, sid = self._create(lambda k: libc.semget(k, count, IPC_CREAT | IPC_EXCL | 0o600),
                                "semget")
        self.sems.append(sid)
        for i in range(count):
            check(libc.semctl(sid, i, SETVAL, ctypes.c_int(value)), "semctl(SETVAL)")
        return key, sid

    def segment(self, size: int) -> tuple[int, int]:
        key, sid = self._create(
            lambda k: libc.shmget(k, size, IPC_CREAT | IPC_EXCL | 0o600), "shmget"
        )
        self.shms.append(sid)
        return key, sid

    def queue(self) -> tuple[int, int]:
        key, qid = self._create(lambda k: libc.msgget(k, IPC_CREAT | IPC_EXCL | 0o600), "msgget")
        self.msgs.append(qid)
        return key, qid

    def posix_segment(self, size: int) -> multiprocessing.shared_memory.SharedMemory:
        seg = multiprocessing.shared_memory.SharedMemory(create=True, size=size)
        self.posix_shm.append(seg)
        return seg

    def reap(self, pid: int) -> int:
        _, status = os.waitpid(pid, 0)
        self.children.discard(pid)
        return os.waitstatus_to_exitcode(status)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for pid in list(self.children):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
        for sid in self.sems:
            libc.semctl(sid, 0, IPC_RMID)
        for sid in self.shms:
            libc.shmctl(sid, IPC_RMID, None)
        for qid in self.msgs:
            libc.msgctl(qid, IPC_RMID, None)
        for seg in self.posix_shm:
            try:
                seg.close()
            except BufferError:
                pass
            try:
                seg.unlink()
            except OSError:
                pass
        shutil.rmtree(self.tempdir, ignore_errors=True)


def parse_sysvipc() -> list[list[tuple[int, ...]]]:
    """What a program does without the listing functions: read /proc/sysvipc and turn each line
    into a tuple of ints (the third column, the mode, is octal)."""
    kinds = []
    for kind in ("sem", "shm", "msg"):
        with open(f"/proc/sysvipc/{kind}") as f:
            next(f)  # the header
            rows = []
            for line in f:
                key, ident, perms, *rest = line.split()
                rows.append((int(key), int(ident), int(perms, 8), *map(int, rest)))
            kinds.append(rows)
    return kinds


def make_listed_objects(res: "Resources | None") -> None:
    """LISTED semaphore sets, segments and queues; in the host's namespace they are made under
    res, which removes them."""
    if res is not None:
        for _ in range(LISTED):
            res.semaphore(0)
            res.segment(4096)
            res.queue()
        return
    flags = IPC_CREAT | IPC_EXCL | 0o600
    for key in range(1, LISTED + 1):  # a new namespace holds nothing else
        check(libc.semget(key, 1, flags), "semget")
        check(libc.shmget(key, 4096, flags), "shmget")
        check(libc.msgget(key, flags), "msgget")
