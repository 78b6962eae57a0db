#!/usr/bin/env python3
"""Times the harness's algorithms against the MPI library over sizes and process counts.

Drives the gather program under the MPI launcher, one launch per (algorithm, form,
processes, group of sizes, round); the code is the package in scripts/bench (its opening
comment lists the modules). Every round runs every algorithm once per size group, in an
order that rotates from round to round, so that drift of a shared machine hits all
algorithms alike; with --until-settled the rounds are shuffled and go on for the
routines that may still be the fastest of some cell, until every cell's fastest group is
settled or the time budget is spent. A routine's figure is the median over the launches
of each launch's minimum that gather reports, with a 95% interval of it and the smallest
and largest as its spread; the fastest group of a cell is the fastest routine and every
routine that does not differ from it (bench/stats.py says how that is decided).

Writes a CSV (a cell's rows as soon as its last launch is measured; after a failure the
rows measured so far), prints ranked tables, and on request draws gnuplot PNGs and
writes the tables as Markdown. Standard library only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import *  # noqa: E402,F401,F403  (tools that import sweep find the package's names)
from bench.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
