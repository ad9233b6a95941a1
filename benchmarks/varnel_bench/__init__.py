"""The benchmark harness behind benchmarks/run.py, by concern:

    main.py      the command line and the printed report's order
    harness.py   Bench: the run's state, the rows list, varnel objects (twice with --compare),
                 partner processes, busy threads, threads and private IPC namespaces
    timing.py    compiled loops (timed), Row, calibration and the interleaved trials
    kernel.py    kernel objects made through libc, and their removal on every way out
    shared.py    the kernel and varnel objects that several groups of rows share
    rows/        the rows, one module per kind or kind of measurement (how a new module plugs
                 in: rows/__init__.py)
    peers/       what varnel is measured against: C (limit.c), Perl (limit.pl), ctypes,
                 multiprocessing, pipes and mmap
    report.py    the table, the comparison with another build, the alternatives, the goals, the
                 JSON report and the chart
"""
