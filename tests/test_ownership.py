"""Objects that give back what they took: an unpickled segment detaches when dropped, `with` on a
segment detaches it, SemaphoreSet.hold() gives back its operations; iteration over a set, ftok's
paths, the types of these calls, and one segment shared by many threads."""

from __future__ import annotations

import ctypes
import gc
import multiprocessing
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

import varnel
from conftest import run_in_child, wait_until

libc = ctypes.CDLL(None, use_errno=True)
libc.shmdt.argtypes = [ctypes.c_void_p]


def sysv_mappings() -> int:
    """The process's System V shared memory mappings."""
    with open("/proc/self/maps") as maps:
        return sum("SYSV" in line for line in maps)


@pytest.fixture
def unmap_later():
    """Addresses of mappings that a test leaves behind on purpose, unmapped at teardown."""
    addresses: list[int] = []
    yield addresses.append
    for address in addresses:
        libc.shmdt(address)


# --------------------------------------------------------------------------------------------
# An unpickled SharedMemory owns the attachment its unpickling made


@pytest.mark.parametrize("mode", [0o600, 0o400], ids=["read-write", "read-only"])
def test_dropping_unpickled_objects_detaches_them(make_shm, mode):
    shm = make_shm(size=4096)
    shm.write(b"travels")
    source = varnel.SharedMemory(shm.key, mode=mode) if mode != 0o600 else shm
    data = pickle.dumps(source)
    if source is not shm:
        source.detach()
    gc.collect()
    attached, mapped = shm.number_attached, sysv_mappings()
    for _ in range(200):
        copy = pickle.loads(data)
        assert copy.read(7) == b"travels"
        assert copy.number_attached == attached + 1
        del copy
    assert shm.number_attached == attached
    assert sysv_mappings() == mapped


def test_dropping_after_its_own_detach_unmaps_nothing_else(make_shm, detach_later):
    shm = make_shm(size=4096)
    shm.write(b"still here")
    copy = pickle.loads(pickle.dumps(shm))
    address = copy.address
    copy.detach()
    # Another object takes the very address the copy had.
    other = detach_later(varnel.attach(shm.id, address))
    assert other.address == address
    del copy
    gc.collect()
    assert other.read(10) == b"still here"


@pytest.mark.parametrize(
    "make",
    [
        lambda shm: varnel.SharedMemory(shm.key),
        lambda shm: varnel.attach(shm.id),
        lambda shm: _reattached(pickle.loads(pickle.dumps(shm))),
    ],
    ids=["constructor", "attach()", "unpickled, then .attach()"],
)
def test_other_attachments_stay_mapped_when_dropped(make_shm, unmap_later, make):
    shm = make_shm(size=4096)
    attached = shm.number_attached
    obj = make(shm)
    unmap_later(obj.address)
    del obj
    gc.collect()
    assert shm.number_attached == attached + 1


def _reattached(obj: varnel.SharedMemory) -> varnel.SharedMemory:
    obj.detach()
    obj.attach()
    return obj


def _task(shm: varnel.SharedMemory, i: int) -> int:
    shm.write(bytes([i]), i)
    return shm.read(1, i)[0] * 2


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_pool_tasks_give_back_their_attachments(make_shm, method):
    shm = make_shm(size=4096, init_character=b"\0")
    before = shm.number_attached
    with multiprocessing.get_context(method).Pool(4) as pool:
        results = pool.starmap(_task, [(shm, i) for i in range(64)])
        assert results == [2 * i for i in range(64)]
        assert shm.read(64) == bytes(range(64))
        # The workers are alive, and have dropped every segment their tasks unpickled.
        wait_until(lambda: shm.number_attached == before, timeout=10.0,
                   what=f"number_attached back to {before}")


# --------------------------------------------------------------------------------------------
# with SharedMemory(...)


def test_with_detaches_and_keeps_the_segment(make_shm, detach_later):
    shm = make_shm(size=4096)
    with detach_later(varnel.SharedMemory(shm.key)) as mem:
        assert isinstance(mem, varnel.SharedMemory)
        mem.write(b"kept")
    assert not mem.attached
    with pytest.raises(varnel.NotAttachedError, match="^Read attempt on unattached memory segment$"):
        mem.read(4)
    with pytest.raises(varnel.NotAttachedError,
                       match="^Write attempt on unattached memory segment$"):
        mem.write(b"x")
    # The segment is still there, with what the block wrote.
    assert shm.read(4) == b"kept"


def test_with_detaches_when_the_block_raises(make_shm, detach_later):
    shm = make_shm(size=4096)
    attached = shm.number_attached
    with pytest.raises(KeyError):
        with detach_later(varnel.SharedMemory(shm.key)) as mem:
            assert shm.number_attached == attached + 1
            raise KeyError("from the block")
    assert not mem.attached
    assert shm.number_attached == attached


def test_with_leaves_a_segment_that_the_block_detached(make_shm, detach_later):
    shm = make_shm(size=4096)
    with detach_later(varnel.SharedMemory(shm.key)) as mem:
        mem.detach()
    assert not mem.attached


def test_with_refuses_to_detach_under_a_live_view(make_shm, detach_later):
    shm = make_shm(size=4096)
    with pytest.raises(BufferError):
        with detach_later(varnel.SharedMemory(shm.key)) as mem:
            view = memoryview(mem)
    assert mem.attached
    view.release()
    mem.detach()


# --------------------------------------------------------------------------------------------
# SemaphoreSet.hold()


def test_hold_takes_for_the_block_and_gives_back(make_set):
    sset = make_set(count=3, initial_values=[2, 1, 0])
    with sset.hold([(0, -2), (1, -1), (2, 0)]) as held:
        assert held is sset
        assert sset.values == (0, 0, 0)
    assert sset.values == (2, 1, 0)
    with pytest.raises(ZeroDivisionError):
        with sset.hold([(0, -1), (2, 1)]):
            assert sset.values == (1, 1, 1)
            1 / 0
    assert sset.values == (2, 1, 0)


def test_hold_times_out_without_running_the_block(make_set):
    sset = make_set(count=2, initial_values=[1, 0])
    ran = False
    with pytest.raises(varnel.BusyError, match="^The semaphore is busy$"):
        with sset.hold([(0, -1), (1, -1)], timeout=0.05):
            ran = True
    assert not ran
    assert sset.values == (1, 0)


def test_hold_waits_for_the_values(make_set):
    sset = make_set(count=1, initial_values=[0])

    def later() -> None:
        time.sleep(0.2)  # only so that the hold most likely waits; it passes either way
        sset.values = [1]

    helper = threading.Thread(target=later)
    helper.start()
    try:
        with sset.hold([(0, -1)], timeout=30):
            assert sset.values == (0,)
    finally:
        helper.join()
    assert sset.values == (1,)


def _hold_with_undo_and_exit(sset: varnel.SemaphoreSet, undo_by_set: bool) -> tuple[int, ...]:
    if undo_by_set:
        sset.undo = True
        ops = [(0, -1), (1, 2)]
    else:
        ops = [(0, -1, varnel.SEM_UNDO), (1, 2, varnel.SEM_UNDO)]
    with sset.hold(ops):
        pass
    return sset.values


@pytest.mark.parametrize("undo_by_set", [False, True], ids=["operation flag", "set.undo"])
def test_a_sem_undo_hold_leaves_nothing_to_undo(make_set, undo_by_set):
    sset = make_set(count=2, initial_values=[3, 0])
    # The child's exit applies whatever the kernel still has to undo.
    assert run_in_child(_hold_with_undo_and_exit, sset, undo_by_set) == (3, 0)
    assert sset.values == (3, 0)


def test_hold_does_not_repeat_a_wait_for_zero(make_set):
    sset = make_set(count=2, initial_values=[1, 0])
    with sset.hold([(0, -1), (1, 0, varnel.IPC_NOWAIT)]):
        sset.values = [0, 1]  # a repeated wait for zero would now raise BusyError
    assert sset.values == (1, 1)


def test_hold_keeps_the_flags_of_the_operation(make_set):
    sset = make_set(count=1, initial_values=[0])
    with pytest.raises(varnel.BusyError):
        with sset.hold([(0, 1, varnel.IPC_NOWAIT)]):
            sset.values = [0]  # the value the block raised is gone; giving it back cannot wait
    assert sset.values == (0,)


@pytest.mark.parametrize(
    "operations",
    [
        [],
        [(3, -1)],
        [(0, 40000)],
        [(0, -1, 1)],
        [(0,)],
        [[0, -1]],
        [(0, "1")],
        5,
    ],
)
def test_hold_refuses_what_operate_refuses(make_set, operations):
    sset = make_set(count=2, initial_values=[1, 1])
    with pytest.raises(Exception) as expected:
        sset.operate(operations)
    with pytest.raises(type(expected.value)) as got:
        sset.hold(operations)
    assert str(got.value) == str(expected.value)
    assert sset.values == (1, 1)


def test_hold_enters_once_at_a_time(make_set):
    sset = make_set(count=1, initial_values=[2])
    hold = sset.hold([(0, -1)])
    with hold:
        with pytest.raises(RuntimeError, match="^The hold is already entered$"):
            hold.__enter__()
        assert sset.values == (1,)
    with pytest.raises(RuntimeError, match="^The hold is not entered$"):
        hold.__exit__(None, None, None)
    with hold:  # and again, once left
        assert sset.values == (1,)
    assert sset.values == (2,)


# --------------------------------------------------------------------------------------------
# Iterating over a set; ftok's paths


def test_iterating_over_a_set_gives_its_members_in_order(make_set):
    sset = make_set(count=4)
    members = list(iter(sset))
    assert [m.index for m in members] == [0, 1, 2, 3]
    assert all(m.id == sset.id for m in members)


class _FsPath:
    def __init__(self, path: str) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return self.path


@pytest.mark.parametrize(
    "convert",
    [pathlib.Path, os.fsencode, _FsPath, lambda p: _FsPath(os.fsencode(p))],
    ids=["pathlib.Path", "bytes", "__fspath__ str", "__fspath__ bytes"],
)
def test_ftok_takes_any_path(tmp_path, convert):
    path = str(tmp_path)
    assert varnel.ftok(convert(path), 9, silence_warning=1) == varnel.ftok(path, 9, 1)


# --------------------------------------------------------------------------------------------
# Types


TYPED = """# pyright: strict
import pathlib
import varnel

def use(key: int) -> bytes:
    with varnel.SharedMemory(key) as mem:
        data: bytes = mem.read(4)
    sset = varnel.SemaphoreSet(key)
    with sset.hold([(0, -1), (1, 0, varnel.IPC_NOWAIT)], timeout=1.5) as held:
        count: int = len(held)
    values: list[int] = [member.value for member in sset]
    ftok_key: int = varnel.ftok(pathlib.Path("/"), 1) + varnel.ftok(b"/", 2)
    return data + bytes([count, *values, ftok_key & 0xFF])
"""


def _checker(name: str) -> list[str]:
    if name == "mypy":
        pytest.importorskip("mypy")
        return [sys.executable, "-m", "mypy", "--strict", "--no-incremental"]
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable)) or shutil.which(
        "pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    return [pyright, "--pythonpath", sys.executable]


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_the_new_calls_type_check(tmp_path, checker):
    command = _checker(checker)
    source = tmp_path / "typed.py"
    source.write_text(TYPED)
    done = subprocess.run([*command, str(source)], capture_output=True, text=True, cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# --------------------------------------------------------------------------------------------
# One segment shared by many threads


STRESS = """
import sys, threading, time
import varnel

key = int(sys.argv[1])
shm = varnel.SharedMemory(key)
size = shm.size
SLOT = 64
WORKERS = 4
deadline = time.monotonic() + float(sys.argv[2])
problems = []
done = {"copies": 0, "changes": 0}

def worker(tid):
    # Each worker alone writes its slot, so its own reads must give back exactly what it wrote;
    # everyone writes the shared slot, a whole slot of one byte each time, so any read of it must
    # hold only bytes that somebody wrote.
    n = 0
    own = tid * SLOT
    shared = WORKERS * SLOT
    while time.monotonic() < deadline:
        n += 1
        pattern = bytes([(tid * 50 + n) % 251]) * SLOT
        try:
            shm.write(pattern, own)
            got = shm.read(SLOT, own)
            if got != pattern:
                problems.append(f"worker {tid} read {got[:8]!r} after writing {pattern[:8]!r}")
            shm.write(bytes([tid + 1]) * SLOT, shared)
            seen = shm.read(SLOT, shared)
            if not set(seen) <= set(range(WORKERS + 1)):
                problems.append(f"worker {tid} read foreign bytes {seen!r}")
            whole = shm.read(0, 0)
            if len(whole) != size:
                problems.append(f"worker {tid} read {len(whole)} of {size} bytes")
            done["copies"] += 1
        except varnel.NotAttachedError:
            pass

def changer():
    # Detach and attach, remap in place, and run the initialiser again on the same segment, while
    # the workers copy.
    step = 0
    while time.monotonic() < deadline:
        step += 1
        try:
            if step % 50 == 0:
                # Leaves the earlier mapping behind, as an attach does; this process's exit
                # unmaps those.
                shm.__init__(key)
            elif step % 2 == 0:
                shm.detach()
                shm.attach()
            else:
                shm.attach(shm.address, varnel.SHM_REMAP)
            done["changes"] += 1
        except (varnel.NotAttachedError, BufferError) as exc:
            problems.append(f"changer: {exc!r}")

threads = [threading.Thread(target=worker, args=(i,)) for i in range(WORKERS)]
threads.append(threading.Thread(target=changer))
for t in threads:
    t.start()
for t in threads:
    t.join()
if shm.attached:
    shm.detach()
print(done["copies"], done["changes"], len(problems))
for p in problems[:10]:
    print(p)
"""


def test_threads_copy_while_the_attachment_changes(make_shm):
    shm = make_shm(size=64 * 1024, init_character=b"\0")
    shm.detach()
    env = dict(os.environ)
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        env["PYTHON_GIL"] = "0"
    # In a child, so that a crash is reported as one, not taken for this process's.
    done = subprocess.run([sys.executable, "-c", STRESS, str(shm.key), "3"], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    copies, changes, problems = (int(x) for x in done.stdout.split()[:3])
    assert problems == 0, done.stdout
    assert copies > 0 and changes > 0, done.stdout
    assert shm.number_attached == 0
