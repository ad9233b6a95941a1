"""Five philosophers, five forks, one semaphore set: no deadlock.

Each philosopher is a process that needs the fork on each side to eat. Taking one fork and then
waiting for the other is the classic way to deadlock: with every philosopher holding a left fork,
nobody ever gets a right one. Here each takes both forks in one SemaphoreSet.operate() call,
which the kernel applies all at once or not at all, so a philosopher either holds two forks or
none. SEM_UNDO gives the forks back should a philosopher die while eating. The main process
creates the set, starts the five, checks that every fork is back on the table and removes the
set, also when it is interrupted (Ctrl-C).

    python examples/philosophers.py [MEALS]
"""

from __future__ import annotations

import contextlib
import os
import random
import signal
import sys
import time
import traceback

import varnel

SEATS = 5


def say(who: str, text: str) -> None:
    # One write per line, so that the lines of the processes never run into each other.
    sys.stdout.write(f"{who:>13}: {text}\n")
    sys.stdout.flush()


def philosopher(seat: int, key: int, meals: int) -> None:
    forks = varnel.SemaphoreSet(key)
    left, right = seat, (seat + 1) % SEATS
    name = f"philosopher {seat}"
    for meal in range(1, meals + 1):
        time.sleep(random.uniform(0, 0.01))  # thinking
        forks.operate([(left, -1, varnel.SEM_UNDO), (right, -1, varnel.SEM_UNDO)])
        say(name, f"eats meal {meal} with forks {left} and {right}")
        time.sleep(random.uniform(0, 0.005))
        forks.operate([(left, 1, varnel.SEM_UNDO), (right, 1, varnel.SEM_UNDO)])


def start(seat: int, key: int, meals: int) -> int:
    sys.stdout.flush()  # or the child would print the parent's buffered lines again
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            random.seed(os.getpid())
            philosopher(seat, key, meals)
        except KeyboardInterrupt:
            code = 130
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.stdout.flush()
        os._exit(code)  # never return into the parent's code, nor run its cleanup
    return pid


def stop(pids: list[int]) -> None:
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)


def main() -> int:
    meals = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    # Treat a polite kill like Ctrl-C, so that the cleanup below runs either way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    with contextlib.ExitStack() as cleanup:
        forks = varnel.SemaphoreSet(None, varnel.IPC_CREX, count=SEATS,
                                    initial_values=[1] * SEATS)
        cleanup.callback(forks.remove)
        say("table", f"{SEATS} forks in semaphore set {forks.id} (key {forks.key})")

        began = time.perf_counter()
        pids = [start(seat, forks.key, meals) for seat in range(SEATS)]
        cleanup.callback(stop, pids)  # only does something if we leave early
        failed = 0
        while pids:
            status = os.waitpid(pids[0], 0)[1]
            pids.pop(0)
            failed += os.waitstatus_to_exitcode(status) != 0
        elapsed = time.perf_counter() - began

        restored = forks.values == (1,) * SEATS
        say("table", f"{SEATS * meals} meals in {elapsed:.3f} s; every fork back: {restored}")
        return 0 if not failed and restored else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; the semaphore set was removed", file=sys.stderr)
        sys.exit(130)
