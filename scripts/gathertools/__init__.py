"""The tools of the gather harness: everything but the C++ program and its libraries.

    bench    the sweep, the main job and compare-builds: launches, statistics, tables
    tuning   the tuner: the library's own algorithms and transport settings, proven on a client
    model    the calibrated cost model: profiles, lower bounds, prediction, fitting, reports
    lab      the network lab's clients: cluster status, the finalize guard, step costs
    report   what the reports share: gnuplot, Markdown blocks, headroom over the bounds
    trace    the message tracer's files read back as a schedule
    paths    where the program, its registry, the scripts and the profiles are

The commands are the thin scripts in scripts/ (and the entry points of pyproject.toml).
Standard library only.
"""
__all__ = ["bench", "tuning", "model", "lab", "report", "trace", "paths"]
