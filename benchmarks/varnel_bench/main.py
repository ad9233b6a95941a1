"""The command line: builds the rows, measures them and prints the report."""

from __future__ import annotations

import argparse
import json
import platform
import signal
import sys

from . import report
from .harness import Bench
from .kernel import Resources
from .timing import measure, on_alarm


def main(description: str = "varnel benchmarks") -> int:
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--quick", action="store_true", help="a short run that proves the harness works")
    p.add_argument("--trials", type=int, help="trials per row (default 21, quick 3)")
    p.add_argument("--target", type=float, help="seconds per row and trial (default 0.08)")
    p.add_argument("--cpus", help="CPU for the benchmark, its partner process and the busy thread")
    p.add_argument("--json", help="write the raw figures to this file")
    p.add_argument("--markdown", help="write the table as Markdown to this file")
    p.add_argument("--chart", default="varnel-bench.png", help="PNG chart (needs matplotlib)")
    p.add_argument("--no-chart", action="store_true")
    p.add_argument("--only", help="only the rows whose names or groups contain one of these "
                                  "words (comma-separated), with their limit rows")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--compare", metavar="SO",
                   help="another build of the module (a _varnel*.so file): every varnel row is "
                        "measured a second time with it, right after the row in each trial, and "
                        "the report compares the two trial by trial")
    args = p.parse_args()

    signal.signal(signal.SIGALRM, on_alarm)
    # Also when started from a shell that ignores SIGINT in background jobs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(128 + s))
    signal.signal(signal.SIGHUP, lambda s, f: sys.exit(128 + s))
    res = Resources()
    try:
        bench = Bench(args, res)
        bench.setup()
        if args.only:
            keys = args.only.split(",")
            keep = {r.name for r in bench.rows
                    if any(k in r.name or k in r.group for k in keys)}
            keep |= {r.limit for r in bench.rows if r.name in keep and r.limit}
            bench.rows = [r for r in bench.rows if r.name in keep]
        measure(bench)
        print()
        print(f"varnel {getattr(bench.varnel, '__version__', '(not importable)')}, "
              f"Python {platform.python_version()}, {platform.machine()}, "
              f"CPUs {bench.cpus[0]}/{bench.cpus[1]}/{bench.cpus[2]} "
              f"(benchmark/partner/busy thread), {'quick' if args.quick else 'full'} run")
        print(report.table(bench))
        print()
        if bench.compared is not None:
            print(f"This build against {bench.compared.__file__} (median of the per-trial time "
                  "ratios; slower or faster only when the whole interval lies past 1):")
            print(report.comparison_table(bench, markdown=False))
            print()
        for note in bench.notes:
            print(f"note: {note}")
        if bench.notes:
            print()
        print("varnel against the alternatives (times faster; < 1 means slower):")
        for a, b, r in report.peers(bench):
            if r is not None:
                print(f"  {a:<34} vs {b:<40} {r:6.2f}x")
        figures = report.report(bench)
        if not args.quick:
            print()
            print("Goals:")
            for name, figure, met in report.goals(bench):
                mark = {True: "met", False: "MISSED", None: "n/a"}[met]
                print(f"  {mark:<7} {name:<45} {figure}")
            ref = bench.by_name.get("interpreter: len(b); len(b), busy thread")
            if ref is not None and ref.ratio() is not None:
                print("  (the interpreter alone slows by "
                      f"{ref.ratio():.2f}x with a busy thread: the two threads share its lock)")
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(report.markdown(bench))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
        if not args.no_chart and report.chart(bench, args.chart):
            print(f"\nchart: {args.chart}")
        failed = [r for r in bench.rows if r.error]
        if failed:
            print(f"\n{len(failed)} rows failed", file=sys.stderr)
            return 1
        return 0
    finally:
        res.close()
