"""The command line of scripts/tune.py, and what it checks before anything runs.

A bad option (an unknown operation, an empty size list, an --out that cannot be written)
or a --check-command that fails is one line on standard error and exit status 2; a missing program,
probe or library is one line and exit status 1.
"""
import argparse
import os
import signal
import sys
import tempfile
from typing import NoReturn

from gathertools.bench import console, stats
from gathertools.bench.cli import (add_map_by_argument, core_list, iterations_argument, positive,
                                   process_counts, seconds, seed_argument, sizes_argument,
                                   threshold_argument, word_list)
from gathertools.bench.console import BenchError, UsageError
from gathertools.bench.launching import FINALIZE_GRACE, LaunchConfig, launch_config
from gathertools.bench.plan import parse_sizes
from gathertools.bench.registry import OPERATIONS, Registry, TITLES
from gathertools.paths import CLUSTER_SCRIPT, SOURCE_BUILDS, build_directory
from . import algorithms, check, harness, mpich_json, probe, programs, tuner

PROGRAM = "tune"
BAD_OPTION = 2
FAILED = 1
DEFAULT_NP = "2,4,8"
DEFAULT_SIZES = "1:1000000:10"
DEFAULT_BUDGET = 3600
NO_ROUTINES = "none"
# What a build's registry says its program links, per library.
LIBRARY_WORDS = {algorithms.OPENMPI: "Open MPI", algorithms.MPICH: "MPICH"}


class OptionError(harness.TuneError):
    """A bad option: one line and exit status 2."""


class Terminated(BaseException):
    """SIGTERM, raised where the run stands (as SIGINT raises KeyboardInterrupt), so that
    the launch running then is stopped with it (every launch's guard ends its job on an
    exception) before the tuner exits."""


def terminated(signum: int, frame: object) -> NoReturn:
    raise Terminated()


# Exit statuses of a run ended by a signal, as a shell gives them.
SIGNAL_STATUS = {KeyboardInterrupt: 128 + signal.SIGINT, Terminated: 128 + signal.SIGTERM}


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise OptionError(message)


def say(message: str) -> None:
    console.say(message, PROGRAM)


def parser() -> Parser:
    p = Parser(
        prog="tune.py",
        description="Times the MPI library's default against each of its own algorithms per "
                    "operation, process count and size, and writes the library's own selection "
                    "file (Open MPI's dynamic rules, MPICH's JSON tree) with the choices that "
                    "are faster beyond noise, proven in force and validated.")
    p.add_argument("--np", type=process_counts, default=process_counts(DEFAULT_NP),
                   help=f"process counts (default {DEFAULT_NP})")
    p.add_argument("--sizes", type=sizes_argument, default=parse_sizes(DEFAULT_SIZES),
                   help="elements per process: a list, or MIN:MAX:FACTOR "
                   f"(default {DEFAULT_SIZES})")
    p.add_argument("--operations", type=word_list(OPERATIONS, "operation"),
                   default=list(OPERATIONS), help="OPERATION words (default: all three)")
    p.add_argument("--mpi", choices=algorithms.LIBRARIES, default=algorithms.OPENMPI,
                   help="the library to tune (default openmpi)")
    p.add_argument("--cluster", metavar="NAME",
                   help="tune across the test cluster NAME (scripts/cluster.sh run, or the "
                        "launcher named from the cluster's first host)")
    add_map_by_argument(p)
    p.add_argument("--hostfile", metavar="FILE",
                   help="the hosts to launch on: mpirun --hostfile FILE (MPICH: mpiexec -f FILE)")
    p.add_argument("--grace", type=seconds, default=FINALIZE_GRACE,
                   metavar="SECONDS",
                   help="a launch still running this long after its results are in is ended "
                   "as hung in MPI_Finalize, its results kept (default "
                   f"{FINALIZE_GRACE:g})")
    p.add_argument("--budget", type=positive, metavar="SECONDS", default=DEFAULT_BUDGET,
                   help="seconds the measuring and the validation may take together; a "
                  "comparison still open then keeps the default (default "
                  f"{DEFAULT_BUDGET})")
    p.add_argument("--routines", type=word_list(None, "routine"), metavar="LIST",
                   help="hand-written routines timed beside the library, for the room it "
                  "leaves: routine labels (ring, b_ring, ...) or none (default: the "
                  "non-blocking form of every TYPE word)")
    p.add_argument("--iterations", type=iterations_argument, default="auto",
                   help="timed calls per launch, or auto: the sweep's (50 up to 10^3 "
                  f"elements, 20 up to 10^5, 10 above), fewer where a call of the "
                  f"default takes long: about {tuner.plan.CALL_SECONDS:g} s of calls "
                  "per launch (default auto)")
    p.add_argument("--threshold", type=threshold_argument, default=stats.THRESHOLD,
                   metavar="PERCENT",
                   help="an algorithm is chosen only where it is faster than the default by "
                   f"more than this many percent, beyond noise at "
                   f"{stats.LEVEL * 100:g}%% (default "
                   f"{stats.THRESHOLD * 100:g})")
    p.add_argument("--seed", type=seed_argument,
                   help="seed of the shuffled launch order (default: a new one, recorded)")
    p.add_argument("--pin", metavar="LIST", type=core_list,
                   help="run process k on the k-th core of LIST (scripts/pin-rank.sh); not "
                  "across a cluster")
    p.add_argument("--out", required=True, metavar="DIR",
                   help="where the files go (made if missing)")
    p.add_argument("--check-command", metavar="CMD",
                   help="instead of tuning: time the shell command CMD (the whole process) "
                        "from a clean shell with DIR/env.sh sourced and without, alternating, "
                        "and print the ratio with its interval")
    p.add_argument("--launches", type=positive, default=check.LAUNCHES, metavar="K",
                   help=f"--check-command: launches each way (default {check.LAUNCHES})")
    p.add_argument("--paired", help=argparse.SUPPRESS)
    p.add_argument("--client", help=argparse.SUPPRESS)
    p.add_argument("--gather", help="the gather program (default $GATHER_EXE, else the "
                                    "library's build directory's)")
    p.add_argument("--launcher", "--mpirun", dest="mpirun", metavar="COMMAND",
                   help="the MPI launcher, as words: mpirun, mpiexec or srun with options of "
                        "its own (default $MPIEXEC, else the library's own); with --cluster it "
                        "runs on the cluster's first host as on a login node")
    p.add_argument("--timeout", type=positive, default=600,
                   help="seconds one launch may take (default 600)")
    p.add_argument("--probe", help=argparse.SUPPRESS)
    p.add_argument("--ompi-info", default="ompi_info", help=argparse.SUPPRESS)
    p.add_argument("--cluster-script", default=CLUSTER_SCRIPT, help=argparse.SUPPRESS)
    return p


def check_out(directory: str) -> None:
    """Makes the output directory and proves a file can be written there."""
    try:
        os.makedirs(directory, exist_ok=True)
        with tempfile.NamedTemporaryFile(dir=directory, prefix=".tune-"):
            pass
    except OSError as error:
        raise OptionError(f"argument --out: cannot write to {directory!r}: "
                          f"{error.strerror or error}")


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    args = parser().parse_args(argv)
    if args.check_command is not None:
        return args
    if args.cluster and args.pin:
        raise OptionError("argument --pin: places processes on this machine's cores, not "
                          "with --cluster")
    check_out(args.out)
    return args


def resolve_programs(args: argparse.Namespace) \
        -> tuple[LaunchConfig, Registry, programs.TunerPrograms]:
    """The launch configuration (in the application's environment), the program's registry
    and the programs, launcher and (Open MPI) probe, each checked to be there."""
    gather = args.gather or os.environ.get("GATHER_EXE") or os.path.join(
        build_directory(args.mpi), "gather")
    if not (os.path.isfile(gather) and os.access(gather, os.X_OK)):
        raise harness.TuneError(f"gather program {gather!r} not found: build it "
                                f"(cmake --preset {args.mpi} && cmake --build "
                                f"{SOURCE_BUILDS[args.mpi]}) or name it with --gather")
    try:
        registry = Registry.beside(gather)
    except BenchError as error:
        raise harness.TuneError(str(error))
    if not registry.library.startswith(LIBRARY_WORDS[args.mpi]):
        raise harness.TuneError(f"{gather} links {registry.library or 'an unknown MPI library'}, "
                                f"not {LIBRARY_WORDS[args.mpi]}: name a {args.mpi} build with --gather")
    try:
        launch = programs.application_launches(launch_config(
            gather, args.mpi, launcher=args.mpirun, hostfile=args.hostfile,
            cluster=args.cluster, map_by=args.map_by, pin=args.pin, grace=args.grace,
            timeout=args.timeout, cluster_script=args.cluster_script))
    except UsageError as error:
        raise OptionError(str(error))
    except BenchError as error:
        raise harness.TuneError(str(error))
    tools = {}
    for given, tool in ((args.paired, programs.PAIRED_NAME), (args.client, programs.CLIENT_NAME)):
        path = given or programs.tool_path(gather, tool)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise harness.TuneError(f"{tool} {path!r} not found: the build makes it "
                                    f"(target {tool})")
        tools[tool] = path
    collective_probe = mpich_library = None
    if args.mpi == algorithms.OPENMPI:
        collective_probe = args.probe or probe.default_library(gather)
        if not os.path.isfile(collective_probe):
            raise harness.TuneError(f"collective probe {collective_probe!r} not found: the "
                                    "Open MPI build makes it (target gather_collprobe)")
    else:
        mpich_library = mpich_json.find_library(gather)
    return launch, registry, programs.TunerPrograms(
        gather, tools[programs.PAIRED_NAME], tools[programs.CLIENT_NAME], collective_probe,
        mpich_library)


def routines_of(args: argparse.Namespace, registry: Registry) -> set:
    """The hand-written routines to time: --routines, checked against the registry."""
    known = [v.label for t in registry.types if t != "mpi" for op in args.operations
             for v in registry.forms(t, op)]
    if args.routines is None:
        return {v.label for t in registry.types if t != "mpi" for op in args.operations
                for v in registry.forms(t, op) if v.form == "non-blocking"}
    if args.routines == [NO_ROUTINES]:
        return set()
    bad = [r for r in args.routines if r not in known]
    if bad:
        raise OptionError(f"argument --routines: unknown routine {bad[0]!r} (choose from "
                          f"{', '.join(dict.fromkeys(known))} or {NO_ROUTINES})")
    return set(args.routines)


def main(argv: list[str] | None = None) -> int:
    previous = signal.signal(signal.SIGTERM, terminated)
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        if args.check_command is not None:
            for line in check.run(args.check_command, args.out, args.launches, args.timeout,
                                  args.threshold):
                print(f"{PROGRAM}: {line}", flush=True)
            return 0
        launch, registry, tools = resolve_programs(args)
        routines = routines_of(args, registry)
        catalogue = algorithms.catalogue(args.mpi, args.ompi_info)
        own_tree = None
        if args.mpi == algorithms.MPICH and tools.mpich_library:
            own_tree = mpich_json.library_tree(tools.mpich_library)
        for op in args.operations:
            if not catalogue.names(op):
                raise harness.TuneError(f"{args.mpi} lists no {TITLES[op]} algorithms")
        run = tuner.Tuner(args, launch, tools, catalogue, registry, routines, own_tree,
                          launch.link)
        for line in run.run():
            print(f"{PROGRAM}: {line}", flush=True)
    except (OptionError, check.CommandFailed) as error:
        say(str(error))
        return BAD_OPTION
    except (harness.TuneError, BenchError) as error:
        say(str(error))
        return FAILED
    except (KeyboardInterrupt, Terminated) as stop:
        word = "interrupted" if isinstance(stop, KeyboardInterrupt) else "terminated"
        say(f"{word}: the running launch was stopped with all its processes")
        return SIGNAL_STATUS[type(stop)]
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0
