"""Message pairs: send(); receive() of each size on one queue, against the C loop and Perl."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..peers import c, perl
from ..shared import MAX_MESSAGE_SIZE
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench

MSG_SIZES = (0, 64, 1024, 8192)


def add_rows(bench: "Bench") -> None:
    ids, v = bench.ids, bench.v
    g = "message pair"
    for size in MSG_SIZES:
        limit = f"C msgsnd+msgrcv {size} B"
        c.row(bench, limit, g, "msg", ids.mq_id, size, MAX_MESSAGE_SIZE)
        perl.row(bench, perl.perl_msg(size), g, limit, "msg", ids.mq_id, size, MAX_MESSAGE_SIZE)
        bench.vrow(f"varnel send(); receive() {size} B", g, limit,
                   lambda size=size: timed("s(p); r()", s=v.mq.send, r=v.mq.receive,
                                           p=b"p" * size))
