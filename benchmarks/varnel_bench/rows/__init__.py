"""The rows, one module per kind or per kind of measurement. The table lists the rows in the
order these modules add them, and each group's rows in the order its module adds them.

A rows module plugs in with one function, add_rows(bench), and an entry in MODULES below. The
function adds its rows to bench (harness.Bench):

- bench.vrow(name, group, limit, make, unit_bytes=0, needs="") for a varnel row: make() returns
  the loop to time, a function of the iteration count that returns nanoseconds per iteration,
  usually timing.timed("statements", **names). With --compare, make() is called a second time
  while every namespace of varnel objects holds the compared build's objects, which gives the
  row its twin; so make() must read its objects from such a namespace when it is called, not
  hold them from before.
- bench.alt(name, group, limit, run, kind="alternative") for what people use instead, or a
  reference row (kind="reference"); peers.c.row() and peers.perl.row() for rows of limit.c and
  limit.pl.
- limit is the name of the row this one is divided by, trial by trial (None for none); a row is
  measured right after its limit row in every trial, so add the limit row first.
- Kernel objects come from bench.res (semaphore(), segment(), queue(), posix_segment()), which
  removes them on every way out; varnel objects over them from bench.objects([(names, make)]),
  where make(module, namespace) sets the attributes names on the namespace with the given
  module (varnel or the compared build), and a failure turns those attributes into Missing
  values that fail only the rows that use them (name one in needs= when make() would not touch
  it). The objects that several groups share are in bench.ids and bench.v (see shared.py).
- bench.round_trip(), bench.busy(), bench.threads() and bench.listing() wrap loops that need a
  partner process, a busy thread, threads of their own or a private IPC namespace;
  bench.notes.append() adds a line to the report, for instance why the rows were skipped.

A module may also define goals(bench) returning (goal, figure, met) triples, met being True,
False or None (not measured), which the report lists after the others; report.py holds the
goals of the rows here.
"""

from . import (
    busy_thread,
    free_threaded,
    listing,
    message_queue,
    round_trip,
    semaphore,
    shared_memory,
)

MODULES = [
    semaphore,
    message_queue,
    shared_memory,
    round_trip,
    busy_thread,
    listing,
    free_threaded,
]
