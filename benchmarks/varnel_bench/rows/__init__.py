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
goals of the first modules here, the later ones bring their own. Quick mode prints no goal.

Turning a standalone benchmark script into a rows module (queue_waits, shared_segment_threads,
locks and async_waits came in this way):

1. Make rows/NAME.py with add_rows(bench) and goals(bench), and add it to the import and to
   MODULES below; give its rows a group name of their own, holding a word that no other row's
   name or group holds, so that `run.py --only WORD` runs them alone (--only matches row names
   and group names; "locks" for the groups "locks: ...", not "lock", which "block=False" holds).
2. Each timed loop of the script becomes a row: what it compared against becomes the limit row,
   added first (the harness measures the pair back to back in every trial, in alternating order,
   and reports the median of the per-trial ratios, which replaces the script's own pairing).
   Name the row "varnel ..." through bench.vrow(); the other side through bench.alt() or
   peers.c.row().
3. Objects: the queue, segment or semaphore comes from bench.res (never a fixed key) and the
   varnel object over it from bench.objects(); a varnel object that makes its own kernel object
   appends its id to bench.res.sems (or .shms, .msgs) so that every way out removes it.
4. A row's run(n) returns ns per iteration. A loop that needs setup between timed batches (fill
   a queue, drain it) times only the batches (queue_waits.receives); a figure that is not a
   rate (a deadline's overshoot, a handover) does a fixed number of samples per call whatever n
   and keeps the samples for goals() (queue_waits.overshoots, locks.handover). An awaitable
   wait runs its event loop inside run(n), one loop per call, and times only the awaits:

       def awaited(q, m):
           async def loop(n):
               t0 = time.perf_counter_ns()
               for _ in range(n):
                   q.send(m)
                   await q.receive_async()
               return (time.perf_counter_ns() - t0) / n
           return lambda n: asyncio.run(loop(n))

       # in add_rows, divided by the same pair without the event loop:
       bench.vrow("varnel send(); await receive_async() 64 B", "async waits",
                  "varnel send(); receive() 64 B", lambda: awaited(v.q, b"p" * 64), needs="q")
5. Partner processes: bench.fork(body, cpu) (it dies with us; reap with bench.res.reap(pid));
   threads: bench.threads(makers); C: a case in limit.c (built at run time, peers/c.py).
6. Quick mode (bench.args.quick) must stay short: make fixed sample counts smaller there.
   Free-threaded rows return early when bench.ft_skipped is set (rows/free_threaded.py says why).
7. Drop the script or make it a wrapper over `run.py --only GROUP`; update README
   ("Performance"), docs/performance.rst and benchmarks/RESULTS.md.
"""

from . import (
    async_waits,
    busy_thread,
    free_threaded,
    listing,
    locks,
    message_queue,
    queue_waits,
    round_trip,
    semaphore,
    shared_memory,
    shared_segment_threads,
)

MODULES = [
    semaphore,
    message_queue,
    shared_memory,
    round_trip,
    busy_thread,
    listing,
    free_threaded,
    shared_segment_threads,
    queue_waits,
    locks,
    async_waits,
]
