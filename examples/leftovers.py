"""Finds System V IPC objects that look abandoned, and removes them when asked to.

Kernel objects outlive the programs that made them. This script lists every object of the host
(of its IPC namespace) and shows the ones that look left behind:

- a shared memory segment that nothing has attached and whose creator process no longer exists;
- a semaphore set or a message queue that nobody has used or changed for a while (--idle).

It prints a table of them and removes nothing, unless given --remove: then it removes each of
them by id. Judge the table before you remove: an idle queue may still belong to a program that
runs once a week.

    python examples/leftovers.py [--idle SECONDS] [--remove]
"""

from __future__ import annotations

import argparse
import os
import pwd
import sys
import time
from dataclasses import dataclass
from typing import Callable

import varnel

DAY = 24 * 60 * 60


@dataclass(frozen=True)
class Leftover:
    kind: str
    id: int
    key: int
    uid: int
    detail: str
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


def duration(seconds: int) -> str:
    for unit, size in (("d", DAY), ("h", 3600), ("min", 60)):
        if seconds >= size:
            return f"{seconds // size} {unit}"
    return f"{max(seconds, 0)} s"


def find_leftovers(idle: int, now: int) -> list[Leftover]:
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


def user_name(uid: int) -> str:
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def print_table(found: list[Leftover]) -> None:
    rows = [("kind", "id", "key", "owner", "holds", "why")]
    rows += [(f.kind, str(f.id), f"0x{f.key & 0xFFFFFFFF:08x}", user_name(f.uid), f.detail, f.why)
             for f in found]
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        print("  ".join([*cells, row[-1]]))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--idle", type=int, default=DAY, metavar="SECONDS",
                        help="how long a semaphore set or queue must be unused (default: a day)")
    parser.add_argument("--remove", action="store_true", help="remove what the table shows")
    args = parser.parse_args()

    found = find_leftovers(args.idle, int(time.time()))
    if not found:
        print("Nothing looks abandoned.")
        return 0
    print_table(found)
    if not args.remove:
        print(f"\n{len(found)} objects look abandoned; run with --remove to remove them.")
        return 0

    failed = 0
    for f in found:
        try:
            f.remove(f.id)
            print(f"removed {f.kind} {f.id}")
        except varnel.ExistentialError:
            print(f"{f.kind} {f.id} was already gone")
        except (varnel.PermissionsError, OSError) as exc:
            print(f"could not remove {f.kind} {f.id}: {exc}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
