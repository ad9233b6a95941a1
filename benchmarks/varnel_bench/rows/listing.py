"""Listing: the three lists over LISTED objects of each kind, against reading and parsing
/proc/sysvipc with Python."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..kernel import LISTED, parse_sysvipc
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench


def add_rows(bench: "Bench") -> None:
    v = bench.v
    g = "listing"
    parse_row = f"Python parse /proc/sysvipc, {LISTED} of each"
    bench.alt(parse_row, g, None, bench.listing(timed("parse()", parse=parse_sysvipc)),
              kind="reference")
    bench.vrow(f"varnel list_*(), {LISTED} of each", g, parse_row,
               lambda: bench.listing(timed("s(); m(); q()", s=v.lists[0], m=v.lists[1],
                                           q=v.lists[2])), needs="lists")
