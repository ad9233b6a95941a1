"""read, write, send and receive convert their usual arguments in place and leave every other
call to the general parser: each way of passing the same arguments must give the same result, and
every malformed call the parser's own error."""

from __future__ import annotations

import sys
import time
import warnings
from types import SimpleNamespace

import pytest

import varnel


class Int(int):
    pass


@pytest.fixture(autouse=True)
def way_out(mq, child):
    """A call that wrongly waits fails instead of hanging: another process removes the queue
    after a while (and is killed at teardown when nothing waited)."""

    def remove_later(ident: int) -> None:
        time.sleep(10)
        varnel.remove_message_queue(ident)

    child(remove_later, mq.id)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.read(4, 8),
        lambda s: s.read(4, offset=8),
        lambda s: s.read(byte_count=4, offset=8),
        lambda s: s.read(offset=8, byte_count=4),
        lambda s: s.read(Int(4), Int(8)),
        lambda s: s.read(byte_count=Int(4), offset=8),
        lambda s: s.read(True * 4, 8 - 2**64),  # a negative offset is taken modulo 2**64
    ],
)
def test_read_forms_agree(shm, call):
    shm.write(bytes(range(64)))
    assert call(shm) == bytes(range(8, 12))


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.write(b"abcd", 8),
        lambda s: s.write(b"abcd", offset=8),
        lambda s: s.write(s=b"abcd", offset=8),
        lambda s: s.write(offset=8, s=b"abcd"),
        lambda s: s.write(bytearray(b"abcd"), Int(8)),
        lambda s: s.write(memoryview(b"abcd"), offset=8),
        lambda s: s.write("abcd", 8),
    ],
)
def test_write_forms_agree(shm, call):
    assert call(shm) is None
    assert shm.read(4, 8) == b"abcd"
    assert shm.read(1, 7) == b" " and shm.read(1, 12) == b" "


@pytest.mark.parametrize(
    "send, receive",
    [
        (lambda q: q.send(b"m", True, 3), lambda q: q.receive(True, 3)),
        (lambda q: q.send(b"m", type=3), lambda q: q.receive(type=3)),
        (lambda q: q.send(message=b"m", type=3, block=False), lambda q: q.receive(block=0, type=3)),
        (lambda q: q.send(b"m", block=None, type=Int(3)), lambda q: q.receive(None, Int(3))),
        (lambda q: q.send(bytearray(b"m"), type=3), lambda q: q.receive(type=Int(3))),
        (lambda q: q.send("m", 1, 3), lambda q: q.receive(False, 3)),
    ],
)
def test_send_and_receive_forms_agree(mq, send, receive):
    mq.send(b"other", type=1)
    assert send(mq) is None
    assert receive(mq) == (b"m", 3)
    assert mq.receive() == (b"other", 1)


@pytest.mark.parametrize(
    "call, word",
    [
        (lambda o: o.shm.read(1, 2, 3), "at most 2"),
        (lambda o: o.shm.read(1, byte_count=1), "byte_count"),
        (lambda o: o.shm.read(size=1), "size"),
        (lambda o: o.shm.write(), "'s'"),
        (lambda o: o.shm.write(b"x", 0, offset=0), "at most 2"),
        (lambda o: o.shm.write(b"x", bad=0), "bad"),
        (lambda o: o.mq.send(), "'message'"),
        (lambda o: o.mq.send(b"x", type=1, kind=2), "kind"),
        (lambda o: o.mq.send(b"x", True, 1, None, 2), "at most 4"),
        (lambda o: o.mq.receive(True, 1, None, 0, block=True), "at most 4"),
        (lambda o: o.mq.receive(types=1), "types"),
    ],
)
def test_malformed_calls_get_the_parsers_error(shm, mq, call, word):
    class Objects:
        pass

    objects = Objects()
    objects.shm, objects.mq = shm, mq
    with pytest.raises(TypeError) as excinfo:
        call(objects)
    assert word in str(excinfo.value)
    assert mq.current_messages == 0


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda o: o.shm.read(2**63), OverflowError),
        (lambda o: o.shm.read(1.0), TypeError),
        (lambda o: o.shm.read(offset=1.0), TypeError),
        (lambda o: o.shm.write(b"x", -1.0), TypeError),
        (lambda o: o.mq.send(b"x", type=2**31), OverflowError),
        (lambda o: o.mq.send(b"x", type="1"), TypeError),
        (lambda o: o.mq.send(12), TypeError),
        (lambda o: o.mq.receive(type=2**31), OverflowError),
    ],
)
def test_values_the_parser_refuses(shm, mq, call, error):
    class Objects:
        pass

    objects = Objects()
    objects.shm, objects.mq = shm, mq
    with pytest.raises(error):
        call(objects)
    assert mq.current_messages == 0


# The unsigned 64-bit parameters on every call path: the fast path of read and write (positional
# and keyword), their general parser (a bool, an int subclass or a bytearray beside it), and the
# constructors and the setter, which have only the parser.
UNSIGNED_64_CALLS = [
    (lambda o, v: o.shm.read(1, v), "offset"),
    (lambda o, v: o.shm.read(1, offset=v), "offset"),
    (lambda o, v: o.shm.read(True, v), "offset"),
    (lambda o, v: o.shm.read(Int(1), offset=v), "offset"),
    (lambda o, v: o.shm.write(b"x", v), "offset"),
    (lambda o, v: o.shm.write(b"x", offset=v), "offset"),
    (lambda o, v: o.shm.write(bytearray(b"x"), v), "offset"),
    (lambda o, v: varnel.SharedMemory(o.key, varnel.IPC_CREX, 0o600, v), "size"),
    (lambda o, v: varnel.SharedMemory(o.key, varnel.IPC_CREX, size=v), "size"),
    (lambda o, v: varnel.MessageQueue(o.key, varnel.IPC_CREX, 0o600, v), "max_message_size"),
    (lambda o, v: varnel.MessageQueue(o.key, varnel.IPC_CREX, max_message_size=v),
     "max_message_size"),
]


@pytest.fixture
def targets(shm, mq, free_key, cleanup):
    """The objects the calls above use, and a free key for the constructors; made() lists (and
    queues for removal) whatever a constructor call left under that key, and runs at teardown
    too."""
    key = free_key()

    def made() -> list[str]:
        found = []
        for kind, remove in (("shm", varnel.remove_shared_memory),
                             ("msg", varnel.remove_message_queue)):
            with open(f"/proc/sysvipc/{kind}") as f:
                next(f)
                for fields in map(str.split, f):
                    if int(fields[0]) == key:
                        cleanup.add(remove, int(fields[1]))
                        found.append(kind)
        return found

    yield SimpleNamespace(shm=shm, mq=mq, key=key, made=made)
    made()


@pytest.mark.parametrize("value", [2**64, 2**64 + 100, Int(2**100)])
@pytest.mark.parametrize(
    "call, name",
    UNSIGNED_64_CALLS + [(lambda o, v: setattr(o.mq, "max_size", v), "max_size")],
)
def test_unsigned_64_bit_arguments_refuse_2_64_and_more(targets, call, name, value):
    before = targets.mq.max_size
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a parser that cut the value would warn on 3.15
        with pytest.raises(OverflowError) as excinfo:
            call(targets, value)
    assert str(excinfo.value) == f"The {name} must be less than 2**64"
    assert targets.made() == [] and targets.mq.max_size == before


class Index:
    """Not an int, but converts to one; counts its conversions."""

    def __init__(self, value: int) -> None:
        self.value, self.calls = value, 0

    def __index__(self) -> int:
        self.calls += 1
        return self.value


@pytest.mark.parametrize("value", [2**64 + 5, 5])
@pytest.mark.parametrize("call, name", UNSIGNED_64_CALLS)
def test_index_objects_for_unsigned_64_bit_arguments(targets, call, name, value):
    index = Index(value)
    if sys.version_info < (3, 14):
        # The parser's "k" takes only ints here.
        with pytest.raises(TypeError, match="must be int, not Index"):
            call(targets, index)
        assert index.calls == 0
    elif value >= 2**64:
        with pytest.raises(OverflowError) as excinfo:
            call(targets, index)
        assert str(excinfo.value) == f"The {name} must be less than 2**64"
        assert index.calls == 1 and targets.made() == []
    else:
        result = call(targets, index)
        assert index.calls == 1
        if isinstance(result, varnel.SharedMemory):
            result.detach()
            assert result.size == 5
        elif isinstance(result, varnel.MessageQueue):
            result.send(b"12345")
            with pytest.raises(ValueError):
                result.send(b"123456")
        else:
            assert result in (b" ", None)
