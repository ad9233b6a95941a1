"""Objects that travel: every type pickles by kernel identifier, so a process that unpickles one
(a multiprocessing child under spawn or forkserver, say) names the same kernel object."""

from __future__ import annotations

import copy
import multiprocessing
import pickle
import re

import pytest

import varnel
from conftest import run_unprivileged


def travel(obj):
    return pickle.loads(pickle.dumps(obj))


# --------------------------------------------------------------------------------------------
# Other processes


def run_child(method: str, target, *args) -> int:
    """Runs target(*args) in a multiprocessing child of the given start method to its end, and
    returns the child's pid; the test fails unless the child exits 0."""
    child = multiprocessing.get_context(method).Process(target=target, args=args)
    child.start()
    try:
        child.join(60)
        assert child.exitcode == 0
    finally:
        if child.exitcode is None:
            child.kill()
            child.join()
    return child.pid


def _child_uses(sem: varnel.Semaphore, shm: varnel.SharedMemory, mq: varnel.MessageQueue) -> None:
    sem.acquire(timeout=30)
    shm.write(b"written by the child", offset=8)
    mq.send(b"sent by the child", type=7)


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_a_child_uses_the_parents_objects(make_sem, make_shm, make_mq, method):
    sem = make_sem(initial_value=1)
    shm = make_shm(size=64, init_character=b"\0")
    mq = make_mq()
    pid = run_child(method, _child_uses, sem, shm, mq)
    assert (sem.value, sem.last_pid) == (0, pid)
    assert shm.read(20, offset=8) == b"written by the child"
    assert shm.last_pid == pid  # the child attached (and detached at its exit)
    assert mq.receive(block=False) == (b"sent by the child", 7)
    assert mq.last_send_pid == pid


# --------------------------------------------------------------------------------------------
# What the rebuilt object carries


@pytest.mark.parametrize("block, undo", [(True, False), (False, True)])
def test_semaphore_keeps_identity_and_flags(make_sem, block, undo):
    sem = make_sem()
    sem.block, sem.undo = block, undo
    rebuilt = travel(sem)
    assert type(rebuilt) is varnel.Semaphore
    assert (rebuilt.id, rebuilt.key, rebuilt.block, rebuilt.undo) == (sem.id, sem.key, block, undo)
    rebuilt.release()
    assert sem.value == 1


def test_queue_keeps_its_message_size_limit(make_mq):
    mq = make_mq(max_message_size=16)
    rebuilt = travel(mq)
    assert (rebuilt.id, rebuilt.key) == (mq.id, mq.key)
    rebuilt.send(b"x" * 16)
    with pytest.raises(ValueError, match=re.escape("max_message_size (16)")):
        rebuilt.send(b"x" * 17)
    assert mq.receive(block=False) == (b"x" * 16, 1)


def _read_write(make_shm):
    return make_shm()


def _read_only(make_shm):
    return make_shm(mode=0o400)


def _detached_after_read_only(make_shm):
    shm = make_shm()
    shm.detach()
    shm.attach(flags=varnel.SHM_RDONLY)
    shm.detach()
    return shm


def _by_id(make_shm):
    return varnel.attach(make_shm().id)  # its key reads -1


@pytest.mark.parametrize(
    "make, attached, read_only",
    [
        (_read_write, True, False),
        (_read_only, True, True),
        (_detached_after_read_only, False, True),
        (_by_id, True, False),
    ],
)
def test_segment_is_attached_again_as_it_was(make_shm, detach_later, make, attached, read_only):
    shm = detach_later(make(make_shm))
    before = shm.number_attached
    rebuilt = detach_later(travel(shm))
    assert (rebuilt.id, rebuilt.key, rebuilt.attached) == (shm.id, shm.key, attached)
    assert rebuilt.number_attached == before + attached
    if attached:
        assert rebuilt.address not in (0, shm.address)  # a mapping of its own
        with memoryview(rebuilt) as view:
            assert view.readonly == read_only
    if read_only:
        with pytest.raises(OSError, match="Write attempt on read-only memory segment"):
            rebuilt.write(b"x")
    else:
        rebuilt.write(b"from the rebuilt")
        assert shm.read(16) == b"from the rebuilt"


class TaggedQueue(varnel.MessageQueue):
    pass


class SlottedSemaphore(varnel.Semaphore):
    __slots__ = ("tag",)


@pytest.mark.parametrize("cls", [TaggedQueue, SlottedSemaphore])
def test_subclass_comes_back_as_itself_with_its_attributes(cleanup, cls):
    obj = cls(None, varnel.IPC_CREX)
    cleanup.add(varnel.remove_message_queue if cls is TaggedQueue else varnel.remove_semaphore,
                obj.id)
    obj.tag = ["any", "picklable", "state"]
    rebuilt = travel(obj)
    assert type(rebuilt) is cls
    assert (rebuilt.id, rebuilt.key, rebuilt.tag) == (obj.id, obj.key, obj.tag)


def test_a_copy_names_the_same_object(make_mq):
    mq = make_mq()
    copy.copy(mq).send(b"through the copy")
    assert mq.receive(block=False) == (b"through the copy", 1)


# --------------------------------------------------------------------------------------------
# Objects that are gone


@pytest.mark.parametrize(
    "make, text",
    [
        ("make_sem", "No semaphore exists with the specified key"),
        ("make_shm", "No shared memory with id {id} exists"),
        ("make_mq", "The queue no longer exists"),
    ],
)
@pytest.mark.parametrize("how", ["removed", "id now names another object"])
def test_rebuilding_a_vanished_object(request, make, text, how):
    obj = request.getfixturevalue(make)()
    fn, (cls, ident, key, *fields) = obj.__reduce__()
    if how == "removed":
        if isinstance(obj, varnel.SharedMemory):
            obj.detach()
        obj.remove()
    else:
        key += 1  # as the pickle of an earlier object whose id the kernel has given away
    with pytest.raises(varnel.ExistentialError) as excinfo:
        fn(cls, ident, key, *fields)
    assert str(excinfo.value) == text.format(id=obj.id)


@pytest.mark.parametrize("key", [None, varnel.IPC_PRIVATE])
def test_a_segment_marked_for_removal_is_gone(cleanup, detach_later, key):
    # Linux would still attach it by id while it is attached somewhere. Its kernel key turns to
    # IPC_PRIVATE then, so a private segment's key cannot tell.
    shm = detach_later(cleanup.shm(varnel.SharedMemory(key, varnel.IPC_CREX)))
    data = pickle.dumps(shm)
    shm.remove()
    assert shm.attached
    with pytest.raises(varnel.ExistentialError) as excinfo:
        pickle.loads(data)
    assert str(excinfo.value) == f"No shared memory with id {shm.id} exists"


# --------------------------------------------------------------------------------------------
# What the rebuild refuses, and who may use it


class NotAQueue(varnel.MessageQueue):
    def __new__(cls, *args):
        return object.__new__(Plain)


class Plain:
    pass


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((), TypeError, "_rebuild() needs a class as its first argument"),
        ((int, 1, 2), TypeError, "_rebuild() cannot make a 'int' object"),
        ((NotAQueue, 1, 2, 16), TypeError,
         "NotAQueue.__new__ did not return a varnel.MessageQueue object"),
        ((varnel.MessageQueue, 1, 2, 2**63), ValueError,
         f"The message length must be <= {2**63 - 1}\n"),
        ((varnel.Semaphore, 1, 2, True), TypeError, None),
    ],
)
def test_rebuild_refuses_what_no_pickle_of_ours_holds(args, exc, text):
    with pytest.raises(exc) as excinfo:
        varnel._rebuild(*args)
    if text is not None:
        assert str(excinfo.value) == text


def _send_as_stranger(data: bytes) -> None:
    pickle.loads(data).send(b"from a stranger")


def test_a_process_that_may_only_send_can_rebuild_a_queue(make_mq):
    # It may not read the queue's status (IPC_STAT), but the queue is there to send on.
    mq = make_mq(mode=0o602)
    run_unprivileged(_send_as_stranger, pickle.dumps(mq))
    assert mq.receive(block=False) == (b"from a stranger", 1)


# --------------------------------------------------------------------------------------------
# Semaphore sets and their members


def _child_takes_both(forks: varnel.SemaphoreSet, last: varnel.Semaphore) -> None:
    forks.operate([(0, -1), (1, -1)], timeout=30)
    last.release(delta=5)


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_a_child_uses_the_parents_set_and_member(make_set, method):
    s = make_set(count=3, initial_values=[1, 1, 0])
    run_child(method, _child_takes_both, s, s[2])
    assert s.values == (0, 0, 5)


def test_set_and_member_keep_identity_flags_and_index(make_set):
    s = make_set(count=3)
    s.block, s.undo = False, True
    rebuilt = travel(s)
    assert type(rebuilt) is varnel.SemaphoreSet
    assert (rebuilt.id, rebuilt.key, rebuilt.count, rebuilt.created) == (s.id, s.key, 3, False)
    assert (rebuilt.block, rebuilt.undo) == (False, True)
    member = travel(s[2])
    assert (member.index, member.id, member.block, member.undo) == (2, s.id, False, True)
    assert repr(member) == f"varnel.Semaphore({s.key}, index=2)"
    member.release()
    assert s.values == (0, 0, 1)
    assert repr(travel(varnel.Semaphore(s.key))) == f"varnel.Semaphore({s.key})"


def test_rebuilding_a_removed_set_or_a_member_outside_it(make_set):
    s = make_set(count=2)
    fn, (cls, ident, key, block, undo, index) = s[1].__reduce__()
    with pytest.raises(ValueError, match="outside the set"):
        fn(cls, ident, key, block, undo, 2)
    data = pickle.dumps(s)
    s.remove()
    with pytest.raises(varnel.ExistentialError, match="^No semaphore exists with the specified key$"):
        pickle.loads(data)
