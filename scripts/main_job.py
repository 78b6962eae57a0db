#!/usr/bin/env python3
"""The main job: which algorithm is fastest here, for each operation.

Every algorithm in both forms and the library's collective, verified against the library
and timed at a small and a large size on one process count, through the sweep's own
machinery (scripts/sweep.py): one launch per routine, a progress line while it runs, then
one table per operation, ranked at the large size, with each routine's time and its ratio
to the library's.

Usage: main_job.py [--np N] [--gather PROGRAM] [--mpirun LAUNCHER] [--csv FILE]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402

SMALL, LARGE = 1000, 1000000


def arguments(argv):
    parser = argparse.ArgumentParser(prog="main_job.py", description=__doc__.split("\n")[0])
    parser.add_argument("--np", type=sweep.positive, default=4, help="processes (default 4)")
    parser.add_argument("--gather", default=sweep.default_gather(), help="the gather program")
    parser.add_argument("--mpirun", default=os.environ.get("MPIEXEC", "mpirun"),
                        help="MPI launcher command")
    parser.add_argument("--csv", default=os.devnull, help="also write the sweep's CSV here")
    parser.add_argument("--timeout", type=sweep.positive, default=120,
                        help="seconds one launch may take (default 120)")
    return parser.parse_args(argv)


def table(operation, processes, rows, stream):
    """One operation's routines, ranked at the large size, fastest first."""
    by_label = {}
    for r in rows:
        by_label.setdefault(r.label, {})[r.elements] = r

    def rank_key(label):
        at = by_label[label]
        large = at.get(LARGE)
        return (large is None, large.median_ms if large else 0.0, label)

    labels = sorted(by_label, key=rank_key)
    title = f"{sweep.TITLES[operation]} on {processes} processes"
    print(f"\n{title}: best time of one call, and over the library's (mpi): below 1 is "
          f"faster", file=stream)
    heading = "".join(f"{f'{n} elements':>22}{'':>6}" for n in (SMALL, LARGE))
    print(f"{'':>16}{heading}".rstrip(), file=stream)
    print(f"{'':>4}{'routine':<12}{'ms':>14}{'x mpi':>8}{'':>6}{'ms':>14}{'x mpi':>8}",
          file=stream)
    for place, label in enumerate(labels, 1):
        cells = []
        for n in (SMALL, LARGE):
            r = by_label[label].get(n)
            if r is None:
                cells.append(f"{'':>28}")
            else:
                ratio = "" if r.is_baseline else sweep.ratio_text(r.ratio)
                cells.append(f"{r.median_ms:>14.4f}{ratio:>8}{'':>6}")
        print(f"{place:>3} {label:<12}" + "".join(cells).rstrip(), file=stream)
    fastest = []
    for n in (SMALL, LARGE):
        timed = [r for r in rows if r.elements == n]
        if timed:
            best = min(timed, key=lambda r: (r.median_ms, r.label))
            fastest.append(f"{best.label} at {n} elements")
    if fastest:
        print(f"    fastest: {', '.join(fastest)}", file=stream)


def main(argv=None):
    options = arguments(sys.argv[1:] if argv is None else argv)
    words = ["--np", str(options.np), "--sizes", f"{SMALL},{LARGE}", "--repeats", "1",
             "--iterations", "auto", "--verify", "--quiet", "--csv", options.csv,
             "--gather", options.gather, "--mpirun", options.mpirun,
             "--timeout", str(options.timeout)]
    try:
        args = sweep.parse_arguments(words)
        sweep.check_programs(args)
        args.registry = sweep.Registry.beside(args.gather)
        args.types = args.registry.types
        library = f" ({args.registry.library})" if args.registry.library else ""
        print(f"Every routine on {options.np} processes{library}: verified against the "
              f"library at {SMALL} elements, then timed at {SMALL} and {LARGE} elements per "
              f"process (best of several calls)", flush=True)
        rows = sweep.sweep(args, [])
    except sweep.SweepError as error:
        sweep.say(str(error))
        return 1
    except KeyboardInterrupt:
        sweep.say("interrupted")
        return 130
    except OSError as error:
        sweep.say(str(error))
        return 1
    for operation in args.operations:
        selected = [r for r in rows if r.operation == operation]
        if selected:
            table(operation, options.np, selected, sys.stdout)
    routines = len({(r.operation, r.label) for r in rows})
    print(f"\n{routines} routines verified and timed.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
