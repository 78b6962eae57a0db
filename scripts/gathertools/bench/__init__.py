"""Times the harness's algorithms against the MPI library over sizes and process counts.

Drives the gather program under the MPI launcher, one launch per (algorithm, form,
processes, group of sizes, round); the code is this package (its opening
comment lists the modules). Every round runs every algorithm once per size group, in an
order that rotates from round to round, so that drift of a shared machine hits all
algorithms alike; with --until-settled the rounds are shuffled and go on for the
routines that may still be the fastest of some cell, until every cell's fastest group is
settled or the time budget is spent. A routine's figure is the median over the launches
of each launch's minimum that gather reports, with a 95% interval of it and the smallest
and largest as its spread; the fastest group of a cell is the fastest routine and every
routine that does not differ from it (stats.py says how that is decided).

Writes a CSV (a cell's rows as soon as its last launch is measured; after a failure the
rows measured so far), prints ranked tables, and on request draws gnuplot PNGs and
writes the tables as Markdown. Standard library only.

The sweep, the main job (main_job, scripts/main_job.py) and the side-by-side timing of
builds (compare, scripts/compare-builds.py), and what the tuner and the model take from them:

    registry     the program's routines (registry.json) and the library's algorithms
    environment  the MPI environment of benchmark launches (scripts/mpi.env, bench.env)
    launching    one launch of gather -p under the MPI launcher, and the launch paths
    plan         sizes, launch groups, the routines of each cell and what is skipped
    stats        medians, their intervals, comparisons and fastest groups
    measure      rounds of launches: fixed, or until the fastest groups settle
    rows         a sweep's rows and its CSV
    job          one sweep: plan, launches, rows
    tables       ranked tables as text
    console      one-line errors, notes and the progress line
    cli          the sweep's command line (scripts/sweep.py) and the argument types shared
    main_job     the main job (scripts/main_job.py, scripts/run.sh)
    compare      builds timed side by side (scripts/compare-builds.py)
"""
__all__ = ["registry", "environment", "launching", "plan", "stats", "measure", "rows", "job",
           "tables", "console", "cli", "main_job", "compare"]
