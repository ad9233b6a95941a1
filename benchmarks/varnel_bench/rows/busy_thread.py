"""A busy thread: the interpreter rows show what sharing the interpreter lock with a busy thread
costs any code, however little it does; the varnel rows are divided by the same loops without
it."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench

INTERPRETER = "interpreter: len(b); len(b)"


def add_rows(bench: "Bench") -> None:
    v = bench.v
    b64 = b"w" * 64
    g = "busy thread"
    bench.alt(INTERPRETER, g, None, timed("f(b); f(b)", f=len, b=b64), kind="reference")
    bench.alt(INTERPRETER + ", busy thread", g, INTERPRETER,
              bench.busy(timed("f(b); f(b)", f=len, b=b64)), kind="reference")
    bench.vrow("varnel acquire(); release(), busy thread", g, "varnel acquire(); release()",
               lambda: bench.busy(timed("a(); r()", a=v.sem.acquire, r=v.sem.release)))
    bench.vrow("varnel send(); receive() 64 B, busy thread", g, "varnel send(); receive() 64 B",
               lambda: bench.busy(timed("s(p); r()", s=v.mq.send, r=v.mq.receive,
                                        p=b"p" * 64)))
