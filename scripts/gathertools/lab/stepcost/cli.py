"""The command line of scripts/stepcost.py."""
import argparse
import csv
import os
import sys

from gathertools.bench.cli import Parser, core_list, default_gather, positive, process_counts
from gathertools.bench.console import BenchError, UsageError, say
from gathertools.report.gnuplot import ensure_gnuplot
from . import report
from .campaign import Configuration, FIELDS, STEPS, measure

# Beyond the closing barrier's share (about log2 p latencies over p - 1 steps), a step that
# costs more than this over a latency is no longer "one latency".
TOLERANCE = 0.25


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = Parser(prog="stepcost.py", description=(
        "Time the ring all-reduce (and the bucket's, which doubles its steps), 1 element by "
        "default, across test clusters of several sizes, one rank per host, and say what a "
        "step costs in one-way latencies."))
    parser.add_argument("--hosts", type=process_counts, default=[8, 16, 32, 64, 128, 250],
                        help="host counts, one cluster each (default 8,16,32,64,128,250)")
    parser.add_argument("--label", help="name of this configuration (default measured)")
    parser.add_argument("--delay", default="1", help="ms per host link (default 1; 0: none)")
    parser.add_argument("--bandwidth", default="0", help="Mbit/s per host link (default none)")
    parser.add_argument("--rank-cpus", type=core_list, help="the ranks' cores (default any)")
    parser.add_argument("--shaper-cpus", type=core_list, help="the shaper's cores (default any)")
    parser.add_argument("--waiting", choices=("yield", "sleep"), default="yield",
                        help="waiting ranks yield the core, staying runnable (default), or "
                             "sleep (cluster.sh up --waiting)")
    parser.add_argument("--types", default="ring,buck",
                        help=f"routines to time (of {', '.join(STEPS)}; default ring,buck)")
    parser.add_argument("--elements", type=positive, default=1,
                        help="elements of each rank's vector (default 1: a step is a latency; "
                             "more puts bytes through the links and the shaper every step)")
    parser.add_argument("--launches", type=positive, default=5, help="launches per routine and count")
    parser.add_argument("--iterations", type=positive, default=5, help="timed calls per launch")
    parser.add_argument("--name", default="stepcost", help="the clusters' name")
    parser.add_argument("--timeout", type=positive, default=900, help="seconds per launch")
    parser.add_argument("--gather", default=default_gather(), help="the gather program")
    parser.add_argument("--csv", default="stepcost.csv",
                        help="CSV of every launch (appended to if it exists)")
    parser.add_argument("--from-csv", metavar="FILE", help="measure nothing: report FILE")
    parser.add_argument("--markdown", metavar="FILE", help="write the summary as Markdown")
    parser.add_argument("--plot", metavar="PNG", help="draw the step's cost by host count")
    parser.add_argument("--print-limit", action="store_true",
                        help="print only the largest host count up to which a step of the "
                             "configuration --label names (default: the first) costs one "
                             "latency (nothing if none)")
    parser.add_argument("--print-bytes-limit", action="store_true",
                        help="print only ELEMENTS HOSTS: of the first configuration of more "
                             "than 1 element in the first one's settings, its elements and the "
                             "largest host count up to which its step costs at most 1.25 times "
                             "the 1-element step (nothing if none)")
    parser.add_argument("--cluster-script", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--counter-wait", type=float, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    types = routine_words(args.types)
    bad = [t for t in types if t not in STEPS]
    if bad:
        raise UsageError(f"argument --types: unknown routine {bad[0]!r} (choose from "
                         f"{', '.join(STEPS)})")
    if "ring" not in types:
        raise UsageError("argument --types: the ring is the measure; give it")
    return args


def routine_words(text: str) -> list[str]:
    """The routines of --types."""
    return text.split(",")


def configuration(args: argparse.Namespace) -> Configuration:
    """The configuration the options describe (cores "any" where not given)."""
    extra = {}
    if args.cluster_script:
        extra["cluster_script"] = args.cluster_script
    if args.counter_wait is not None:
        extra["counter_wait"] = args.counter_wait
    return Configuration(args.label or "measured", args.hosts, args.delay, args.bandwidth,
                         args.rank_cpus or "any", args.shaper_cpus or "any", args.waiting,
                         routine_words(args.types), args.launches, args.iterations, args.name,
                         args.timeout, args.gather, args.elements, **extra)


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        if args.plot:
            ensure_gnuplot()
        if not args.from_csv:
            if os.geteuid() != 0 and not args.cluster_script:
                raise BenchError("the test clusters need root")
            config = configuration(args)
            fresh = not os.path.exists(args.csv) or os.path.getsize(args.csv) == 0
            if not fresh and report.header(args.csv) != list(FIELDS):
                # A CSV of an older layout: its launches again, in this one's columns.
                report.write(args.csv, report.read(args.csv))
            with open(args.csv, "a", newline="") as f:
                writer = csv.DictWriter(f, fieldnames=FIELDS)
                if fresh:
                    writer.writeheader()

                def write(row):
                    writer.writerow(row)
                    f.flush()

                measure(config, write)
        rows = report.read(args.from_csv or args.csv)
        summaries = report.summary(rows)
        if args.print_limit:
            if args.label and args.label not in summaries:
                raise BenchError(f"no configuration labelled {args.label!r} in the CSV")
            entries = summaries[args.label] if args.label else next(iter(summaries.values()), [])
            within, _ = report.limit(entries, TOLERANCE)
            print(within or "")
            return 0
        if args.print_bytes_limit:
            found = report.bytes_limit(summaries, TOLERANCE)
            print(f"{found[0]} {found[1]}" if found else "")
            return 0
        text = report.markdown(summaries, TOLERANCE)
        print(text, end="")
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text)
        if args.plot:
            report.plot(summaries, args.plot)
    except UsageError as error:
        say(str(error), "stepcost")
        return 2
    except BenchError as error:
        say(str(error), "stepcost")
        return 1
    except KeyboardInterrupt:
        say("interrupted; the launches measured so far are in the CSV", "stepcost")
        return 130
    return 0
