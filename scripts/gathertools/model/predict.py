#!/usr/bin/env python3
"""Predicts the harness's routines from a calibrated model profile.

Records every routine's schedule for every process with the recording message mode and
replays it under the LogGP model of the profile (gather_predict, built with the harness),
for any process counts and sizes. Prints ranked tables of predicted times per operation
and size, names the crossovers (where one algorithm overtakes another), writes a CSV and,
on request, gnuplot PNGs. --latency-us and --bandwidth-gbs replace the profile's network
figures to ask "what if". Standard library only.
"""
import argparse
import csv
import math
import os
import sys
import time
from typing import NoReturn

from gathertools.bench import console
from gathertools.bench.cli import check_words, positive, process_counts, sizes_argument, word_list
from gathertools.bench.console import BenchError
from gathertools.bench.registry import FORMS, LIBRARY_FORM, OPERATIONS, REGISTRY_FILE, Registry
from gathertools.lab.cluster import MAPPINGS
from gathertools.paths import ROOT
from gathertools.report.gnuplot import ensure_gnuplot
from gathertools.report.plots import plot
from .predict_tables import as_sweep_rows, cell_bounds, crossovers, print_crossovers, print_tables
from .profile import PredictError, load_profile
from .replay import plan, predict, what_if

CSV_FIELDS = ("operation", "type", "form", "processes", "elements", "predicted_ms", "note")

NAME = "predict"


def say(message: str) -> None:
    console.say(message, NAME)


# ---------------------------------------------------------------------------- command

class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise PredictError(message)


def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value > 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def default_predictor() -> str:
    if os.environ.get("GATHER_PREDICT"):
        return os.environ["GATHER_PREDICT"]
    return os.path.join(ROOT, "build", "tools", "model", "gather_predict")


def registry_of(predictor: str) -> Registry:
    """The routines of the build gather_predict belongs to (its registry.json), or
    $GATHER_REGISTRY."""
    if os.environ.get("GATHER_REGISTRY"):
        return Registry(os.environ["GATHER_REGISTRY"])
    folder = os.path.dirname(os.path.abspath(predictor))
    for _ in range(4):
        candidate = os.path.join(folder, REGISTRY_FILE)
        if os.path.isfile(candidate):
            return Registry(candidate)
        folder = os.path.dirname(folder)
    raise PredictError(f"no {REGISTRY_FILE} in the build of {predictor}: build the "
                       "project (it writes the registry beside the gather program)")


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = Parser(
        prog="predict.py",
        description="Predicts the gather harness's routines from a model profile: ranked "
                    "tables, crossovers, a CSV and plots.")
    parser.add_argument("--profile", required=True, metavar="FILE",
                        help="model profile (JSON, from scripts/calibrate.sh)")
    parser.add_argument("--np", type=process_counts, required=True,
                        help="process counts, e.g. 4,64,1024")
    parser.add_argument("--sizes", type=sizes_argument, required=True,
                        help="elements per process: a list, or MIN:MAX:FACTOR")
    parser.add_argument("--operations", type=word_list(OPERATIONS, "operation"),
            default=list(OPERATIONS), help="OPERATION words (default: all)")
    parser.add_argument("--types", type=word_list(None, "TYPE word"),
                        help="TYPE words (default: all hand-written; mpi cannot be predicted)")
    parser.add_argument("--forms", type=word_list(FORMS, "form"),
            default=list(FORMS), help="non-blocking, blocking or both")
    parser.add_argument("--latency-us", type=positive_number, metavar="X",
                        help="what if: one-way latency L in microseconds")
    parser.add_argument("--bandwidth-gbs", type=positive_number, metavar="Y",
                        help="what if: bandwidth in GB/s (10^9 bytes/s): the rendezvous "
                             "per-byte time becomes 1/Y, the eager one scales with it")
    parser.add_argument("--ranks-per-host", type=positive, metavar="N",
                        help="processes per host, which picks the all_* compute rates and, "
                       "with a profile of two levels, which pairs talk inside a host "
                       "(default: the profile's measured.ranks_per_host)")
    parser.add_argument("--map-by", choices=MAPPINGS, metavar="node|slot",
                        help="how ranks are placed on the hosts: node round-robin, slot in "
                       "blocks of --ranks-per-host (default: the profile's placement, "
                       "else slot)")
    parser.add_argument("--csv", default="predict.csv", help="CSV to write (default predict.csv)")
    parser.add_argument("--plots", metavar="DIR", help="draw PNG plots into DIR (gnuplot)")
    parser.add_argument("--jobs", type=positive, default=1,
                        help="cells replayed at once, one thread each (default 1)")
    parser.add_argument("--max-events", type=positive, metavar="N",
                        help="refuse cells whose schedules hold more recorded events than N "
                       "(default 10^10, about a minute of recording)")
    parser.add_argument("--predictor", default=default_predictor(),
                        help="the gather_predict program (default $GATHER_PREDICT, else "
                             "build/tools/model/gather_predict)")
    parser.add_argument("--quiet", action="store_true", help="print no ranked tables")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        profile = load_profile(args.profile)
        if not (os.path.isfile(args.predictor) and os.access(args.predictor, os.X_OK)):
            raise PredictError(f"{args.predictor} not found: build it (cmake --build build "
                               "--target gather_predict) or name it with --predictor")
        if args.plots:
            ensure_gnuplot(NAME)
        network = what_if(profile, args.latency_us, args.bandwidth_gbs)
        ranks_per_host = args.ranks_per_host or int(profile["ranks_per_host"])
        map_by = args.map_by or profile["map_by"] or "slot"
        registry = registry_of(args.predictor)
        hand_written = [t for t in registry.types
                        if any(v.form != LIBRARY_FORM
                               for op in OPERATIONS for v in registry.forms(t, op))]
        types = check_words(args.types or hand_written, registry.types, "--types",
                            "TYPE word")
        cells, notes = plan(registry, args.operations, types, args.forms, args.np, args.sizes)
        for note in notes:
            say(note)
        if not cells:
            raise PredictError("nothing to predict: every combination was skipped")
        if ranks_per_host > 1 and (profile["host"] or args.map_by):
            say(f"{ranks_per_host} processes per host, placed "
                f"{'round-robin' if map_by == 'node' else 'in blocks'}"
                + (": messages inside a host priced by the profile's host level"
                   if profile["host"] else ""))
        barrier = profile["barrier_us"]
        say(f"closing barrier {barrier:g} us at {int(profile['processes'])} processes, scaled "
            "by log2(p) / log2 of that" if profile["processes"] > 1 else
            f"closing barrier {barrier:g} us at every process count")

        progress = console.Progress(len(cells), NAME)
        out = open(args.csv, "w", newline="")
        writer = csv.DictWriter(out, fieldnames=CSV_FIELDS, extrasaction="ignore")
        writer.writeheader()

        def on_row(done, record):
            writer.writerow(record)
            out.flush()
            if done < len(cells):
                op, t, form, p, n = cells[done]
                label = ("b_" if form == "blocking" else "") + t
                elapsed = time.monotonic() - progress.start
                progress.show(done, f"{op} {label} on {p} processes, {n} elements",
                              elapsed / done * (len(cells) - done))

        progress.show(0, f"{cells[0][0]} on {cells[0][3]} processes", 0)
        try:
            records = predict(cells, profile, network, ranks_per_host, args.predictor,
                              args.jobs, on_row, args.max_events, map_by)
        finally:
            out.close()
        console.Progress.clear()
        rows = as_sweep_rows(records)
        if not args.quiet:
            print_tables(rows, records,
                         bounds=cell_bounds(args, ranks_per_host, {c[:1] + c[3:] for c in cells},
                                            map_by))
        print_crossovers(crossovers(rows))
        if args.plots:
            # The sweep's plots of time against size (a prediction has no ratio to the library).
            plot(rows, args.plots, measure="predicted")
        failed = [r for r in records if r["status"] == "failed"]
        for r in failed:
            say(f"{r['operation']} {r['type']} {r['form']} on {r['processes']} processes, "
                f"{r['elements']} elements: {r['note']}")
        return 1 if failed else 0
    except (PredictError, BenchError) as error:  # bounds.BoundError among them
        say(str(error))
        return 1
    except KeyboardInterrupt:
        say("interrupted; the rows predicted so far are in the CSV")
        return 130
    except OSError as error:
        say(str(error))
        return 1


if __name__ == "__main__":
    sys.exit(main())
