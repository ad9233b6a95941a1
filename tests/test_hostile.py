"""Hostile input: generated arguments at every method and setter (ints at and beyond every C
range, odd types, objects whose __index__ or __bool__ raises or detaches the segment), checked
against a model where the outcome is defined; and a state machine driving one segment."""

from __future__ import annotations

import array
import contextlib
import ctypes
import math
import operator
import os
import sys
import types
import warnings

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import varnel

# The same examples in every reference-leak round; no example database there either.
_debug = hasattr(sys, "gettotalrefcount")
settings.register_profile(
    "varnel", deadline=None, max_examples=150, derandomize=_debug,
    database=None if _debug else settings.default.database,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
settings.load_profile("varnel")

U64 = 1 << 64
BOUNDS = [0, 1, -1, 2**15 - 1, 2**15, -(2**15), 2**16, 2**31 - 1, 2**31, -(2**31), 2**32 - 1,
          2**32, 2**63 - 1, 2**63, -(2**63), 2**64 - 1, 2**64, 2**100, -(2**100)]
ints = st.one_of(st.sampled_from(BOUNDS).flatmap(lambda b: st.integers(b - 2, b + 2)),
                 st.integers(-(2**70), 2**70))


class Hostile(Exception):
    """Raised by the hostile objects below."""


class RaisingIndex:
    def __index__(self):
        raise Hostile("__index__")


class RaisingBool:
    def __bool__(self):
        raise Hostile("__bool__")


class Index:
    """An object that is not an int but converts to one."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value})"


oddities = st.one_of(
    st.none(), st.booleans(), st.floats(), st.text(max_size=4), st.binary(max_size=4),
    st.just(RaisingIndex()), st.just(RaisingBool()), st.builds(Index, ints),
    st.just([1]), st.just(object()),
)
anything = st.one_of(ints, oddities)
DOCUMENTED = (varnel.Error, ValueError, TypeError, OverflowError, OSError, BufferError,
              MemoryError, AttributeError, Hostile)


def outcome(fn, *args, **kwargs):
    """("ok", result) or ("error", exception) for a documented exception; anything else (a
    SystemError, say) propagates and fails the test."""
    try:
        return "ok", fn(*args, **kwargs)
    except DOCUMENTED as exc:
        return "error", exc


def is_int(v) -> bool:
    return isinstance(v, int)  # bool included, as the parser and PyLong_Check see it


def parses_as_int(v) -> bool:
    """Whether the parser's "i" takes v (the same on every supported interpreter)."""
    return (is_int(v) or isinstance(v, Index)) and -(2**31) <= operator.index(v) < 2**31


def parse_unsigned_long(value):
    """What this interpreter's own argument parser makes of value for the "k" format, asked
    through PyArg_ParseTuple itself: ("ok", number, warnings) or ("error", class, warnings).
    Interpreters differ here: some take only ints, newer ones any object with __index__, and
    some warn where they cut an integer that does not fit."""
    out = ctypes.c_ulong()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            ctypes.pythonapi.PyArg_ParseTuple(ctypes.py_object((value,)), b"k",
                                              ctypes.byref(out))
        except Exception as exc:  # the parser's TypeError, or what __index__ raised
            result = ("error", type(exc))
        else:
            result = ("ok", out.value)
    return (*result, [(w.category, str(w.message)) for w in caught])


def unsigned_model(value):
    """How a "k" argument (an offset, a size) reaches the module: ("ok", number); ("wide",
    number modulo 2**64) for an integer of 2**64 or more, which the module may refuse with
    OverflowError instead; or ("error", class) when the parser refuses the object."""
    kind, result, _ = parse_unsigned_long(value)
    if kind == "ok" and operator.index(value) >= U64:
        return "wide", result
    return kind, result


def refused_as_wide(kind: str, result) -> bool:
    """True for an integer of 2**64 or more, which the module refuses with OverflowError, never
    taking it modulo 2**64."""
    if kind != "wide":
        return False
    assert result[0] == "error" and type(result[1]) is OverflowError, result
    assert str(result[1]).endswith(" must be less than 2**64"), result
    return True


@contextlib.contextmanager
def parser_warnings(*values):
    """Records the warnings of the calls inside, and fails on any that the interpreter's parser
    does not itself give for one of values."""
    allowed = {w for v in values for w in parse_unsigned_long(v)[2]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    seen = {(w.category, str(w.message)) for w in caught}
    assert seen <= allowed, f"warnings the parser does not give: {seen - allowed}"


def message(result) -> tuple[type, str]:
    kind, value = result
    assert kind == "error", f"expected an error, got {value!r}"
    return type(value), str(value)


def cleanup_key(key: int) -> None:
    """Removes whatever this test made under its own key, found through /proc."""
    removers = {"sem": varnel.remove_semaphore, "shm": varnel.remove_shared_memory,
                "msg": varnel.remove_message_queue}
    for kind, remove in removers.items():
        with open(f"/proc/sysvipc/{kind}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[0]) == key:
                    try:
                        remove(int(fields[1]))
                    except varnel.ExistentialError:
                        pass


# ---------------------------------------------------------------------------------------------
# Semaphores

# Keys that the converter refuses: a generated key must never open another program's object.
# Nor may a bool (True is key 1, False IPC_PRIVATE) or an object converting to a key in range.
foreign_keys = ints.filter(lambda v: not -(2**31) <= v < 2**31)
harmless = st.one_of(
    st.none(), st.floats(), st.text(max_size=4), st.binary(max_size=4), st.just(RaisingIndex()),
    st.just(RaisingBool()), st.builds(Index, foreign_keys), st.just([1]), st.just(object()),
)

TIMEOUT_TEXT = "The timeout must be None or a non-negative number"
SHORT = range(-(2**15), 2**15)


def timeout_ok(t) -> bool | None:
    """Whether the timeout converter accepts t; None when this model does not decide."""
    if t is None:
        return True
    if isinstance(t, float):
        return not math.isnan(t) and t >= 0
    if is_int(t):
        return -(2**63) <= t < 2**63 and t >= 0
    return False


def delta_of(d) -> int | None:
    if is_int(d):
        return int(d)
    if isinstance(d, Index):
        return d.value
    return None


@given(op=st.sampled_from(["acquire", "P", "release", "V", "Z"]), value=st.integers(0, 32767),
       delta=st.one_of(st.just("absent"), anything), timeout=st.one_of(st.just("absent"), anything))
def test_semaphore_operations(op, value, delta, timeout):
    s = varnel.Semaphore(None, varnel.IPC_CREX, initial_value=value)
    try:
        s.block = False  # a generated call must never wait
        kwargs = {}
        if delta != "absent" and op != "Z":
            kwargs["delta"] = delta
        if timeout != "absent" and op not in ("release", "V"):
            kwargs["timeout"] = timeout
        result = outcome(getattr(s, op), **kwargs)
        after = s.value
        if result[0] == "error":
            assert after == value, "a failed operation changed the value"
        # The model: where the arguments are of the kinds it knows, the outcome is exact.
        t = kwargs.get("timeout")
        if "timeout" in kwargs and not timeout_ok(t):
            assert message(result) == (TypeError, TIMEOUT_TEXT) or isinstance(t, RaisingIndex)
            return
        d = delta_of(kwargs.get("delta", -1 if op in ("acquire", "P") else 1))
        if d is None:
            assert result[0] == "error"
            return
        if op == "Z":
            assert result == ("ok", None) if value == 0 else message(result) == (
                varnel.BusyError, "The semaphore is busy")
            return
        if d not in SHORT:
            assert isinstance(result[1], OverflowError)
        elif d == 0:
            assert message(result) == (ValueError, "The delta must be non-zero")
        elif d == -(2**15):  # never reachable for an acquire, not representable for a release
            assert isinstance(result[1], ValueError)
        elif op in ("acquire", "P"):
            if value >= abs(d):
                assert result == ("ok", None) and after == value - abs(d)
            else:
                assert message(result) == (varnel.BusyError, "The semaphore is busy")
        elif value + abs(d) <= 32767:
            assert result == ("ok", None) and after == value + abs(d)
        else:
            assert message(result) == (
                ValueError, "The semaphore's value must remain between 0 and SEMVMX")
    finally:
        s.remove()


@given(name=st.sampled_from(["value", "mode", "uid", "gid", "block", "undo"]), new=anything)
def test_semaphore_setters(name, new):
    s = varnel.Semaphore(None, varnel.IPC_CREX)
    try:
        before = {n: getattr(s, n) for n in ("value", "mode", "uid", "gid", "block", "undo")}
        result = outcome(setattr, s, name, new)
        if result[0] == "error":
            assert {n: getattr(s, n) for n in before} == before, "a failed setter changed something"
        if name in ("block", "undo"):
            assert (result[0] == "error") == isinstance(new, RaisingBool)
            if result[0] == "ok":
                assert getattr(s, name) is bool(new)
            return
        if not is_int(new):
            text = ("Attribute 'value' must be an integer" if name == "value"
                    else "The attribute must be an integer")
            assert message(result) == (TypeError, text)
        elif not -(2**63) <= new < 2**63:
            assert isinstance(result[1], OverflowError)
        elif result[0] == "ok":
            low = new % (1 << 32) if name != "mode" else new % (1 << 16)
            if name == "value":
                assert s.value == low
            elif name == "mode":
                assert s.mode & 0o777 == low & 0o777
            else:
                assert getattr(s, name) == low
    finally:
        s.remove()


@given(key=st.one_of(st.just("own"), st.none(), foreign_keys, harmless), flags=anything,
       mode=anything, initial_value=anything)
def test_semaphore_constructor(free_key, key, flags, mode, initial_value):
    own = free_key()
    k = own if key == "own" else key
    if k is None and not (is_int(initial_value) and 0 <= initial_value <= 32767):
        initial_value = 0  # a refused initial value leaves the new set behind, as specified
    try:
        result = outcome(varnel.Semaphore, k, flags, mode, initial_value)
        if result[0] == "ok":
            assert result[1].key == (own if key == "own" else result[1].key)
            if k is None:
                result[1].remove()
        elif is_int(k) and not isinstance(k, bool) and key != "own":
            assert message(result)[0] in (ValueError, TypeError, OverflowError)
    finally:
        cleanup_key(own)


# ---------------------------------------------------------------------------------------------
# Message queues

payloads = st.one_of(
    st.binary(max_size=64), st.text(max_size=16), st.binary(max_size=64).map(bytearray),
    st.binary(max_size=64).map(memoryview),
    st.lists(st.integers(-(2**31), 2**31 - 1), max_size=8).map(lambda v: array.array("i", v)),
    st.binary(min_size=4, max_size=64).map(lambda b: memoryview(b)[::2]),  # not contiguous
    oddities,
)


def as_bytes(m) -> bytes | None:
    if isinstance(m, str):
        return m.encode("utf-8")
    if isinstance(m, (bytes, bytearray, array.array)):
        return bytes(m)
    if isinstance(m, memoryview):
        return m.tobytes() if m.contiguous else None
    return None


falsy_or_raising = st.sampled_from([False, None, 0, "", [], RaisingBool()])


@given(message_=payloads, block=st.one_of(st.just("absent"), falsy_or_raising, st.just(True)),
       mtype=st.one_of(st.just("absent"), anything), limit=st.sampled_from([0, 1, 16, 64, 2048]),
       rtype=st.one_of(st.just("absent"), anything), rblock=falsy_or_raising)
def test_queue_send_receive(message_, block, mtype, limit, rtype, rblock):
    q = varnel.MessageQueue(None, varnel.IPC_CREX, max_message_size=limit)
    try:
        kwargs = {}
        if block != "absent":
            kwargs["block"] = block
        if mtype != "absent":
            kwargs["type"] = mtype
        sent = outcome(q.send, message_, **kwargs)
        data = as_bytes(message_)
        t = kwargs.get("type", 1)
        if data is None or isinstance(block, RaisingBool):
            assert sent[0] == "error"
        elif isinstance(t, (int, Index)) and -(2**31) <= int(t.__index__()) < 2**31:
            t = t.__index__()
            if t <= 0:
                assert message(sent) == (ValueError, "The type must be > 0")
            elif len(data) > limit:
                assert message(sent) == (ValueError, "The message length exceeds queue's "
                                                     f"max_message_size ({limit})")
            else:
                assert sent == ("ok", None)
        assert q.current_messages == (1 if sent[0] == "ok" else 0)
        rkwargs = {"block": rblock}
        if rtype != "absent":
            rkwargs["type"] = rtype
        got = outcome(q.receive, **rkwargs)
        if isinstance(rblock, RaisingBool):
            assert got[0] == "error"  # the truth test's, or the parser's for the type
        elif got[0] == "ok":
            assert sent[0] == "ok" and got[1] == (data, t)
        if sent[0] == "ok" and rtype == "absent" and not isinstance(rblock, RaisingBool):
            assert got == ("ok", (data, t))
    finally:
        q.remove()


@given(name=st.sampled_from(["max_size", "mode", "uid", "gid"]), new=anything)
def test_queue_setters(name, new):
    q = varnel.MessageQueue(None, varnel.IPC_CREX)
    try:
        before = {n: getattr(q, n) for n in ("max_size", "mode", "uid", "gid")}
        result = outcome(setattr, q, name, new)
        if result[0] == "error":
            assert {n: getattr(q, n) for n in before} == before
        if not is_int(new):
            assert message(result) == (TypeError, "The attribute must be an integer")
        elif name != "max_size" and not -(2**63) <= new < 2**63:
            assert isinstance(result[1], OverflowError)
        elif new >= U64:
            assert message(result) == (OverflowError, "The max_size must be less than 2**64")
        elif result[0] == "ok":
            if name == "max_size":
                # Above 2**31 the kernel decides (it refuses without CAP_SYS_RESOURCE).
                assert new % U64 >= 2**31 or q.max_size == new % U64
            elif name == "mode":
                assert q.mode & 0o777 == new & 0o777
            else:
                assert getattr(q, name) == new % (1 << 32)
    finally:
        q.remove()


@given(key=st.one_of(st.just("own"), st.none(), foreign_keys, harmless), flags=anything,
       mode=anything, max_message_size=anything)
def test_queue_constructor(free_key, key, flags, mode, max_message_size):
    own = free_key()
    k = own if key == "own" else key
    try:
        with parser_warnings(max_message_size):
            result = outcome(varnel.MessageQueue, k, flags, mode, max_message_size)
        kind, limit = unsigned_model(max_message_size)
        if result[0] == "ok":
            assert kind != "error" and limit <= 2**63 - 1, "took a limit the parser refuses"
            q = result[1]
            # The receive buffer is sized by the limit: a huge one must fail cleanly.
            got = outcome(q.receive, False)
            assert got[0] == "error" and type(got[1]) in (varnel.BusyError, MemoryError)
            if k is None:
                q.remove()
        elif refused_as_wide(kind, result):
            pass
        elif key in ("own", None) and parses_as_int(flags) and parses_as_int(mode):
            # The key, flags and mode pass the parser: the limit's conversion decides next.
            if kind == "error":
                assert type(result[1]) is limit
            elif limit > 2**63 - 1:
                assert message(result) == (ValueError,
                                           "The message length must be <= 9223372036854775807\n")
    finally:
        cleanup_key(own)


# ---------------------------------------------------------------------------------------------
# Shared memory

READ_TEXTS = {
    "offset": "The offset must be less than the segment size",
    "negative": "The byte_count cannot be negative",
}
PAST_END = "Attempt to write past end of memory segment"
sizes = st.sampled_from([1, 7, 100, 4095, 4096, 8192])


def check_read(got, model: bytes | None, byte_count, offset) -> None:
    """Asserts that got, the outcome of read(byte_count, offset), is what the model says; model
    holds the segment's bytes, or is None while the object is not attached."""
    if not (is_int(byte_count) or isinstance(byte_count, Index)):
        assert got[0] == "error"  # the parser's, for the byte count, comes first
        return
    n = operator.index(byte_count)
    kind, off = unsigned_model(offset)
    if not -(2**63) <= n < 2**63:
        # Where the parser takes __index__ for the offset, the module asks it before the parser
        # converts the byte count, so an offset that fails may be reported first.
        assert got[0] == "error"
        assert type(got[1]) is OverflowError or (kind == "error" and type(got[1]) is off)
        return
    if kind == "error":
        assert got[0] == "error" and type(got[1]) is off
        return
    if refused_as_wide(kind, got):
        return
    if model is None:
        assert message(got) == (varnel.NotAttachedError,
                                "Read attempt on unattached memory segment")
        return
    size = len(model)
    if off >= size:
        assert message(got) == (ValueError, READ_TEXTS["offset"])
    elif n < 0:
        assert message(got) == (ValueError, READ_TEXTS["negative"])
    else:
        rest = size - off
        if n == 0 or n > rest:
            n = rest
        assert got == ("ok", model[off:off + n])


def check_write(wrote, model: bytearray, data, offset, attached: bool = True,
                read_only: bool = False) -> None:
    """Asserts that wrote, the outcome of write(data, offset), is what the model says, and
    applies a successful write to the model."""
    raw = as_bytes(data)
    if raw is None:
        assert wrote[0] == "error"  # the parser refuses the data
        return
    kind, off = unsigned_model(offset)
    if kind == "error":
        assert wrote[0] == "error" and type(wrote[1]) is off
        return
    if refused_as_wide(kind, wrote):
        return
    size = len(model)
    if read_only:
        assert message(wrote) == (OSError, "Write attempt on read-only memory segment")
    elif not attached:
        assert message(wrote) == (varnel.NotAttachedError,
                                  "Write attempt on unattached memory segment")
    elif off > size or len(raw) > size - off:
        assert message(wrote) == (ValueError, PAST_END)
    else:
        assert wrote == ("ok", None)
        model[off:off + len(raw)] = raw


@given(size=sizes, byte_count=anything, offset=anything, data=payloads, woffset=anything)
def test_segment_read_and_write(size, byte_count, offset, data, woffset):
    shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=size, init_character=b"z")
    try:
        model = bytearray(b"z" * size)
        with parser_warnings(offset):
            got = outcome(shm.read, byte_count, offset)
        check_read(got, bytes(model), byte_count, offset)
        with parser_warnings(woffset):
            wrote = outcome(shm.write, data, woffset)
        check_write(wrote, model, data, woffset)
        assert shm.read() == bytes(model), "the segment holds other bytes than were written"
    finally:
        shm.detach()
        shm.remove()


@given(size=st.sampled_from([64, 4096]), data=st.data())
def test_write_from_a_view_of_the_same_segment(size, data):
    """The source and the destination overlap: the result is that of a copy through a buffer."""
    shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=size)
    try:
        model = bytes(range(256)) * (size // 256) if size >= 256 else bytes(range(size))
        shm.write(model)
        start = data.draw(st.integers(0, size - 1))
        length = data.draw(st.integers(0, size - start))
        dest = data.draw(st.integers(0, size - length))
        with memoryview(shm) as view:
            assert shm.write(view[start:start + length], dest) is None
        expect = bytearray(model)
        expect[dest:dest + length] = model[start:start + length]
        assert shm.read() == bytes(expect)
    finally:
        shm.detach()
        shm.remove()


@given(address=st.one_of(st.none(), ints, oddities), flags=anything)
def test_attach_arguments(address, flags):
    shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=4096)
    try:
        shm.detach()
        # Replacing mappings that the process uses is the caller's own doing, not a fault.
        if is_int(flags) and -(2**31) <= flags < 2**31:
            flags &= ~varnel.SHM_REMAP
        elif isinstance(flags, Index) and -(2**31) <= flags.value < 2**31:
            flags = Index(flags.value & ~varnel.SHM_REMAP)
        for attach in (shm.attach, lambda a, f: varnel.attach(shm.id, a, f)):
            result = outcome(attach, address, flags)
            flags_parse = (is_int(flags) and -(2**31) <= flags < 2**31) or (
                isinstance(flags, Index) and -(2**31) <= flags.value < 2**31)
            if not flags_parse:
                assert result[0] == "error"  # the parser's error comes first
            elif address is not None and not is_int(address):
                assert message(result) == (TypeError, "address must be a long")
            elif is_int(address) and not -(2**63) <= address < U64:
                assert isinstance(result[1], OverflowError)
            target = shm if result[0] == "ok" and result[1] is None else (
                result[1] if result[0] == "ok" else None)
            if target is not None:
                assert target.attached and target.read(4) == b"    "
                target.detach()
            else:
                assert not shm.attached
    finally:
        if shm.attached:
            shm.detach()
        shm.remove()


@given(name=st.sampled_from(["uid", "gid", "mode"]), new=anything)
def test_segment_setters(name, new):
    shm = varnel.SharedMemory(None, varnel.IPC_CREX, size=16)
    try:
        before = {n: getattr(shm, n) for n in ("uid", "gid", "mode")}
        result = outcome(setattr, shm, name, new)
        if result[0] == "error":
            assert {n: getattr(shm, n) for n in before} == before
        if not is_int(new):
            text = {"uid": "Attribute 'uid' must be an integer",
                    "gid": "attribute 'gid' must be an integer",
                    "mode": "attribute 'mode' must be an integer"}[name]
            assert message(result) == (TypeError, text)
        elif not -(2**63) <= new < 2**63:
            assert isinstance(result[1], OverflowError)
        elif result[0] == "ok" and name != "mode":
            assert getattr(shm, name) == new % (1 << 32)
        elif result[0] == "ok":
            assert shm.mode & 0o777 == new & 0o777
    finally:
        shm.detach()
        shm.remove()


@given(size=st.sampled_from([0, 1, 4096, 5000]), flags=st.one_of(ints, oddities), mode=anything,
       init=st.one_of(st.binary(max_size=2), st.binary(max_size=2).map(bytearray), oddities),
       none_key=st.booleans())
def test_segment_constructor(free_key, size, flags, mode, init, none_key):
    own = free_key()
    try:
        result = outcome(varnel.SharedMemory, None if none_key else own, flags, mode, size, init)
        if result[0] == "ok":
            shm = result[1]
            created = is_int(flags) and flags & varnel.IPC_CREX == varnel.IPC_CREX
            writable = is_int(mode) and mode & 0o200
            if shm.attached and created and writable:
                assert shm.read() == bytes(init) * shm.size
            if shm.attached:
                shm.detach()
            shm.remove()
    finally:
        cleanup_key(own)


class DetachingIndex:
    def __init__(self, shm, value: int) -> None:
        self.shm, self.value = shm, value

    def __index__(self) -> int:
        self.shm.detach()
        return self.value


class DetachingBool:
    def __init__(self, shm) -> None:
        self.shm = shm

    def __bool__(self) -> bool:
        self.shm.detach()
        return False


def test_arguments_that_detach_the_segment(make_shm, make_mq):
    shm = make_shm(size=4096)
    with pytest.raises(varnel.NotAttachedError) as exc:
        shm.read(DetachingIndex(shm, 10))
    assert str(exc.value) == "Read attempt on unattached memory segment"
    assert not shm.attached
    shm.attach()
    assert shm.attach(None, DetachingIndex(shm, 0)) is None  # detached, then attached anew
    assert shm.attached and shm.read(3) == b"   "
    # A view of the segment is held by the call, so the detach inside __bool__ is refused.
    q = make_mq()
    shm.write(b"payload")
    with pytest.raises(BufferError):
        q.send(memoryview(shm)[:7], DetachingBool(shm))
    assert shm.attached and q.current_messages == 0
    assert q.send(memoryview(shm)[:7], True) is None
    assert q.receive() == (b"payload", 1)
    if sys.version_info >= (3, 12):

        class DetachingBuffer:
            def __buffer__(self, flags):
                shm.detach()
                return memoryview(b"abc")

        with pytest.raises(varnel.NotAttachedError) as exc:
            shm.write(DetachingBuffer())
        assert str(exc.value) == "Write attempt on unattached memory segment"


def test_segment_read_to_its_very_end_touches_nothing_beyond(make_shm):
    # A page-sized segment ends where its mapping ends: a byte read or written past the end would
    # fault, which ASan cannot see in shmat memory.
    shm = make_shm(size=varnel.PAGE_SIZE)
    last = varnel.PAGE_SIZE - 3
    assert shm.write(b"end", last) is None
    assert shm.read(0, last) == b"end"
    assert shm.read(10**9, varnel.PAGE_SIZE - 1) == b"d"
    with memoryview(shm) as view:
        assert view[-3:].tobytes() == b"end"
    assert shm.write(b"", varnel.PAGE_SIZE) is None
    with pytest.raises(ValueError, match="Attempt to write past end of memory segment"):
        shm.write(b"x", varnel.PAGE_SIZE)


class IntSub(int):
    pass


def _after_write(shm, value):
    shm.write(b"ab", value)
    return shm.read(12, 0)


def _written_at(n: int) -> bytes:
    model = bytearray(range(12))
    model[n:n + 2] = b"ab"
    return bytes(model)


def _queue_limit(make_mq, value):
    q = make_mq(max_message_size=value)
    with pytest.raises(ValueError) as excinfo:
        q.send(b"x" * 9)
    return str(excinfo.value)


# Each "k" argument given objects that are not plain ints, so that the interpreter's own parser
# converts them; the expected result is a function of the number the parser makes of it.
UNSIGNED_CALLS = {
    "read offset": (lambda f, v: f.shm.read(2, v), lambda n: bytes(range(n, n + 2))),
    "write offset": (lambda f, v: _after_write(f.shm, v), _written_at),
    "segment size": (lambda f, v: f.make_shm(size=v).size, lambda n: n),
    "max_message_size": (lambda f, v: _queue_limit(f.make_mq, v),
                         lambda n: f"The message length exceeds queue's max_message_size ({n})"),
}


@pytest.mark.parametrize("value", [Index(1), Index(8), IntSub(8), True, RaisingIndex(), 8.0, "8"],
                         ids=repr)
@pytest.mark.parametrize("call", UNSIGNED_CALLS)
def test_unsigned_arguments_follow_the_interpreters_parser(make_shm, make_mq, call, value):
    f = types.SimpleNamespace(shm=make_shm(size=64), make_shm=make_shm, make_mq=make_mq)
    f.shm.write(bytes(range(64)))
    run, expect = UNSIGNED_CALLS[call]
    kind, number, _ = parse_unsigned_long(value)
    if kind == "error":
        with pytest.raises(number):
            run(f, value)
    else:
        assert run(f, value) == expect(number)


# ---------------------------------------------------------------------------------------------
# Module functions


@given(ident=st.one_of(st.sampled_from([-1, 2**31 - 1, -(2**31)]), st.integers(2**31, 2**40),
                       st.integers(-(2**40), -(2**31) - 1), harmless))
def test_remove_functions(ident):
    # Only identifiers that name nothing: a generated one must never remove another's object.
    for remove in (varnel.remove_semaphore, varnel.remove_shared_memory,
                   varnel.remove_message_queue):
        result = outcome(remove, ident)
        assert result[0] == "error"
        if is_int(ident) and -(2**31) <= ident < 2**31:
            assert isinstance(result[1], varnel.ExistentialError)


@given(path=st.one_of(st.text(max_size=8), st.sampled_from(["/", "/tmp", "no\0nul"]), oddities),
       ident=anything, silence=anything)
def test_ftok_arguments(path, ident, silence):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = outcome(varnel.ftok, path, ident, silence)
    if result[0] == "ok":
        assert is_int(result[1]) and -(2**31) <= result[1] < 2**31
    elif path == "/" and is_int(ident) and -(2**31) <= ident < 2**31 and is_int(silence) \
            and -(2**31) <= silence < 2**31:
        pytest.fail(f"ftok refused valid arguments: {result[1]!r}")


# ---------------------------------------------------------------------------------------------
# One segment through its whole life, against a model


class SegmentMachine(RuleBasedStateMachine):
    @initialize(size=sizes, read_only=st.booleans())
    def create(self, size, read_only):
        self.shm = varnel.SharedMemory(None, varnel.IPC_CREX, mode=0o400 if read_only else 0o600,
                                       size=size, init_character=b"i")
        self.id = self.shm.id
        self.size = size
        # A read-only creation is neither filled nor writable.
        self.model = bytearray(size) if read_only else bytearray(b"i" * size)
        self.attached, self.read_only = True, read_only
        self.views: list[memoryview] = []
        self.removed = self.destroyed = False

    def teardown(self):
        if not hasattr(self, "shm"):
            return
        for v in self.views:
            v.release()
        if self.shm.attached:
            self.shm.detach()
        if not self.removed:
            self.shm.remove()

    @rule(read_only=st.booleans())
    def attach(self, read_only):
        assume(not self.attached)  # a second attachment would stay mapped, as specified
        result = outcome(self.shm.attach, None, varnel.SHM_RDONLY if read_only else 0)
        if self.destroyed:
            assert message(result) == (ValueError, "Invalid id, address, or flags")
        else:
            assert result == ("ok", None)
            self.attached, self.read_only = True, read_only

    @rule()
    def detach(self):
        result = outcome(self.shm.detach)
        if self.views:
            assert result[0] == "error" and type(result[1]) is BufferError
        elif not self.attached:
            assert message(result) == (varnel.NotAttachedError, "")
        else:
            assert result == ("ok", None)
            self.attached = False
            self.destroyed = self.removed

    @rule()
    def take_view(self):
        result = outcome(memoryview, self.shm)
        if not self.attached:
            assert result[0] == "error" and isinstance(result[1], varnel.NotAttachedError)
        else:
            view = result[1]
            assert len(view) == self.size and view.readonly == self.read_only
            self.views.append(view)

    @precondition(lambda self: self.views)
    @rule(data=st.data())
    def use_view(self, data):
        view = self.views[data.draw(st.integers(0, len(self.views) - 1))]
        assert view.tobytes() == bytes(self.model)
        start = data.draw(st.integers(0, self.size - 1))
        chunk = data.draw(st.binary(min_size=1, max_size=self.size - start))
        if view.readonly:
            with pytest.raises(TypeError):
                view[start:start + len(chunk)] = chunk
        else:
            view[start:start + len(chunk)] = chunk
            self.model[start:start + len(chunk)] = chunk

    @precondition(lambda self: self.views)
    @rule()
    def release_view(self):
        self.views.pop().release()

    @rule(data=st.binary(max_size=40), offset=st.one_of(st.integers(0, 8200), ints))
    def write(self, data, offset):
        with parser_warnings(offset):
            result = outcome(self.shm.write, data, offset)
        check_write(result, self.model, data, offset, self.attached, self.read_only)

    @rule(byte_count=st.one_of(st.integers(-2, 8200), ints), offset=st.one_of(
        st.integers(0, 8200), ints))
    def read(self, byte_count, offset):
        with parser_warnings(offset):
            result = outcome(self.shm.read, byte_count, offset)
        check_read(result, bytes(self.model) if self.attached else None, byte_count, offset)

    @rule()
    def remove(self):
        result = outcome(self.shm.remove)
        if self.destroyed or self.removed and not self.attached:
            assert message(result) == (varnel.ExistentialError,
                                       f"No shared memory with id {self.id} exists")
        else:
            assert result == ("ok", None)
            self.removed = True
            self.destroyed = not self.attached

    @invariant()
    def attributes_agree(self):
        if not hasattr(self, "shm"):
            return
        assert self.shm.attached == self.attached
        assert (self.shm.address != 0) == self.attached
        result = outcome(lambda: (self.shm.size, self.shm.number_attached))
        if self.destroyed:
            assert message(result) == (varnel.ExistentialError,
                                       f"No shared memory with id {self.id} exists")
        else:
            assert result == ("ok", (self.size, 1 if self.attached else 0))


SegmentMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=30)
test_segment_state_machine = SegmentMachine.TestCase


# ---------------------------------------------------------------------------------------------
# The error paths above, replayed without hypothesis so that the reference-leak rounds track them


class Objects:
    def __init__(self, sem, mq, shm, free_key):
        self.sem, self.mq, self.shm, self.free_key = sem, mq, shm, free_key
        sem.block = False


def _detach_with_view(o):
    with memoryview(o.shm):
        o.shm.detach()


def _view_unattached(o):
    o.shm.detach()
    memoryview(o.shm)


def _e2big(o):
    small = varnel.MessageQueue(o.mq.key, max_message_size=1)
    o.mq.send(b"too long for it")
    small.receive(False)


def _write_read_only(o):
    o.shm.detach()
    o.shm.attach(flags=varnel.SHM_RDONLY)
    o.shm.write(b"x")


ERROR_PATHS = {
    "acquire busy": lambda o: o.sem.acquire(),
    "Z busy": lambda o: (o.sem.release(), o.sem.Z()),
    "acquire delta 0": lambda o: o.sem.acquire(delta=0),
    "acquire delta overflow": lambda o: o.sem.acquire(delta=2**15),
    "acquire raising index": lambda o: o.sem.acquire(delta=RaisingIndex()),
    "acquire negative timeout": lambda o: o.sem.acquire(timeout=-1),
    "acquire nan timeout": lambda o: o.sem.acquire(timeout=math.nan),
    "acquire str timeout": lambda o: o.sem.acquire(timeout="1"),
    "release range": lambda o: o.sem.release(delta=32767) or o.sem.release(),
    "release -32768": lambda o: o.sem.release(delta=-(2**15)),
    "sem value type": lambda o: setattr(o.sem, "value", 1.0),
    "sem value overflow": lambda o: setattr(o.sem, "value", 2**64),
    "sem value range": lambda o: setattr(o.sem, "value", -1),
    "sem mode type": lambda o: setattr(o.sem, "mode", "600"),
    "sem uid overflow": lambda o: setattr(o.sem, "uid", 2**64),
    "sem block raising": lambda o: setattr(o.sem, "block", RaisingBool()),
    "sem delete value": lambda o: delattr(o.sem, "value"),
    "sem removed": lambda o: (o.sem.remove(), o.sem.value),
    "sem key type": lambda o: varnel.Semaphore("1"),
    "sem key range": lambda o: varnel.Semaphore(2**40),
    "sem excl without creat": lambda o: varnel.Semaphore(None, varnel.IPC_EXCL),
    "sem none key": lambda o: varnel.Semaphore(None),
    "sem missing": lambda o: varnel.Semaphore(o.free_key()),
    "send type 0": lambda o: o.mq.send(b"x", type=0),
    "send too long": lambda o: o.mq.send(b"x" * 2049),
    "send raising block": lambda o: o.mq.send(b"x", RaisingBool()),
    "send not contiguous": lambda o: o.mq.send(memoryview(b"abcd")[::2]),
    "send type overflow": lambda o: o.mq.send(b"x", type=2**31),
    "receive busy": lambda o: o.mq.receive(False),
    "receive type busy": lambda o: (o.mq.send(b"x"), o.mq.receive(False, 2)),
    "receive raising block": lambda o: o.mq.receive(RaisingBool()),
    "receive too long": _e2big,
    "mq setter type": lambda o: setattr(o.mq, "max_size", 1.5),
    "mq setter overflow": lambda o: setattr(o.mq, "mode", 2**64),
    "mq delete mode": lambda o: delattr(o.mq, "mode"),
    "mq removed": lambda o: (o.mq.remove(), o.mq.current_messages),
    "mq removed send": lambda o: (o.mq.remove(), o.mq.send(b"x")),
    "mq max_message_size": lambda o: varnel.MessageQueue(None, varnel.IPC_CREX,
                                                         max_message_size=-1),
    "mq missing": lambda o: varnel.MessageQueue(o.free_key()),
    "read offset": lambda o: o.shm.read(1, o.shm.size),
    "read negative": lambda o: o.shm.read(-1),
    "read overflow": lambda o: o.shm.read(2**63),
    "read raising index": lambda o: o.shm.read(RaisingIndex()),
    "read unattached": lambda o: (o.shm.detach(), o.shm.read()),
    "write past end": lambda o: o.shm.write(b"xy", o.shm.size - 1),
    "write negative offset": lambda o: o.shm.write(b"x", -1),
    "write unattached": lambda o: (o.shm.detach(), o.shm.write(b"x")),
    "write read-only": _write_read_only,
    "write not bytes": lambda o: o.shm.write(12),
    "attach address type": lambda o: o.shm.attach("0"),
    "attach address overflow": lambda o: o.shm.attach(2**64),
    "attach bad address": lambda o: o.shm.attach(1),
    "detach twice": lambda o: (o.shm.detach(), o.shm.detach()),
    "detach with view": _detach_with_view,
    "view unattached": _view_unattached,
    "writable view of read-only": lambda o: (o.shm.detach(), o.shm.attach(flags=varnel.SHM_RDONLY),
                                             memoryview(o.shm).__setitem__(0, 1)),
    "shm uid type": lambda o: setattr(o.shm, "uid", "0"),
    "shm mode overflow": lambda o: setattr(o.shm, "mode", -(2**63) - 1),
    "shm delete gid": lambda o: delattr(o.shm, "gid"),
    "shm removed": lambda o: (o.shm.remove(), o.shm.detach(), o.shm.size),
    "shm missing": lambda o: varnel.SharedMemory(o.free_key()),
    "shm bad size": lambda o: varnel.SharedMemory(o.free_key(), varnel.IPC_CREAT, size=0),
    "shm init character": lambda o: varnel.SharedMemory(None, varnel.IPC_CREX,
                                                        init_character=b"ab"),
    "module attach missing": lambda o: varnel.attach(-1),
    "module attach address": lambda o: varnel.attach(o.shm.id, 1.0),
    "module remove missing": lambda o: varnel.remove_semaphore(-1),
    "module remove keyword": lambda o: varnel.remove_message_queue(id=1),
    "module remove overflow": lambda o: varnel.remove_shared_memory(2**31),
    "ftok missing path": lambda o: varnel.ftok("/nonexistent/varnel", 1, 1),
    "ftok nul": lambda o: varnel.ftok("a\0b", 1, 1),
}


@pytest.mark.parametrize("case", ERROR_PATHS)
def test_error_path(case, sem, mq, shm, free_key):
    with pytest.raises(DOCUMENTED):
        ERROR_PATHS[case](Objects(sem, mq, shm, free_key))
