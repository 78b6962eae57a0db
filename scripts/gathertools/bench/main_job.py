#!/usr/bin/env python3
"""The main job: which algorithm is fastest here, for each operation.

Every algorithm in both forms and the library's collective, verified against the library
and timed at a small and a large size on one process count, through the sweep's own
machinery (gathertools.bench): a few launches of every routine in shuffled order, then more
launches of the routines that may still be the fastest at a size, until every size's
fastest group is settled or the time budget is spent, with a progress line; then one table
per operation, ranked at the large size, with each routine's median over its launches, the
interval of that median, its ratio to the library's and a mark for the fastest group, and
under it the fastest group of each size. Where a calibrated profile matches the run
(--profile, else docs/model's of the process count, placement and library), each median's
ratio to the least time any algorithm could take (x bound, scripts/gathertools/model/bounds.py) too,
and under the table the bound of each size and the term that binds it; a median below its
bound beyond its interval is warned of, naming the term.

Usage: main_job.py [--np N] [--budget SECONDS] [--threshold PERCENT] [--seed N]
                   [--repeats N] [--gather PROGRAM] [--csv FILE] [--timeout SECONDS]
                   [--launcher COMMAND] [--hostfile FILE] [--cluster NAME]
                   [--mpi openmpi|mpich] [--grace SECONDS] [--profile FILE|none]
(the launcher options as the sweep takes them: scripts/sweep.py --help)
"""
import argparse
import math
import os
import sys
from typing import TextIO

from gathertools.lab.cluster import link_for, link_text
from gathertools.model.bounds import TERM_TEXT, add_profile_argument, below
from . import cli, stats
from .console import BenchError, clock, failed, say
from .job import new_seed, sweep
from .job import SweepSettings
from .registry import FORMS, OPERATIONS, TITLES
from .rows import Row
from .tables import budget_text, fastest_line, hangs_text, interval_text, plural, ratio_text

NAME = "main job"
SMALL, LARGE = 1000, 1000000
# The budget on 4 processes; more processes take longer per launch.
BUDGET_SECONDS = 200
# A size's columns in the tables: ms and mark, interval, ratio and a gap; with bounds
# also the ratio to the bound.
CELL_WIDTH = 43
BOUND_WIDTH = 9


def default_budget(processes: int) -> float:
    return BUDGET_SECONDS * max(1.0, processes / 4)


def arguments(argv: list[str]) -> argparse.Namespace:
    parser = cli.Parser(prog="main_job.py", description=__doc__.split("\n")[0])
    parser.add_argument("--np", type=cli.positive, default=4, help="processes (default 4)")
    cli.add_settling_arguments(
        parser, f"seconds it may measure (default {BUDGET_SECONDS} on up to 4 processes, in "
                f"proportion above)",
        "launches of every routine before it decides which may still be fastest (default 3)")
    parser.add_argument("--gather", help="the gather program (default $GATHER_EXE, else "
                                         "build/gather, or build-mpich/gather with --mpi mpich)")
    cli.add_launcher_arguments(parser)
    parser.add_argument("--csv", default=os.devnull, help="also write the sweep's CSV here")
    parser.add_argument("--timeout", type=cli.positive, default=120,
                        help="seconds one launch may take (default 120)")
    add_profile_argument(parser)
    return parser.parse_args(argv)


def over_text(ratio: float) -> str:
    """A ratio to the bound: two decimals, none from 100 up, two digits below 0.1."""
    if math.isnan(ratio):
        return "-"
    return f"{ratio:.2g}" if ratio < 0.1 else f"{ratio:.2f}" if ratio < 100 else f"{ratio:.0f}"


def cell_text(r: Row | None, marked: bool, bounded: bool = False) -> str:
    """A routine's figures at one size: median (marked if in the fastest group), interval
    (or, too few launches for it, the range in parentheses), ratio to the library and, with
    bounded, to the bound."""
    if r is None:
        return f"{'':>{CELL_WIDTH + (BOUND_WIDTH if bounded else 0)}}"
    mark = "*" if marked else " "
    spread = interval_text(r.ci_low, r.ci_high, 4) if r.has_interval \
        else f"({interval_text(r.min_ms, r.max_ms, 4)})"
    ratio = "" if r.is_baseline else ratio_text(r.ratio)
    over = f"{over_text(r.bound.over(r.median_ms)) if r.bound else '':>{BOUND_WIDTH}}" \
        if bounded else ""
    return f"{r.median_ms:>11.4f}{mark} {spread:>19} {ratio:>6}{over}{'':>3}"


def table(operation: str, processes: int, rows: list, stream: TextIO) -> None:
    """One operation's routines, ranked at the large size, fastest first, and the fastest
    group of each size."""
    by_label: dict = {}
    for r in rows:
        by_label.setdefault(r.label, {})[r.elements] = r

    def rank_key(label):
        at = by_label[label]
        large = at.get(LARGE)
        return (large is None, large.median_ms if large else 0.0, label)

    labels = sorted(by_label, key=rank_key)
    bounded = any(r.bound is not None for r in rows)
    width = CELL_WIDTH + (BOUND_WIDTH if bounded else 0)
    title = f"{TITLES[operation]} on {processes} processes"
    bound_words = " and over the bound (the least time any algorithm could take here)" \
        if bounded else ""
    print(f"\n{title}: median of the launches' best calls, its {stats.LEVEL:.0%} interval, and "
          f"over the library's (mpi){bound_words}: below 1 is faster; * marks the fastest group",
          file=stream)
    heading = "".join(f"{f'{n} elements':>{width - 3}}{'':>3}" for n in (SMALL, LARGE))
    print(f"{'':>24}{heading}".rstrip(), file=stream)
    size_head = (f"{'ms':>11}  {f'{stats.LEVEL:.0%} interval':>19} {'x mpi':>6}"
                 + (f"{'x bound':>{BOUND_WIDTH}}" if bounded else "") + f"{'':>3}")
    print((f"{'':>4}{'routine':<12}{'launches':>8}" + size_head * 2).rstrip(), file=stream)
    for place, label in enumerate(labels, 1):
        at = by_label[label]
        launches = max(r.runs for r in at.values())
        cells = "".join(cell_text(at.get(n), at.get(n) is not None and at[n].in_group,
                                  bounded) for n in (SMALL, LARGE))
        print(f"{place:>3} {label:<12}{launches:>8}{cells}".rstrip(), file=stream)
    for n in (SMALL, LARGE):
        timed = sorted((r for r in rows if r.elements == n and r.in_group),
                       key=lambda r: (r.median_ms, r.label))
        if timed:
            print(fastest_line(n, [r.label for r in timed]), file=stream)
    if any(not r.has_interval for r in rows):
        print(f"    (low-high): the range of fewer than {stats.launches_for_interval()} "
              f"launches, too few for a {stats.LEVEL:.0%} interval", file=stream)
    for n in (SMALL, LARGE):
        b = next((r.bound for r in rows if r.elements == n and r.bound is not None), None)
        if b is not None:
            print(f"    bound at {n} elements: {b.ms:.6g} ms, {b.detail or TERM_TEXT[b.term]}",
                  file=stream)


def bound_warnings(rows: list) -> list[str]:
    """A line for each median below its bound beyond its interval (or range), naming the
    term: the bound or the profile is wrong there."""
    lines = []
    for r in rows:
        if below(r.upper_ms, r.bound):
            lines.append(f"warning: {TITLES[r.operation]} {r.label} at {r.elements} elements: "
                         f"median {r.median_ms:.6g} ms, up to {r.upper_ms:.6g} ms, lies below "
                         f"its bound of {r.bound.ms:.6g} ms ({r.bound.term}: "
                         f"{TERM_TEXT[r.bound.term]}): the profile's figures for that term, "
                         f"or the bound, are wrong")
    return lines


def settings_of(options: argparse.Namespace, budget: float, seed: int) -> SweepSettings:
    """The sweep the main job runs: every routine in both forms at SMALL and LARGE on
    options.np processes, verified, until settled; one launch configuration of its
    launcher options."""
    launch, registry = cli.prepare_launches(options)
    return SweepSettings(
        launch=launch, registry=registry, operations=OPERATIONS, types=tuple(registry.types),
        forms=FORMS, np=(options.np,), sizes=(SMALL, LARGE), csv=options.csv,
        iterations="auto", repeats=options.repeats, threshold=options.threshold, verify=True,
        until_settled=True, budget=budget, seed=seed,
        bounds=cli.run_bounds(options.profile, registry, launch.link, [options.np], NAME),
        name=NAME, say_seed=False)


def main(argv: list[str] | None = None) -> int:
    try:
        options = arguments(sys.argv[1:] if argv is None else argv)
        budget = default_budget(options.np) if options.budget is None else options.budget
        seed = new_seed() if options.seed is None else options.seed
        settings = settings_of(options, budget, seed)
        library = f" ({settings.registry.library})" if settings.registry.library else ""
        print(f"Every routine on {options.np} processes{library}: verified against the "
              f"library at {SMALL} elements, then timed at {SMALL} and {LARGE} elements per "
              f"process (best of several calls per launch)", flush=True)
        link = link_for(settings.link, options.np)
        if link:
            print(f"Across the test cluster {options.cluster}: {link_text(link)}", flush=True)
        print(f"{options.repeats} launches of each in shuffled order (seed {seed}; "
              f"--seed {seed} shuffles alike), then more of those that may still be "
              f"fastest, until every fastest group is settled or {budget:g} s are "
              f"spent", flush=True)
        result = sweep(settings, [])
    except (BenchError, KeyboardInterrupt, OSError) as error:
        return failed(error, NAME)
    rows = result.rows
    for operation in settings.operations:
        selected = [r for r in rows if r.operation == operation]
        if selected:
            table(operation, options.np, selected, sys.stdout)
    for line in bound_warnings(rows):
        say(line, NAME)
    routines = len({(r.operation, r.label) for r in rows})
    outcome = result.outcome
    assert outcome is not None  # the main job always settles
    print(f"\n{routines} routines verified and timed in {plural(outcome.launches, 'launch')} "
          f"({plural(outcome.rounds, 'round')}, {clock(outcome.seconds)}).")
    for text in ([] if outcome.settled else [budget_text(budget, result)]) + (
            [hangs_text(result.finalize_hangs, result.launches, settings.launch.grace)]
            if result.finalize_hangs else []):
        print(text[0].upper() + text[1:] + ".")
    return 0


if __name__ == "__main__":
    sys.exit(main())
