"""Sharing with other users and processes, as the README describes it: the mode is the access
asked for when opening, and dropping a segment object leaves its attachment in place."""

from __future__ import annotations

import gc

import pytest

import varnel
from conftest import run_in_child, run_unprivileged


def _outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:
        return type(exc).__name__, str(exc)


def _semaphore_as_reader(key):
    sem = varnel.Semaphore(key, mode=0o400)
    return _outcome(lambda: sem.value), _outcome(sem.release)


def _segment_as_reader(key):
    shm = varnel.SharedMemory(key, mode=0o400)
    return _outcome(lambda: shm.read(4)), _outcome(lambda: shm.write(b"x"))


def _queue_as_reader(key):
    mq = varnel.MessageQueue(key, mode=0o400)
    return _outcome(lambda: mq.receive(block=False)), _outcome(lambda: mq.send(b"x"))


DENIED = ("PermissionsError", "Permission denied")


@pytest.mark.parametrize(
    "make, prepare, as_reader, refused, expected",
    [
        ("make_sem", lambda o: setattr(o, "value", 3), _semaphore_as_reader, DENIED,
         (("ok", 3), DENIED)),
        ("make_shm", lambda o: o.write(b"data"), _segment_as_reader,
         ("PermissionsError", "Permission 600 cannot be granted on the existing segment"),
         (("ok", b"data"), ("OSError", "Write attempt on read-only memory segment"))),
        ("make_mq", lambda o: o.send(b"data"), _queue_as_reader, DENIED,
         (("ok", (b"data", 1)), DENIED)),
    ],
)
def test_a_user_who_may_only_read_opens_with_mode_0o400(request, make, prepare, as_reader,
                                                        refused, expected):
    obj = request.getfixturevalue(make)(mode=0o644)
    prepare(obj)
    cls, key = type(obj), obj.key
    # The default mode, 0o600, asks to write as well.
    assert run_unprivileged(lambda: _outcome(lambda: cls(key).id)) == refused
    assert run_unprivileged(as_reader, key) == expected


def test_dropping_a_segment_object_neither_detaches_nor_removes(shm):
    def open_and_drop():
        before = shm.number_attached
        dropped = varnel.SharedMemory(shm.key)
        del dropped
        gc.collect()
        return before, shm.number_attached

    before, after = run_in_child(open_and_drop)
    assert after == before + 1
    assert shm.number_attached == 1  # the child's attachments ended with it
