"""read, write, send and receive convert their usual arguments in place and leave every other
call to the general parser: each way of passing the same arguments must give the same result, and
every malformed call the parser's own error."""

from __future__ import annotations

import time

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
        lambda s: s.read(True * 4, 8 + 2**64),  # offset is taken modulo 2**64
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
        (lambda o: o.mq.send(b"x", True, 1, 2), "at most 3"),
        (lambda o: o.mq.receive(True, type=1, block=True), "at most 2"),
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
