"""What a run prints and writes: the table of rows, the comparison with another build, varnel
against the alternatives, the goals, the JSON report and the chart."""

from __future__ import annotations

import platform
import statistics
import sys
from typing import TYPE_CHECKING

from . import rows as row_modules
from .kernel import LISTED
from .peers.perl import PERL_SEM, perl_msg
from .rows.free_threaded import FT_C_MANY, FT_C_ONE, FT_MANY, FT_ONE, FT_THREADS
from .rows.message_queue import MSG_SIZES
from .timing import Row, median_interval, ratio_between

if TYPE_CHECKING:
    from .harness import Bench

Goal = tuple[str, str, "bool | None"]


def table(bench: "Bench") -> str:
    lines = []
    w = max(len(r.name) for r in bench.rows) + 2
    head = f"{'row':<{w}}{'median':>12}{'spread':>9}{'x limit':>9}  vs"
    lines.append(head)
    lines.append("-" * (len(head) + 30))
    group = None
    for r in bench.rows:
        if r.group != group:
            group = r.group
            lines.append(f"[{group}]")
        if r.error:
            lines.append(f"{r.name:<{w}}{'n/a':>12}   {r.error}")
            continue
        med = r.median()
        if r.unit_bytes:
            cell = f"{med / 1e6:8.2f} ms"
        else:
            cell = f"{med:8.0f} ns" if med >= 100 else f"{med:8.1f} ns"
        ratio = r.ratio()
        rcell = f"{ratio:8.2f}x" if ratio is not None else " " * 9
        note = ""
        if r.unit_bytes:
            note = f"{r.unit_bytes / med:5.2f} GB/s"
        lines.append(f"{r.name:<{w}}{cell:>12}{r.spread() * 100:8.1f}%{rcell}  {note}"
                     f"{'  (vs ' + r.limit + ')' if r.limit and not note else ''}")
    return "\n".join(lines)


def markdown(bench: "Bench") -> str:
    out = ["| row | median | spread | x its limit | limit row |", "|---|---:|---:|---:|---|"]
    for r in bench.rows:
        if r.error:
            out.append(f"| {r.name} | n/a | | | {r.error} |")
            continue
        med = r.median()
        cell = f"{med / 1e6:.2f} ms ({r.unit_bytes / med:.2f} GB/s)" if r.unit_bytes \
            else _cell(r)
        ratio = r.ratio()
        out.append(f"| {r.name} | {cell} | {r.spread() * 100:.1f}% | "
                   f"{'' if ratio is None else f'{ratio:.2f}x'} | {r.limit or ''} |")
    out += ["", "| varnel | against | times faster |", "|---|---|---:|"]
    out += [f"| {a} | {b} | {r:.2f}x |" for a, b, r in peers(bench) if r is not None]
    if bench.compared is not None:
        out += ["", f"Against {bench.compared.__file__}:", "", comparison_table(bench, True)]
    if bench.notes:
        out += [""] + [f"Note: {note}" for note in bench.notes]
    if not bench.args.quick:
        out += ["", "| goal | figure | met |", "|---|---|---|"]
        out += [f"| {n} | {f} | {dict([(True, 'yes'), (False, '**no**'), (None, 'n/a')])[m]} |"
                for n, f, m in goals(bench)]
    return "\n".join(out) + "\n"


def comparisons(bench: "Bench") -> list[tuple[Row, Row, float, float, float, str]]:
    """With --compare: each varnel row against its twin, as the median of the per-trial
    ratios time(this build) / time(compared build), its interval (median_interval), and
    "slower" or "faster" only when the whole interval lies on that side of 1, "same"
    (within the noise) otherwise."""
    out = []
    for twin in bench.rows:
        row = bench.by_name.get(twin.twin_of or "")
        if row is None or row.error or twin.error or not row.trials:
            continue
        if len(row.trials) != len(twin.trials):
            continue
        ratios = [a / b for a, b in zip(row.trials, twin.trials)]
        lo, hi = median_interval(ratios)
        verdict = "slower" if lo > 1 else "faster" if hi < 1 else "same"
        out.append((row, twin, statistics.median(ratios), lo, hi, verdict))
    return out


def _cell(r: Row) -> str:
    med = r.median()
    if r.unit_bytes:
        return f"{med / 1e6:.2f} ms"
    return f"{med:,.0f} ns" if med >= 100 else f"{med:.1f} ns"


def comparison_table(bench: "Bench", markdown: bool) -> str:
    rows = comparisons(bench)
    if markdown:
        out = ["| row | this build | compared build | this / compared | 95% interval | |",
               "|---|---:|---:|---:|---|---|"]
        for row, twin, r, lo, hi, verdict in rows:
            out.append(f"| {row.name} | {_cell(row)} | {_cell(twin)} | {r:.3f} | "
                       f"{lo:.3f} - {hi:.3f} | {verdict} |")
        return "\n".join(out)
    w = max((len(r[0].name) for r in rows), default=10) + 2
    out = [f"{'row':<{w}}{'this':>12}{'compared':>12}{'ratio':>8}  95% interval"]
    for row, twin, r, lo, hi, verdict in rows:
        out.append(f"{row.name:<{w}}{_cell(row):>12}{_cell(twin):>12}{r:8.3f}  "
                   f"{lo:.3f} - {hi:.3f}  {verdict}")
    return "\n".join(out)


PEERS = [
    ("varnel acquire(); release()", "ctypes semop pair"),
    ("varnel acquire(); release()", "multiprocessing.Semaphore pair"),
    ("varnel queue round trip 64 B", "os.pipe round trip 64 B"),
    ("varnel queue round trip 64 B", "multiprocessing.Pipe round trip 64 B"),
    ("varnel queue round trip 64 B", "multiprocessing.Queue round trip 64 B"),
    ("varnel semaphore round trip", "os.pipe round trip 64 B"),
    ("varnel write(b)", "mmap slice assignment"),
    ("varnel memoryview in", "shared_memory buf in"),
    ("varnel memoryview out", "shared_memory buf out"),
    ("varnel read()", "mmap slice read"),
    ("varnel read()", "shared_memory bytes(buf)"),
    ("varnel read()", "C copy out into new memory"),
]


def peers(bench: "Bench") -> list[tuple[str, str, float | None]]:
    """Row a against row b, as 'a is N times faster than b' (time(b) / time(a))."""
    return [(a, b, ratio_between(bench.by_name, b, a)) for a, b in PEERS]


def goals(bench: "Bench") -> list[Goal]:
    g: list[Goal] = []
    by_name = bench.by_name

    def between(a: str, b: str) -> float | None:
        return ratio_between(by_name, a, b)

    def at_most(label: str, row: str, bound: float) -> None:
        r = by_name[row].ratio()
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{r:.2f}x (<= {bound}x)", r <= bound))

    at_most("semaphore pair", "varnel acquire(); release()", 1.35)
    at_most("semaphore pair, block=False", "varnel pair, block=False", 1.35)
    at_most("semaphore pair, undo=True", "varnel pair, undo=True", 1.35)
    at_most("set operate() pair, 2 semaphores", "varnel set operate() pair", 1.15)
    at_most("with sem:", "varnel with sem:", 1.45)
    for size in MSG_SIZES:
        at_most(f"message pair {size} B", f"varnel send(); receive() {size} B", 1.4)
    at_most("read(64, 64)", "varnel read(64, 64)", 1.25)
    at_most("write(b, 64)", "varnel write(b, 64)", 1.25)
    for row in ("varnel write(b)", "varnel read()", "varnel memoryview in",
                "varnel memoryview out"):
        r = by_name[row].ratio()
        label = f"{bench.copy_bytes >> 20} MiB {row[len('varnel '):]}"
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{1 / r:.3f} of the C copy (>= 0.95)", 1 / r >= 0.95))
    # read() returns a new bytes object, so its least work also faults in fresh pages; this
    # line compares it with a C loop that does that too.
    r = between("varnel read()", "C copy out into new memory")
    label = f"{bench.copy_bytes >> 20} MiB read() vs C copy into new memory"
    if r is None:
        g.append((label, "not measured", None))
    else:
        g.append((label, f"{1 / r:.3f} of that C copy (>= 0.95)", 1 / r >= 0.95))
    at_most("semaphore round trip", "varnel semaphore round trip", 1.10)
    at_most("queue round trip", "varnel queue round trip 64 B", 1.10)

    def faster(label: str, a: str, b: str, factor: float) -> None:
        r = between(b, a)
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{r:.2f}x faster (>= {factor}x)", r >= factor))

    faster("queue round trip vs multiprocessing.Pipe", "varnel queue round trip 64 B",
           "multiprocessing.Pipe round trip 64 B", 1.0)
    faster("queue round trip vs multiprocessing.Queue", "varnel queue round trip 64 B",
           "multiprocessing.Queue round trip 64 B", 3.0)
    faster("semaphore pair vs ctypes semop", "varnel acquire(); release()",
           "ctypes semop pair", 2.5)
    # How far any binding can get ahead of ctypes here: the C loop itself against it.
    bound = between("ctypes semop pair", "C semop pair")
    if bound is not None and g[-1][2] is not None:
        g[-1] = (g[-1][0], g[-1][1] + f"; the C loop itself: {bound:.2f}x", g[-1][2])

    # Against the thinnest binding in another language: the same loops in Perl, trial by trial.
    def against_perl(label: str, row: str, perl_row: str, bound: float) -> None:
        r = between(row, perl_row) if perl_row in by_name else None
        if r is None:
            g.append((label, "not measured", None))
        else:
            g.append((label, f"{r:.3f}x Perl (<= {bound}x)", r <= bound))

    against_perl("semaphore pair vs Perl", "varnel acquire(); release()", PERL_SEM, 1.02)
    for size in MSG_SIZES:
        against_perl(f"message pair {size} B vs Perl", f"varnel send(); receive() {size} B",
                     perl_msg(size), 1.05)
    at_most("semaphore pair, busy thread", "varnel acquire(); release(), busy thread", 2.0)
    at_most("message pair 64 B, busy thread", "varnel send(); receive() 64 B, busy thread",
            2.0)
    at_most(f"listing {LISTED} of each kind vs parsing /proc/sysvipc",
            f"varnel list_*(), {LISTED} of each", 1.0)

    label = f"{FT_THREADS} threads, own semaphores, against 1 thread"
    r = between(FT_ONE, FT_MANY) if FT_MANY in by_name else None
    if r is None:
        g.append((label, bench.ft_skipped or "not measured", None))
    else:
        figure = f"{r:.2f}x the throughput (>= 3.5x)"
        bound = between(FT_C_ONE, FT_C_MANY)
        if bound is not None:
            figure += f"; the C loop itself: {bound:.2f}x"
        g.append((label, figure, r >= 3.5))

    # The goals of the rows modules that bring their own.
    for module in row_modules.MODULES:
        more = getattr(module, "goals", None)
        if more is not None:
            g.extend(more(bench))

    if bench.compared is not None:
        cmp = comparisons(bench)
        slower = [row.name for row, _, _, _, _, verdict in cmp if verdict == "slower"]
        figure = f"{len(cmp)} rows compared, {len(slower)} slower"
        if slower:
            figure += ": " + ", ".join(slower)
        g.append(("no varnel row slower than the compared build", figure,
                  not slower if cmp else None))
    return g


def report(bench: "Bench") -> dict:
    return {
        "mode": "quick" if bench.args.quick else "full",
        "python": sys.version,
        "platform": platform.platform(),
        "machine": platform.machine(),
        "cpus": {"benchmark": bench.cpus[0], "partner": bench.cpus[1], "busy": bench.cpus[2]},
        "varnel": getattr(bench.varnel, "__version__", None),
        "varnel_error": bench.varnel_error,
        "copy_bytes": bench.copy_bytes,
        "kernel_objects": {"sem": bench.res.sems, "shm": bench.res.shms, "msg": bench.res.msgs},
        "rows": [
            {
                "name": r.name,
                "group": r.group,
                "kind": r.kind,
                "limit": r.limit,
                "iterations": r.iterations,
                "trials_ns": r.trials,
                "median_ns": r.median() if r.trials else None,
                "spread": r.spread() if r.trials else None,
                "ratios_to_limit": r.ratios,
                "ratio_to_limit": r.ratio(),
                "error": r.error,
            }
            for r in bench.rows
        ],
        "peers": [{"row": a, "against": b, "times_faster": r} for a, b, r in peers(bench)],
        "compared": None if bench.compared is None else {
            "module": getattr(bench.compared, "__file__", None),
            "rows": [{"row": row.name, "ratio": r, "interval": [lo, hi], "verdict": verdict}
                     for row, _, r, lo, hi, verdict in comparisons(bench)],
        },
        "notes": bench.notes,
        "goals": [{"goal": n, "figure": f, "met": m} for n, f, m in goals(bench)],
    }


def chart(bench: "Bench", path: str) -> bool:
    try:
        import matplotlib  # noqa: PLC0415

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt  # noqa: PLC0415
    except ImportError:
        return False
    rows = [r for r in bench.rows if r.ratio() is not None]
    colours = {"varnel": "tab:blue", "alternative": "tab:orange", "reference": "tab:gray"}
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.5))
    ys = range(len(rows))
    ax.barh(list(ys), [r.ratio() for r in rows], color=[colours[r.kind] for r in rows])
    ax.set_yticks(list(ys), [f"{r.name}  (/ {r.limit})" for r in rows], fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("time relative to its limit row (median of per-trial ratios; 1 = the limit)")
    ax.set_title(f"varnel benchmarks ({'quick' if bench.args.quick else 'full'} run)")
    fig.subplots_adjust(left=0.45, right=0.97)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
