"""The words of one launch, for the shell scripts that launch a program themselves
(scripts/calibrate.sh, scripts/trace.sh): the launch layer's command (launching.py,
LaunchConfig.command), so that a script's launches are made as every tool's are.

    python3 -m gathertools.bench.launch_command --np P [--mpi openmpi|mpich]
        [--launcher COMMAND] [--cluster NAME [--map-by node|slot]] [--pin LIST]
        [--timeout SECONDS] [--every-rank-stdout] -- PROGRAM [ARGUMENTS...]

prints the command's words, each ended by a NUL byte (bash: mapfile -d ''). A launch
that cannot work (no such launcher, a cluster that is not up) is one line on standard
error and exit status 1; a bad option exit status 2.
"""
import argparse
import sys
from typing import NoReturn

from gathertools.lab.cluster import MAPPINGS
from gathertools.paths import CLUSTER_SCRIPT
from .console import BenchError, UsageError, failed
from .launching import MPICH, OPENMPI, launch_config

NAME = "launch_command"


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = Parser(prog=NAME, description="Prints the words of one launch, NUL-ended.")
    parser.add_argument("--np", type=int, required=True, help="processes")
    parser.add_argument("--mpi", choices=(OPENMPI, MPICH), default=OPENMPI,
                        help="the program's library (default openmpi)")
    parser.add_argument("--launcher", help="the MPI launcher, as words (default $MPIEXEC, "
                                           "else the library's own)")
    parser.add_argument("--cluster", help="across the test cluster NAME")
    parser.add_argument("--map-by", choices=MAPPINGS)
    parser.add_argument("--pin", help="run process k on the k-th core of LIST")
    parser.add_argument("--timeout", type=int, default=600,
                        help="seconds the launch may take (default 600)")
    parser.add_argument("--every-rank-stdout", action="store_true",
                        help="keep every rank's standard output, not rank 0's alone")
    parser.add_argument("--cluster-script", default=CLUSTER_SCRIPT, help=argparse.SUPPRESS)
    parser.add_argument("program", nargs=argparse.REMAINDER, help="-- PROGRAM ARGUMENTS...")
    args = parser.parse_args(argv)
    if not program_words(args):
        parser.error("no program given: ... -- PROGRAM ARGUMENTS...")
    return args


def program_words(args: argparse.Namespace) -> list[str]:
    """The program and its arguments, after the -- that ends the options."""
    return args.program[1:] if args.program[:1] == ["--"] else args.program


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        program = program_words(args)
        config = launch_config(program[0], args.mpi, launcher=args.launcher,
                               cluster=args.cluster, map_by=args.map_by, pin=args.pin,
                               timeout=args.timeout, cluster_script=args.cluster_script,
                               every_rank_stdout=args.every_rank_stdout)
        words = config.command(args.np, program)
    except BenchError as error:
        return failed(error, NAME)
    sys.stdout.write("".join(word + "\0" for word in words))
    return 0


if __name__ == "__main__":
    sys.exit(main())
