"""The varnel command (also `python -m varnel`): the System V IPC objects of this IPC namespace,
the kernel's limits, and the objects that look abandoned."""

from __future__ import annotations

import argparse
import json
import math
import os
import pwd
import sys
import time
from typing import Any, Sequence

import varnel
from varnel._leftovers import DAY, find_leftovers

# The columns of `varnel list` after the common ones, and which kind fills each.
DETAIL_COLUMNS = ("size", "nattch", "nsems", "qnum", "cbytes")


def hex_key(key: int) -> str:
    return f"0x{key & 0xFFFFFFFF:08x}"


_owner_names: dict[int, str] = {}


def owner_name(uid: int) -> str:
    """The user's name, or the uid when the password database has none for it."""
    if uid not in _owner_names:
        try:
            _owner_names[uid] = pwd.getpwuid(uid).pw_name
        except KeyError:
            _owner_names[uid] = str(uid)
    return _owner_names[uid]


def object_records() -> list[dict[str, Any]]:
    """One record per object: semaphore sets, then segments, then queues, each by id."""
    records: list[dict[str, Any]] = []
    for sem in varnel.list_semaphores():
        records.append({"kind": "semaphore", "id": sem.id, "key": sem.key, "uid": sem.uid,
                        "mode": sem.mode, "nsems": sem.count})
    for seg in varnel.list_shared_memory():
        records.append({"kind": "segment", "id": seg.id, "key": seg.key, "uid": seg.uid,
                        "mode": seg.mode, "size": seg.size, "nattch": seg.number_attached})
    for queue in varnel.list_message_queues():
        records.append({"kind": "queue", "id": queue.id, "key": queue.key, "uid": queue.uid,
                        "mode": queue.mode, "qnum": queue.current_messages,
                        "cbytes": queue.current_bytes})
    return records


def print_table(rows: list[Sequence[str]]) -> None:
    """Columns as wide as their widest cell, two spaces apart; the last one is not padded."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        print("  ".join([*cells, row[-1]]).rstrip())


def print_json(value: Any) -> None:
    json.dump(value, sys.stdout, indent=2)
    sys.stdout.write("\n")


def command_list(args: argparse.Namespace) -> int:
    records = object_records()
    if args.json:
        print_json(records)
        return 0
    rows: list[Sequence[str]] = [("kind", "id", "key", "owner", "mode", *DETAIL_COLUMNS)]
    for r in records:
        rows.append((r["kind"], str(r["id"]), hex_key(r["key"]), owner_name(r["uid"]),
                     f"0o{r['mode']:o}", *(str(r.get(c, "-")) for c in DETAIL_COLUMNS)))
    print_table(rows)
    return 0


def command_limits(args: argparse.Namespace) -> int:
    limits = varnel.ipc_limits()
    values = {name: getattr(limits, name) for name in type(limits).__match_args__}
    if args.json:
        print_json(values)
        return 0
    print_table([(name, str(value)) for name, value in values.items()])
    return 0


def command_leftovers(args: argparse.Namespace) -> int:
    found = find_leftovers(args.idle, time.time())
    records = [{"kind": f.kind, "id": f.id, "key": f.key, "uid": f.uid, "why": f.why}
               for f in found]
    if not args.json:
        if not found:
            print("Nothing looks abandoned.")
            return 0
        rows: list[Sequence[str]] = [("kind", "id", "key", "owner", "holds", "why")]
        rows += [(f.kind, str(f.id), hex_key(f.key), owner_name(f.uid), f.detail, f.why)
                 for f in found]
        print_table(rows)
        if not args.remove:
            print(f"\n{len(found)} objects look abandoned; run with --remove to remove them.")
            return 0
    failed = 0
    if args.remove:
        # Exactly what was listed, by id: nothing is looked up again.
        for f, record in zip(found, records):
            record["removed"] = False
            try:
                f.remove(f.id)
            except varnel.ExistentialError:
                record["error"] = "already gone"
                if not args.json:
                    print(f"{f.kind} {f.id} was already gone")
            except (varnel.PermissionsError, OSError) as exc:
                record["error"] = str(exc)
                failed += 1
                print(f"could not remove {f.kind} {f.id}: {exc}", file=sys.stderr)
            else:
                record["removed"] = True
                if not args.json:
                    print(f"removed {f.kind} {f.id}")
    if args.json:
        print_json(records)
    return 1 if failed else 0


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if math.isnan(value) or value < 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def build_parser(prog: str | None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="The System V IPC objects of this IPC namespace, the kernel's limits, and "
                    "the objects that look abandoned.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {varnel.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = commands.add_parser(
        "list", help="every semaphore set, segment and queue",
        description="One table of every semaphore set, shared memory segment and message queue "
                    "of this IPC namespace, whoever owns it. Attaches nothing.")
    p.add_argument("--json", action="store_true",
                   help="print only JSON: a list with one record per object")
    p.set_defaults(run=command_list)

    p = commands.add_parser(
        "limits", help="the kernel's System V IPC limits",
        description="The kernel's System V IPC limits in this IPC namespace, read now.")
    p.add_argument("--json", action="store_true", help="print only JSON: one object")
    p.set_defaults(run=command_limits)

    p = commands.add_parser(
        "leftovers", help="the objects that look abandoned",
        description="The objects that look abandoned: shared memory segments that nothing has "
                    "attached and whose creator process no longer exists, and semaphore sets "
                    "and message queues unused for the idle time. Nothing changes without "
                    "--remove; with it, exactly what is listed is removed. Judge the list "
                    "first: an idle queue may belong to a program that runs once a week.")
    p.add_argument("--json", action="store_true",
                   help="print only JSON: a list with one record per object")
    p.add_argument("--idle", type=seconds, default=DAY, metavar="SECONDS",
                   help="how long a semaphore set or queue must be unused (default: a day)")
    p.add_argument("--remove", action="store_true", help="remove what is listed")
    p.set_defaults(run=command_leftovers)
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    args = build_parser(prog).parse_args(argv)
    try:
        status: int = args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`varnel list | head`): say nothing more, and let no later
        # flush of the closed pipe fail at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except (varnel.Error, OSError) as exc:
        print(f"{prog or 'varnel'}: error: {exc}", file=sys.stderr)
        return 1
    return status
