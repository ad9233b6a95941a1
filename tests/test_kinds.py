"""What every kind of object shares, as one table over the kinds (Semaphore, SemaphoreSet,
SharedMemory, MessageQueue): the constructor's flag rules, the perm attributes and their
setters, the read-only record, the text forms, and what is left of an object once the kernel
has removed it."""

from __future__ import annotations

import os

import pytest

import varnel
from conftest import NOBODY

KEY_NONE = "Key can only be None if IPC_EXCL is set"
EXCL_ALONE = "IPC_EXCL must be combined with IPC_CREAT"
TOO_LARGE = "Python int too large to convert to C long"
PERM = ["mode", "uid", "gid"]


def owners(obj) -> tuple[int, int, int]:
    return obj.mode, obj.uid, obj.gid


def state(obj) -> dict[str, object]:
    """Every attribute the object's type gives it, as read now (flags and values included)."""
    names = [n for n in dir(type(obj)) if not n.startswith("_")
             and not callable(getattr(type(obj), n)) and hasattr(getattr(type(obj), n), "__get__")]
    return {n: getattr(obj, n) for n in names}


@pytest.mark.parametrize(
    "use_key, flags, text",
    [
        (False, 0, KEY_NONE),
        (False, varnel.IPC_CREAT, KEY_NONE),
        (False, varnel.IPC_EXCL, EXCL_ALONE),
        (True, varnel.IPC_EXCL, EXCL_ALONE),
        (True, varnel.IPC_EXCL | 0o777, EXCL_ALONE),
    ],
)
def test_flag_rules_create_nothing(kind, free_key, use_key, flags, text):
    key = free_key()
    with pytest.raises(ValueError) as excinfo:
        kind.cls(key if use_key else None, flags)
    assert str(excinfo.value) == text
    with pytest.raises(varnel.ExistentialError) as excinfo:
        kind.cls(key)
    assert str(excinfo.value) == kind.missing(key)


@pytest.mark.parametrize(
    "name, assigned, read",
    [
        ("mode", 0o644, 0o644),
        ("mode", 0o400, 0o400),
        ("mode", 0o600 + 2**16, 0o600),  # only the low 16 bits
        ("mode", 0o7777, 0o777),  # the kernel keeps the permission bits
        ("mode", -1, 0o777),  # every bit of the 16-bit word reaches the kernel
        ("mode", True, 0o001),
        ("uid", NOBODY, NOBODY),
        ("uid", 12345, 12345),
        ("uid", 2**32 + NOBODY, NOBODY),  # only the low 32 bits
        ("uid", True, 1),
        ("gid", NOBODY, NOBODY),
        ("gid", 54321, 54321),
        ("gid", 2**32 + 7, 7),
        ("gid", True, 1),
        ("gid", 0, 0),
    ],
)
def test_perm_setters_narrow_to_the_kernel_field(kind, name, assigned, read):
    obj = kind.make()
    setattr(obj, name, assigned)
    assert getattr(obj, name) == read
    assert (obj.cuid, obj.cgid) == (os.geteuid(), os.getegid())


@pytest.mark.parametrize("name, owner", [("uid", os.geteuid), ("gid", os.getegid)])
def test_minus_one_owner_is_refused_by_the_kernel(kind, name, owner):
    # -1 reaches the kernel as 4294967295, which Linux refuses as no valid id (EINVAL); each
    # kind reports that as its object's absence.
    obj = kind.make()
    with pytest.raises(varnel.ExistentialError) as excinfo:
        setattr(obj, name, -1)
    assert str(excinfo.value) == kind.gone(obj.id)
    assert getattr(obj, name) == owner()
    assert obj.cuid == os.geteuid()  # the object is still there


@pytest.mark.parametrize("name", PERM)
@pytest.mark.parametrize(
    "assigned, exc",
    [
        ("0", TypeError),
        ("600", TypeError),
        (1.0, TypeError),
        (1.5, TypeError),
        (None, TypeError),
        (b"1", TypeError),
        (2**63, OverflowError),
        (2**64, OverflowError),
        (-(2**63) - 1, OverflowError),
        (-(2**64), OverflowError),
    ],
)
def test_perm_setter_errors_change_nothing(kind, name, assigned, exc):
    obj = kind.make()
    before = owners(obj)
    with pytest.raises(exc) as excinfo:
        setattr(obj, name, assigned)
    assert str(excinfo.value) == (kind.type_error(name) if exc is TypeError else TOO_LARGE)
    assert owners(obj) == before


@pytest.mark.parametrize("name", PERM)
def test_deleting_a_perm_attribute_is_refused(kind, name):
    obj = kind.make()
    before = state(obj)
    assert {"mode", "uid", "gid", "key", "id"} <= set(before)
    with pytest.raises(AttributeError) as excinfo:
        delattr(obj, name)
    assert str(excinfo.value) == f"cannot delete attribute '{name}'"
    assert state(obj) == before


@pytest.mark.parametrize("name", ["key", "id", "cuid", "cgid"])
def test_the_record_is_read_only(kind, name):
    obj = kind.make()
    before = getattr(obj, name)
    if name == "id":
        text = "readonly attribute"
    else:
        text = f"attribute '{name}' of 'varnel.{kind.cls.__name__}' objects is not writable"
    for change in (lambda: setattr(obj, name, 1), lambda: delattr(obj, name)):
        with pytest.raises(AttributeError) as excinfo:
            change()
        assert str(excinfo.value) == text
    assert getattr(obj, name) == before


@pytest.mark.parametrize("sign", [1, -1])
def test_str_and_repr_show_the_key_with_its_sign(kind, free_key, sign):
    for _ in range(100):
        key = sign * free_key()
        try:
            obj = kind.create(key)
            break
        except varnel.ExistentialError:  # -key is taken
            continue
    else:
        pytest.fail("no free key")
    assert obj.key == key
    assert str(obj) == f"Key={key}, id={obj.id}"
    assert repr(obj) == f"varnel.{kind.cls.__name__}({key})"


def test_what_is_left_after_removal(kind):
    obj = kind.make()
    key, ident, text = obj.key, obj.id, str(obj)
    assert kind.vanish(obj) is None
    gone = kind.gone(ident)
    for name in ["mode", "uid", "gid", "cuid", "cgid"]:
        with pytest.raises(varnel.ExistentialError) as excinfo:
            getattr(obj, name)
        assert str(excinfo.value) == gone, name
    for name in PERM:
        with pytest.raises(varnel.ExistentialError) as excinfo:
            setattr(obj, name, 0o600)
        assert str(excinfo.value) == gone, name
        with pytest.raises(TypeError):  # the type test still comes first
            setattr(obj, name, "0o600")
    for remove in (obj.remove, lambda: kind.remove(ident)):
        with pytest.raises(varnel.ExistentialError) as excinfo:
            remove()
        assert str(excinfo.value) == gone
    with pytest.raises(varnel.ExistentialError) as excinfo:
        kind.cls(key)
    assert str(excinfo.value) == kind.missing(key)
    # The object keeps what it knew.
    assert (obj.key, obj.id, str(obj)) == (key, ident, text)
