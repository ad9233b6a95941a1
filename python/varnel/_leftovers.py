"""Which System V IPC objects look abandoned.

Kernel objects outlive the programs that made them. An object looks left behind when it is

- a shared memory segment that nothing has attached and whose creator process no longer exists;
- a semaphore set or a message queue that nobody has used or changed for a while (the idle time).

Judge the list before removing anything: an idle queue may still belong to a program that runs
once a week, and a kernel object knows nothing of the program that will need it tomorrow.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable

import varnel

DAY = 24 * 60 * 60


@dataclass(frozen=True)
class Leftover:
    kind: str  # "segment", "semaphore" or "queue"
    id: int
    key: int
    uid: int
    detail: str  # what it holds, for the table
    why: str
    remove: Callable[[int], None]


def process_exists(pid: int) -> bool:
    """Whether the process exists. Pid 0 stands for a creator outside this PID namespace, which
    cannot be checked from here: it counts as existing."""
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # it exists, under another user
        return True
    return True


def duration(seconds: float) -> str:
    seconds = int(seconds)
    for unit, size in (("d", DAY), ("h", 3600), ("min", 60)):
        if seconds >= size:
            return f"{seconds // size} {unit}"
    return f"{max(seconds, 0)} s"


def find_leftovers(idle: float, now: float) -> list[Leftover]:
    """The objects of this IPC namespace that look abandoned at the time now: segments by the
    rule above, sets and queues unused for at least idle seconds."""
    found: list[Leftover] = []
    for seg in varnel.list_shared_memory():
        if seg.number_attached == 0 and not process_exists(seg.creator_pid):
            found.append(Leftover("segment", seg.id, seg.key, seg.uid, f"{seg.size} bytes",
                                  f"creator {seg.creator_pid} is gone, nothing attached",
                                  varnel.remove_shared_memory))
    for sem in varnel.list_semaphores():
        unused = now - max(sem.o_time, sem.last_change_time)
        if unused >= idle:
            found.append(Leftover("semaphore", sem.id, sem.key, sem.uid, f"{sem.count} in set",
                                  f"unused for {duration(unused)}", varnel.remove_semaphore))
    for queue in varnel.list_message_queues():
        unused = now - max(queue.last_send_time, queue.last_receive_time, queue.last_change_time)
        if unused >= idle:
            found.append(Leftover("queue", queue.id, queue.key, queue.uid,
                                  f"{queue.current_messages} messages",
                                  f"unused for {duration(unused)}", varnel.remove_message_queue))
    return found
