#!/usr/bin/env python3
"""Reference-leak rounds for the unit tests, in the manner of regrtest -R.

Runs under a debug interpreter (one with sys.gettotalrefcount). Each selected test is run a few
times to warm up and then several tracked times; after every run the interpreter's total reference
count and its number of allocated memory blocks are recorded. A test whose delta is positive in
every tracked round, for either figure, leaks; the run then fails. Failing and skipped tests are
run once, normally, and not tracked.

Tests driven by hypothesis are run once and not tracked either: hypothesis keeps state of its own
from every run (a few hundred references and some forty memory blocks per run, measured with a test
that does nothing), which hides a leak of the module. The error paths that those tests reach are
replayed by plain tests, which are tracked.

    python tools/refleak.py [pytest arguments]      # default: tests -m "not load"
    python tools/refleak.py --self-test             # shows that the detector finds a leak

REFLEAK_WARMUPS and REFLEAK_ROUNDS change the number of rounds (default 3 and 6).
"""

from __future__ import annotations

import gc
import os
import re
import sys
import tempfile
import textwrap

import pytest
from _pytest.runner import runtestprotocol

WARMUPS = int(os.environ.get("REFLEAK_WARMUPS", "3"))
ROUNDS = int(os.environ.get("REFLEAK_ROUNDS", "6"))


def _clear_caches() -> None:
    # The caches that regrtest clears between rounds, as far as the tests here can fill them.
    re.purge()
    sys._clear_type_cache()
    try:
        import linecache

        linecache.clearcache()
    except Exception:
        pass
    for _ in range(3):
        gc.collect()


def _figures() -> tuple[int, int]:
    _clear_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def _driven_by_hypothesis(item) -> bool:
    if item.get_closest_marker("hypothesis") is not None:
        return True
    if getattr(getattr(item, "obj", None), "is_hypothesis_test", False):
        return True
    cls = getattr(item, "cls", None)
    return cls is not None and cls.__name__ == "StateMachineTestCase"


def _leaks(deltas: list[int]) -> bool:
    return bool(deltas) and all(d >= 1 for d in deltas)


class LeakChecker:
    def __init__(self) -> None:
        self.leaks: list[tuple[str, list[int], list[int]]] = []
        self.tracked = 0
        self.untracked: list[str] = []

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        refs: list[int] = []
        blocks: list[int] = []
        clean = True
        last = None
        rounds = WARMUPS + ROUNDS + 1
        if _driven_by_hypothesis(item):
            self.untracked.append(item.nodeid)
            clean, rounds = False, 0
        for i in range(rounds):
            reports = runtestprotocol(item, log=False, nextitem=None)
            # Captured output is kept on the item per run; it is not the code's memory.
            item._report_sections = []
            if not all(r.passed for r in reports if r.when == "call") or any(
                r.failed or r.skipped for r in reports
            ):
                clean = False
                break
            now = _figures()
            if last is not None and i > WARMUPS:
                refs.append(now[0] - last[0])
                blocks.append(now[1] - last[1])
            last = now
        # The reported run: the one pytest shows and counts, with the real next item.
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        runtestprotocol(item, log=True, nextitem=nextitem)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        if clean:
            self.tracked += 1
            if _leaks(refs) or _leaks(blocks):
                self.leaks.append((item.nodeid, refs, blocks))
        return True

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("reference leaks")
        tr.write_line(
            f"{self.tracked} tests tracked over {WARMUPS} warm-up and {ROUNDS} tracked rounds; "
            f"{len(self.untracked)} driven by hypothesis run once"
        )
        for nodeid, refs, blocks in self.leaks:
            tr.write_line(f"LEAK {nodeid}: references {refs}, memory blocks {blocks}")
        if not self.leaks:
            tr.write_line("no leaks")

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session, exitstatus):
        if self.leaks and session.exitstatus == 0:
            session.exitstatus = 1


def run(args: list[str]) -> int:
    if not hasattr(sys, "gettotalrefcount"):
        print("refleak: needs a debug interpreter (sys.gettotalrefcount)", file=sys.stderr)
        return 2
    checker = LeakChecker()
    code = pytest.main(args, plugins=[checker])
    if checker.leaks:
        return 1
    return int(code)


SELF_TEST = '''
import varnel
import pytest

kept = []

def test_clean():
    x = [object() for _ in range(10)]
    del x

def test_leaks_a_reference():
    kept.append(object())

def test_clean_error_path():
    with pytest.raises(TypeError):
        varnel.remove_semaphore("not an id")
'''


def self_test() -> int:
    """Runs the detector on one leaking and two clean tests; succeeds only when it flags exactly
    the leaking one."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "test_refleak_probe.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(SELF_TEST))
        checker = LeakChecker()
        pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", d, path], plugins=[checker])
        found = sorted(nodeid.rsplit("::", 1)[1] for nodeid, _, _ in checker.leaks)
    if found == ["test_leaks_a_reference"] and checker.tracked == 3:
        print("refleak self-test: the leaking test was found, the clean ones passed")
        return 0
    print(f"refleak self-test FAILED: flagged {found}, tracked {checker.tracked}")
    return 1


if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv == ["--self-test"]:
        if not hasattr(sys, "gettotalrefcount"):
            print("refleak: needs a debug interpreter (sys.gettotalrefcount)", file=sys.stderr)
            sys.exit(2)
        sys.exit(self_test())
    sys.exit(run(argv or ["tests", "-m", "not load"]))
