"""The module itself: constants, informational attributes, exception classes, the types, and the
conversion of key arguments (seen through the Semaphore constructor)."""

from __future__ import annotations

import ctypes
import importlib.metadata
import mmap

import pytest

import varnel
from conftest import in_private_ipc

# --------------------------------------------------------------------------------------------
# Constants and informational attributes


@pytest.mark.parametrize(
    "name, value",
    [
        ("IPC_CREAT", 0o1000),
        ("IPC_EXCL", 0o2000),
        ("IPC_CREX", 0o3000),
        ("IPC_PRIVATE", 0),
        ("SHM_RDONLY", 0o10000),
        ("SHM_RND", 0o20000),
        ("SHM_REMAP", 0o40000),
        ("IPC_NOWAIT", 0o4000),
        ("SEM_UNDO", 0o10000),
        ("KEY_MIN", -(2**31)),
        ("KEY_MAX", 2**31 - 1),
        ("SEMAPHORE_VALUE_MAX", 32767),
        ("PAGE_SIZE", mmap.PAGESIZE),
    ],
)
def test_int_constants(name, value):
    constant = getattr(varnel, name)
    assert type(constant) is int
    assert constant == value


def test_crex_combines_the_two_flags():
    assert varnel.IPC_CREX == varnel.IPC_CREAT | varnel.IPC_EXCL


def test_timeout_support_is_the_bool_itself():
    assert varnel.SEMAPHORE_TIMEOUT_SUPPORTED is True


def test_informational_strings():
    # The module reports the version of the distribution it was built and installed from.
    assert varnel.VERSION == varnel.__version__ == importlib.metadata.version("varnel")
    assert type(varnel.VERSION) is str
    assert varnel.__author__ == "The varnel developers"
    assert type(varnel.__copyright__) is str
    assert "2026" in varnel.__copyright__
    assert "The varnel developers" in varnel.__copyright__


def test_module_name():
    assert varnel.__name__ == "varnel"


# --------------------------------------------------------------------------------------------
# Exception classes

SUBCLASSES = ["InternalError", "PermissionsError", "ExistentialError", "BusyError",
              "NotAttachedError"]  # fmt: skip



def test_error_derives_from_exception():
    assert varnel.Error.__bases__ == (Exception,)
    assert varnel.Error.__module__ == "varnel"
    assert varnel.Error.__name__ == "Error"


@pytest.mark.parametrize("name", SUBCLASSES)
def test_error_subclasses(name):
    cls = getattr(varnel, name)
    assert cls.__bases__ == (varnel.Error,)
    assert cls.__module__ == "varnel"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    with pytest.raises(varnel.Error):
        raise cls("x")


def test_exception_classes_are_distinct():
    classes = [varnel.Error] + [getattr(varnel, n) for n in SUBCLASSES]
    assert len(set(classes)) == 6
    # None of the module's classes is the interpreter's own permission error.
    assert not issubclass(varnel.PermissionsError, PermissionError)


# --------------------------------------------------------------------------------------------
# Types


@pytest.mark.parametrize("name", ["Semaphore", "SharedMemory", "MessageQueue", "SemaphoreSet"])
def test_types(name):
    cls = getattr(varnel, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "varnel"
    assert cls.__name__ == name
    assert cls.__qualname__ == name

    class Sub(cls):  # every type can be subclassed
        pass

    assert issubclass(Sub, cls)


# --------------------------------------------------------------------------------------------
# Keys, through the Semaphore constructor


def kernel_key(sem_id: int) -> int:
    """The key the kernel records for a semaphore set."""
    with open("/proc/sysvipc/sem") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1]) == sem_id:
                return int(fields[0])
    raise LookupError(sem_id)


class IntKey(int):
    pass


@pytest.mark.parametrize(
    "key, expected",
    [
        (varnel.KEY_MIN, varnel.KEY_MIN),
        (-1, -1),
        (varnel.KEY_MAX, varnel.KEY_MAX),
        (IntKey(varnel.KEY_MAX - 1), varnel.KEY_MAX - 1),
        (True, 1),
    ],
)
def test_integer_keys_reach_the_kernel_unchanged(key, expected):
    # Fixed keys, so in a namespace of their own: on the host another process may hold them.
    def body():
        sem = varnel.Semaphore(key, varnel.IPC_CREX)
        try:
            return (sem.key, type(sem.key), kernel_key(sem.id),
                    varnel.Semaphore(expected).id == sem.id)
        finally:
            sem.remove()

    assert in_private_ipc(body) == (expected, int, expected, True)


@pytest.mark.parametrize("key", [0, False, varnel.IPC_PRIVATE])
def test_private_key_always_makes_a_new_set(cleanup, key):
    first = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREAT))
    second = cleanup.sem(varnel.Semaphore(key, varnel.IPC_CREX))
    assert first.id != second.id
    assert first.key == second.key == 0
    assert kernel_key(first.id) == 0


KEY_RANGE = "Key must be between -2147483648 (KEY_MIN) and 2147483647 (KEY_MAX)"


@pytest.mark.parametrize("key", [2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, 10**30])
def test_keys_outside_key_t_are_refused(key):
    # The key is converted before the flags are looked at, so its error wins.
    for flags in (0, varnel.IPC_EXCL):
        with pytest.raises(ValueError) as excinfo:
            varnel.Semaphore(key, flags)
        assert str(excinfo.value) == KEY_RANGE


class Indexable:
    def __index__(self) -> int:
        return 5


@pytest.mark.parametrize("key", [1.0, "1", b"1", Indexable(), [1]])
def test_non_integer_keys_are_refused(key):
    with pytest.raises(TypeError) as excinfo:
        varnel.Semaphore(key, varnel.IPC_EXCL)
    assert str(excinfo.value) == "Key must be an integer or None"


def test_missing_key_is_the_parsers_error():
    with pytest.raises(TypeError):
        varnel.Semaphore()


def test_random_keys_lie_in_range(cleanup):
    sems = [cleanup.sem(varnel.Semaphore(None, varnel.IPC_CREX)) for _ in range(20)]
    for sem in sems:
        assert 1 <= sem.key <= 32766
        assert kernel_key(sem.id) == sem.key
    assert len({sem.id for sem in sems}) == 20


def random_key_from(r: int) -> int:
    return int(r * 4.656612873077393e-10 * 32766.0) + 1


def test_random_key_draws_again_when_taken():
    # The module draws from the C library's process-wide generator, so seeding it here makes
    # the draws predictable. In a namespace of its own, so that no other process takes a key
    # between the look and the draw.
    def body():
        libc = ctypes.CDLL(None)
        libc.srand.argtypes = [ctypes.c_uint]
        for seed in range(1, 1000):
            libc.srand(seed)
            keys = [random_key_from(libc.rand()) for _ in range(2)]
            if keys[0] != keys[1] and all(_semaphore_key_free(k) for k in keys):
                break
        else:
            raise AssertionError("no seed with two free keys")
        made = []
        try:
            for _ in range(2):
                libc.srand(seed)
                made.append(varnel.Semaphore(None, varnel.IPC_CREX))
            return keys, [sem.key for sem in made], made[0].id != made[1].id
        finally:
            for sem in made:
                sem.remove()

    keys, drawn, distinct = in_private_ipc(body)
    assert drawn == keys  # the second draw found keys[0] taken and drew again
    assert distinct


def _semaphore_key_free(key: int) -> bool:
    try:
        varnel.Semaphore(key)
    except varnel.ExistentialError as exc:
        return str(exc) == "No semaphore exists with the specified key"
    except varnel.PermissionsError:
        return False
    return False

