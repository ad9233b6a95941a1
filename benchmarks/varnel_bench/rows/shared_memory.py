"""Segments: 64-byte reads and writes, and copies of the whole segment (64 MiB, 8 in a quick
run) through read()/write() and memoryview, against C, mmap and multiprocessing.shared_memory."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..peers import c, mp, posix
from ..timing import timed

if TYPE_CHECKING:
    from ..harness import Bench


def add_rows(bench: "Bench") -> None:
    ids, v = bench.ids, bench.v
    big = bench.copy_bytes
    b64 = b"w" * 64
    src = b"s" * big
    dst = bytearray(big)
    bench.keep.append(dst)

    g = "64-byte access"
    c.row(bench, "C IPC_STAT + 64 B copy out", g, "shm-read64", ids.shm_id)
    c.row(bench, "C IPC_STAT + 64 B copy in", g, "shm-write64", ids.shm_id)
    bench.vrow("varnel read(64, 64)", g, "C IPC_STAT + 64 B copy out",
               lambda: timed("rd(64, 64)", rd=v.shm.read))
    bench.vrow("varnel write(b, 64)", g, "C IPC_STAT + 64 B copy in",
               lambda: timed("wr(b, 64)", wr=v.shm.write, b=b64))

    g = f"{big >> 20} MiB copy"
    c_in, c_out = "C copy into segment", "C copy out of segment"
    c.row(bench, c_in, g, "copy-in", ids.shm_id, big, unit_bytes=big)
    c.row(bench, c_out, g, "copy-out", ids.shm_id, big, unit_bytes=big)
    c.row(bench, "C copy out into new memory", g, "copy-out-new", ids.shm_id, big,
          unit_bytes=big)

    def views():
        view = memoryview(v.shm)
        bench.keep.append(view)
        return view

    bench.vrow("varnel write(b)", g, c_in, lambda: timed("wr(src)", wr=v.shm.write, src=src), big)
    bench.vrow("varnel read()", g, c_out, lambda: timed("rd()", rd=v.shm.read), big)
    bench.vrow("varnel memoryview in", g, c_in,
               lambda: timed("view[:] = src", view=views(), src=src), big, "shm")
    bench.vrow("varnel memoryview out", g, c_out,
               lambda: timed("dst[:] = view", view=views(), dst=memoryview(dst)), big, "shm")
    posix.mmap_rows(bench, g, c_in, c_out, src)
    mp.shared_memory_rows(bench, g, c_in, c_out, src, dst)
