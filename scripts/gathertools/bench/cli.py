"""The sweep's command line (scripts/sweep.py) and the argument types the other tools share."""
import argparse
import math
import os
import re
import sys
from typing import Callable, NoReturn, Sequence

from gathertools.lab.cluster import MAPPINGS
from gathertools.model.bounds import Bounds, add_profile_argument
from gathertools.paths import CLUSTER_SCRIPT, build_directory
from gathertools.report.headroom import plot_headroom, read_tuned
from gathertools.report.markdown import markdown
from gathertools.report.gnuplot import ensure_gnuplot
from gathertools.report.plots import plot
from . import stats
from .console import BenchError, UsageError, failed, say
from .job import SweepSettings, sweep
from .launching import (FINALIZE_GRACE, LIBRARY_NAMES, LaunchConfig, MPICH,
                        OPENMPI, launch_config, library_of)
from .plan import parse_sizes
from .registry import FORMS, OPERATIONS, Registry, select_library_variants
from .rows import read_rows
from .tables import budget_text, hangs_text, print_tables

# The name the tool's lines on standard error begin with.
NAME = "sweep"
# How long sweep --until-settled may measure unless told: the bound on its launches.
SWEEP_BUDGET = 3600


class Parser(argparse.ArgumentParser):
    """Argument errors end the tool with one line and exit status 2."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)



def add_map_by_argument(parser: argparse.ArgumentParser) -> None:
    """--map-by, as every tool that launches across a cluster takes it."""
    parser.add_argument("--map-by", choices=MAPPINGS, metavar="node|slot",
                        help="across a cluster, how ranks are placed on its hosts: node deals "
                             "them round-robin, slot fills each host's slots before the next "
                             "(default node); recorded in the CSV")


def word_list(allowed: Sequence[str] | None, what: str) -> Callable[[str], list[str]]:
    """A comma list of words; allowed None leaves checking them to check_words."""
    def parse(text):
        words = [w for w in text.split(",") if w]
        bad = [w for w in words if allowed is not None and w not in allowed]
        if bad:
            raise argparse.ArgumentTypeError(
                f"unknown {what} {bad[0]!r} (choose from {', '.join(allowed)})")
        if not words:
            raise argparse.ArgumentTypeError(f"no {what} in {text!r}")
        return list(dict.fromkeys(words))
    return parse


def process_counts(text: str) -> list[int]:
    counts = []
    for word in text.split(","):
        if not word.isdigit() or int(word) < 1:
            raise argparse.ArgumentTypeError(f"{word!r} is not a process count of at least 1")
        counts.append(int(word))
    return sorted(set(counts))


def sizes_argument(text: str) -> list[int]:
    try:
        sizes = parse_sizes(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))
    if not sizes:
        raise argparse.ArgumentTypeError(f"{text!r} gives no sizes")
    if sizes[-1] > 2 ** 31 - 1:
        raise argparse.ArgumentTypeError(f"{sizes[-1]} elements is more than gather takes")
    return sizes


def positive(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least 1")
    return int(text)


def number(text: str) -> float:
    """text as a number; nan for words that are none."""
    try:
        return float(text)
    except ValueError:
        return math.nan


def seconds(text: str) -> float:
    """A number of seconds above 0 (--budget)."""
    value = number(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds above 0")
    return value


def threshold_argument(text: str) -> float:
    """A percentage of at least 0 (--threshold 3 for 3%), as a fraction."""
    value = number(text)
    if not 0 <= value < 100:
        raise argparse.ArgumentTypeError(f"{text!r} is not a percentage from 0 to below 100")
    return value / 100


def seed_argument(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least 0")
    return int(text)


def add_settling_arguments(parser: argparse.ArgumentParser, budget_help: str,
                           repeats_help: str) -> None:
    """The options of repeating until the fastest groups settle (the sweep, the main job)."""
    parser.add_argument("--repeats", type=positive, default=3, help=repeats_help)
    parser.add_argument("--budget", type=seconds, metavar="SECONDS", help=budget_help)
    parser.add_argument("--threshold", type=threshold_argument, default=stats.THRESHOLD,
                        metavar="PERCENT",
                        help=f"routines differ only by more than this many percent (default "
                             f"{stats.THRESHOLD * 100:g}) and beyond noise at "
                             f"{stats.LEVEL * 100:g}%%")
    parser.add_argument("--seed", type=seed_argument,
                        help="seed of the shuffled launch order (default: a new one, printed)")


def iterations_argument(text: str) -> str:
    if text == "auto":
        return text
    return str(positive(text))


def default_gather(mpi: str | None = None) -> str:
    """$GATHER_EXE, else the program of the library's build directory (build/ for Open MPI in
    the source tree; the installed copy's own)."""
    if os.environ.get("GATHER_EXE"):
        return os.environ["GATHER_EXE"]
    return os.path.join(build_directory(mpi or OPENMPI), "gather")


def add_launcher_arguments(parser: argparse.ArgumentParser) -> None:
    """How launches reach their processes: the options the sweep, the main job and the
    tuner share. prepare_launches completes them once the program is known."""
    parser.add_argument("--launcher", "--mpirun", dest="mpirun", metavar="COMMAND",
                        help="the MPI launcher, as words: mpirun, mpiexec or srun with options "
                             "of its own (srun takes the process count as -n P, the others as "
                             "-np P); default $MPIEXEC, else mpirun (mpiexec.mpich with --mpi "
                             "mpich). With --cluster it runs on the cluster's first host as on "
                             "a login node (scripts/cluster.sh shell)")
    parser.add_argument("--hostfile", metavar="FILE",
                        help="the hosts to launch on: mpirun --hostfile FILE (MPICH: mpiexec "
                             "-f FILE)")
    parser.add_argument("--cluster", metavar="NAME",
                        help="launch across the test cluster NAME (scripts/cluster.sh run, or "
                             "the launcher named from the cluster's first host, placing ranks "
                             "by --map-by over the hosts) and record its link profile in the "
                             "CSV and the tables")
    add_map_by_argument(parser)
    parser.add_argument("--mpi", choices=(OPENMPI, MPICH),
                        help="the MPI library of the program (default: the one its registry "
                             "names)")
    parser.add_argument("--grace", type=seconds, default=FINALIZE_GRACE, metavar="SECONDS",
                        help=f"a launch still running this long after its results are in is "
                             f"ended as hung in MPI_Finalize, its results kept and counted "
                             f"(default {FINALIZE_GRACE:g})")
    parser.add_argument("--cluster-script", default=CLUSTER_SCRIPT, help=argparse.SUPPRESS)


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = Parser(
        prog="sweep.py",
        description="Times the gather harness's algorithms against the MPI library over "
                    "sizes and process counts; writes a CSV, ranked tables and plots.")
    parser.add_argument("--operations", type=word_list(OPERATIONS, "operation"),
                        default=list(OPERATIONS), help="OPERATION words (default: all three)")
    parser.add_argument("--types", type=word_list(None, "TYPE word"),
                        help="TYPE words (default: all, mpi included)")
    parser.add_argument("--forms", type=word_list(FORMS, "form"), default=list(FORMS),
                        help="non-blocking, blocking or both (default)")
    parser.add_argument("--np", type=process_counts, default=[2, 4, 8],
                        help="process counts (default 2,4,8)")
    parser.add_argument("--sizes", type=sizes_argument, default=parse_sizes("1:1000000:10"),
                        help="elements per process: a list, or MIN:MAX:FACTOR "
                             "(default 1:1000000:10)")
    parser.add_argument("--iterations", type=iterations_argument, default="auto",
                        help="timed calls per launch, or auto: 50 up to 10^3 elements, 20 up to "
                             "10^5, 10 above (default auto)")
    parser.add_argument("--until-settled", action="store_true",
                        help="after the rounds of --repeats, launch again the routines that may "
                             "still be fastest of a cell, until every fastest group is settled "
                             "or the budget is spent; launches in shuffled order")
    add_settling_arguments(parser, f"with --until-settled: seconds it may measure (default "
                                   f"{SWEEP_BUDGET})",
                           "rounds, launches per routine and size (default 3); with "
                           "--until-settled the rounds before it decides")
    parser.add_argument("--mpi-algorithms", default="none", metavar="SPEC",
                        help="library algorithms to add as baselines (Open MPI): none, matched "
                             "(those that correspond to hand-written ones), all, or a list of "
                             "names, each optionally OPERATION:NAME (default none)")
    parser.add_argument("--csv", default="sweep.csv", help="CSV to write (default sweep.csv)")
    parser.add_argument("--plots", metavar="DIR", help="draw PNG plots into DIR (gnuplot)")
    parser.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    parser.add_argument("--plot-link", metavar="PATH",
                        help="where the Markdown links the plots (default: the plot directory "
                             "relative to the Markdown file)")
    parser.add_argument("--from-csv", metavar="FILE",
                        help="measure nothing: tables, plots and Markdown from an earlier CSV")
    parser.add_argument("--gather",
                        help="the gather program (default $GATHER_EXE, else build/gather, or "
                             "build-mpich/gather with --mpi mpich), with its registry.json "
                             "beside it")
    add_launcher_arguments(parser)
    parser.add_argument("--ompi-info", default="ompi_info", help=argparse.SUPPRESS)
    parser.add_argument("--pin", metavar="LIST", type=core_list,
                        help="run process k on the k-th core of LIST (as taskset -c takes it: "
                             "4-11), through scripts/pin-rank.sh; not across a cluster")
    parser.add_argument("--rank-cpus", metavar="LIST", type=core_list,
                        help="across a cluster, run every job's ranks on these cores "
                             "(cluster.sh run --rank-cpus; default: the cluster's own)")
    parser.add_argument("--timeout", type=positive, default=600,
                        help="seconds one launch may take (default 600)")
    parser.add_argument("--verify", action="store_true",
                        help="verify each routine (-v) at the first size of every launch")
    parser.add_argument("--quiet", action="store_true", help="print no ranked tables")
    add_profile_argument(parser)
    parser.add_argument("--tuned", action="append", default=[], metavar="CSV",
                        help="a tuner's tuning.csv whose tuned library the headroom plots and "
                             "tables show beside the sweep's routines (repeatable)")
    args = parser.parse_args(argv)
    if not args.until_settled:
        for option, value in (("budget", args.budget), ("seed", args.seed)):
            if value is not None:
                parser.error(f"--{option} needs --until-settled")
    return args


def core_list(text: str) -> str:
    """A list of cores as taskset -c takes it (4-11, 4,6,8-9)."""
    if not re.fullmatch(r"\d{1,4}(-\d{1,4})?(,\d{1,4}(-\d{1,4})?)*", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of cores (such as 4-11)")
    return text


def check_words(words: list[str], allowed: Sequence[str], option: str, what: str) \
        -> list[str]:
    """Words of an option checked once the program's registry is known."""
    bad = [w for w in words if w not in allowed]
    if bad:
        raise BenchError(f"argument {option}: unknown {what} {bad[0]!r} "
                         f"(choose from {', '.join(allowed)})")
    return words


def prepare_launches(args: argparse.Namespace, pin: str | None = None,
                     rank_cpus: str | None = None) -> tuple[LaunchConfig, Registry]:
    """Before any launch: the launch configuration of the program (args.gather; None: the
    library's build) and its registry, from the launcher options of args
    (add_launcher_arguments, --gather, --timeout) with the ranks pinned to pin or, across
    a test cluster, on its rank_cpus. What cannot work is refused in one line."""
    if pin and args.cluster:
        raise BenchError("--pin places processes on this machine's cores: not with --cluster "
                         "(--rank-cpus places a cluster's ranks)")
    if rank_cpus and not args.cluster:
        raise BenchError("--rank-cpus places the ranks of a cluster: give --cluster, or --pin")
    gather = args.gather or default_gather(args.mpi)
    if not (os.path.isfile(gather) and os.access(gather, os.X_OK)):
        raise BenchError(f"gather program {gather!r} not found: build it (cmake -S . -B "
                         "build && cmake --build build) or name it with --gather")
    registry = Registry.beside(gather)
    linked = library_of(registry.library)
    if args.mpi and linked and args.mpi != linked:
        raise BenchError(f"{gather} links {registry.library}, not "
                         f"{LIBRARY_NAMES[args.mpi]}: name a {args.mpi} build with --gather")
    config = launch_config(gather, args.mpi or linked or OPENMPI, launcher=args.mpirun,
                           hostfile=args.hostfile, cluster=args.cluster, map_by=args.map_by,
                           rank_cpus=rank_cpus, pin=pin, grace=args.grace, timeout=args.timeout,
                           cluster_script=args.cluster_script)
    return config, registry


def run_bounds(profile: str | None, registry: Registry, link: dict | None, counts: Sequence[int],
               name: str = "sweep") -> Bounds:
    """The bounds of a run about to launch on the process counts; each count without a
    profile said so in one line."""
    bounds = Bounds(profile, registry.library, link)
    for p in counts:
        if bounds.profile(p) is None:
            say(bounds.missing_text(p), name)
    return bounds


def add_bounds(rows: list, bounds: Bounds, name: str = "sweep") -> None:
    """Rows read from a CSV get their bounds from bounds (the profiles --profile names, in
    place of the CSV's own) where it has a profile; each placement without one said once."""
    missing: dict = {}
    for r in rows:
        r.bound = bounds.of(r.operation, r.processes, r.elements, r.link)
        if r.bound is None:
            missing.setdefault(bounds.missing_text(r.processes, r.link), None)
    for text in missing:
        say(text, name)


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        if args.plots:
            ensure_gnuplot()
        if args.from_csv:
            rows = read_rows(args.from_csv)
            if args.profile:
                add_bounds(rows, Bounds(args.profile))
        else:
            launch, registry = prepare_launches(args, args.pin, args.rank_cpus)
            types = check_words(args.types or registry.types, registry.types, "--types",
                                "TYPE word")
            if launch.mpi == MPICH and args.mpi_algorithms != "none":
                raise BenchError("--mpi-algorithms forces Open MPI's algorithms: not with MPICH")
            library_variants = select_library_variants(args.mpi_algorithms, args.operations,
                                                       args.ompi_info)
            budget = (args.budget or SWEEP_BUDGET) if args.until_settled else None
            settings = SweepSettings(
                launch=launch, registry=registry, operations=tuple(args.operations),
                types=tuple(types), forms=tuple(args.forms), np=tuple(args.np),
                sizes=tuple(args.sizes), csv=args.csv, iterations=args.iterations,
                repeats=args.repeats, threshold=args.threshold, verify=args.verify,
                until_settled=args.until_settled, budget=budget, seed=args.seed,
                bounds=run_bounds(args.profile, registry, launch.link, args.np))
            result = sweep(settings, library_variants)
            rows = result.rows
            if result.outcome and not result.outcome.settled and budget is not None:
                say(budget_text(budget, result), NAME)
            if result.finalize_hangs:
                say(hangs_text(result.finalize_hangs, result.launches, launch.grace), NAME)
        if not args.quiet:
            print_tables(rows)
        tuned = read_tuned(args.tuned)
        if args.plots:
            plot(rows, args.plots)
            plot_headroom(rows, args.plots, tuned)
        if args.markdown:
            markdown(rows, args.plots, args.markdown, 4, args.plot_link, tuned)
    except (BenchError, KeyboardInterrupt, OSError) as error:
        return failed(error, NAME, "interrupted; the rows measured so far are in the CSV")
    return 0
