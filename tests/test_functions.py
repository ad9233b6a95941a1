"""The module functions: attach, ftok and the three remove functions."""

from __future__ import annotations

import ctypes
import errno
import inspect
import os
import warnings

import pytest

import varnel
from conftest import run_unprivileged

FTOK_WARNING = "Use of ftok() is not recommended; see varnel documentation"


# --------------------------------------------------------------------------------------------
# attach


@pytest.fixture
def attached(cleanup):
    """Objects made by varnel.attach(), detached at teardown (the segment is the test's)."""
    made: list[varnel.SharedMemory] = []

    def attach(*args, **kwargs) -> varnel.SharedMemory:
        obj = varnel.attach(*args, **kwargs)
        made.append(obj)
        return obj

    yield attach
    for obj in made:
        if obj.attached:
            obj.detach()


def dead_shm_id(make_shm) -> int:
    """The id of a segment that has just been removed (and was attached nowhere)."""
    gone = make_shm(size=16)
    gone.detach()
    gone.remove()
    return gone.id


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None,), {}),
        ((0,), {}),
        ((), {"address": None}),
        ((), {"address": 0, "flags": 0}),
    ],
    ids=["id-only", "None", "zero", "kw-None", "kw-zero"],
)
def test_attach_by_id_lets_the_kernel_choose(shm, attached, args, kwargs):
    shm.write(b"shared bytes")
    obj = attached(shm.id, *args, **kwargs)
    assert type(obj) is varnel.SharedMemory
    assert obj.id == shm.id
    assert obj.key == -1  # nothing tells the new object the segment's key
    assert obj.attached
    assert obj.address not in (0, shm.address)  # a second mapping of the same segment
    assert obj.read(12) == b"shared bytes"
    obj.write(b"SHARED")
    assert shm.read(6) == b"SHARED"
    assert shm.number_attached == 2
    assert str(obj) == f"Key=-1, id={shm.id}"


def test_attach_read_only(shm, attached):
    obj = attached(shm.id, flags=varnel.SHM_RDONLY)
    assert obj.attached
    assert obj.read(4) == b"    "
    with pytest.raises(OSError) as excinfo:
        obj.write(b"x")
    assert str(excinfo.value) == "Write attempt on read-only memory segment"
    view = memoryview(obj)
    try:
        assert view.readonly
    finally:
        view.release()


def test_attach_passes_the_address_to_the_kernel(shm, attached):
    first = attached(shm.id)
    where = first.address
    first.detach()
    # SHM_RND rounds the address down to the attach boundary, so the kernel maps it at `where`.
    again = attached(shm.id, where + 1, varnel.SHM_RND)
    assert again.address == where


@pytest.mark.parametrize("address", ["0", 1.0, b"\x00", [0], object()])
def test_attach_refuses_an_address_that_is_not_an_int(shm, attached, address):
    with pytest.raises(TypeError) as excinfo:
        attached(shm.id, address)
    assert str(excinfo.value) == "address must be a long"
    assert shm.number_attached == 1


@pytest.mark.parametrize("address", [2**64, 2**70, -(2**63) - 1])
def test_attach_address_that_does_not_fit_a_pointer_makes_no_kernel_call(
    shm, make_shm, attached, address
):
    with pytest.raises(OverflowError):
        attached(shm.id, address)
    assert shm.number_attached == 1
    # With an id that names nothing, a kernel call would have raised ValueError instead.
    with pytest.raises(OverflowError):
        attached(dead_shm_id(make_shm), address)


@pytest.mark.parametrize(
    "address, exc, text",
    [
        # 0x8000000000000000: aligned, but far above user space, so the mapping cannot be made.
        (-(2**63), MemoryError, "Not enough memory"),
        # 0xffffffffffffffff: not on a page boundary, refused before any mapping is tried.
        (-1, ValueError, "Invalid id, address, or flags"),
    ],
)
def test_attach_negative_address_is_its_64_bit_pattern(shm, attached, address, exc, text):
    with pytest.raises(exc) as excinfo:
        attached(shm.id, address)
    assert str(excinfo.value) == text
    assert shm.number_attached == 1


def test_attach_id_with_no_segment(make_shm, attached):
    with pytest.raises(ValueError) as excinfo:
        attached(dead_shm_id(make_shm))
    assert str(excinfo.value) == "Invalid id, address, or flags"


def test_attach_without_permission(make_shm):
    seg = make_shm(mode=0o600)

    def attach_as_nobody(ident: int) -> None:
        varnel.attach(ident)

    with pytest.raises(varnel.PermissionsError) as excinfo:
        run_unprivileged(attach_as_nobody, seg.id)
    assert str(excinfo.value) == "No permission to attach"


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((), {}, TypeError),
        (("1",), {}, TypeError),
        ((1.0,), {}, TypeError),
        ((2**31,), {}, OverflowError),
        ((1,), {"flags": "x"}, TypeError),
        ((1,), {"flags": 2**31}, OverflowError),
        ((1,), {"size": 3}, TypeError),
    ],
)
def test_attach_argument_errors(args, kwargs, exc):
    with pytest.raises(exc):
        varnel.attach(*args, **kwargs)


# --------------------------------------------------------------------------------------------
# ftok


def c_ftok(path: str, ident: int) -> int:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.ftok.restype = ctypes.c_int  # key_t
    return libc.ftok(os.fsencode(path), ident)


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "ftok-anchor"
    p.write_bytes(b"")
    return str(p)


@pytest.mark.parametrize("ident", [1, 42, 127, 128, 200, 255, 256, 1000, 0, -1, 2**31 - 1, -(2**31)])
def test_ftok_equals_c_ftok(path, ident):
    expected = c_ftok(path, ident)
    assert expected != -1
    assert varnel.ftok(path, ident, silence_warning=True) == expected


def test_ftok_key_is_signed_when_the_top_bit_is_set(path):
    # The id's low byte lands in the key's top byte, so an id of 128 and up sets the sign bit.
    key = varnel.ftok(path, 200, 1)
    assert key < 0
    assert key == c_ftok(path, 200)
    assert varnel.KEY_MIN <= key <= varnel.KEY_MAX
    # The key names the same object as in C: it is a valid key for the constructors.
    with pytest.raises(varnel.ExistentialError):
        varnel.Semaphore(key)


def test_ftok_warns_once_at_the_callers_line(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        key = varnel.ftok(path, 7)
    assert len(caught) == 1
    assert caught[0].category is Warning
    assert str(caught[0].message) == FTOK_WARNING
    assert caught[0].filename == __file__
    assert caught[0].lineno == line
    assert key == c_ftok(path, 7)


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((), {"silence_warning": True}), ((), {"silence_warning": -5})],
    ids=["positional-1", "True", "other-nonzero"],
)
def test_ftok_silenced(path, args, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        key = varnel.ftok(path, 7, *args, **kwargs)
    assert key == c_ftok(path, 7)


def test_ftok_warnings_as_errors_fail_the_call(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning) as excinfo:
            varnel.ftok(path, 7)
    assert type(excinfo.value) is Warning
    assert str(excinfo.value) == FTOK_WARNING


def test_ftok_missing_path(tmp_path):
    with pytest.raises(OSError) as excinfo:
        varnel.ftok(str(tmp_path / "missing"), 1, silence_warning=True)
    assert excinfo.value.errno == errno.ENOENT


@pytest.mark.parametrize(
    "args, exc",
    [
        ((), TypeError),
        (("/",), TypeError),
        ((1, 1), TypeError),
        ((b"/\0x", 1), ValueError),
        (("/\0x", 1), ValueError),
        (("/", 2**31), OverflowError),
        (("/", "1"), TypeError),
    ],
)
def test_ftok_argument_errors(args, exc):
    with pytest.raises(exc):
        varnel.ftok(*args, silence_warning=1)


# --------------------------------------------------------------------------------------------
# remove_semaphore, remove_shared_memory, remove_message_queue


# The factory fixture and the removal function of each kind.
FACTORIES = {
    "sem": ("make_sem", varnel.remove_semaphore),
    "shm": ("make_shm", varnel.remove_shared_memory),
    "mq": ("make_mq", varnel.remove_message_queue),
}


def test_remove_by_id_then_again(kind):
    obj = kind.make()
    if isinstance(obj, varnel.SharedMemory):
        obj.detach()  # an attached segment lingers after removal until its last detach
    assert kind.remove(obj.id) is None
    with pytest.raises(varnel.ExistentialError):
        kind.cls(obj.key)  # the key names nothing any more
    with pytest.raises(varnel.ExistentialError) as excinfo:
        kind.remove(obj.id)
    assert str(excinfo.value) == kind.gone(obj.id)
    # The object still holds the removed id and meets the kernel's answer on its next call.
    with pytest.raises(varnel.ExistentialError):
        obj.remove()


@pytest.mark.parametrize(
    "remove", [varnel.remove_semaphore, varnel.remove_shared_memory, varnel.remove_message_queue]
)
def test_remove_refuses_keywords_and_bad_ids(remove):
    with pytest.raises(TypeError) as excinfo:
        remove(id=5)
    assert str(excinfo.value) == f"{remove.__name__}() takes no keyword arguments"
    for args, exc in [((), TypeError), ((1, 2), TypeError), (("1",), TypeError),
                      ((1.0,), TypeError), ((2**31,), OverflowError)]:
        with pytest.raises(exc):
            remove(*args)


def _remove_as_nobody(remove, ident: int) -> None:
    remove(ident)


@pytest.mark.parametrize(
    "name, exc, text",
    [
        # Each kind keeps its own errno mapping: EPERM is not in the semaphore table.
        ("sem", PermissionError, None),
        ("shm", varnel.PermissionsError, "You do not have permission to remove the shared memory"),
        ("mq", varnel.PermissionsError, "Permission denied"),
    ],
)
def test_remove_by_another_user(request, name, exc, text):
    factory, remove = FACTORIES[name]
    obj = request.getfixturevalue(factory)(mode=0o666)
    with pytest.raises(exc) as excinfo:
        run_unprivileged(_remove_as_nobody, remove, obj.id)
    if text is None:
        assert excinfo.value.errno == errno.EPERM
    else:
        assert str(excinfo.value) == text
    remove(obj.id)  # still there for its owner
