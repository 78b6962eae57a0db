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
import dataclasses
import io
import json
import math
import os
import subprocess
import sys
import time

from gathertools.bench import console
from gathertools.bench.cli import check_words, positive, process_counts, sizes_argument, word_list
from gathertools.bench.console import BenchError
from gathertools.bench.plan import build_plan
from gathertools.bench.registry import (FORMS, LIBRARY_FORM, OPERATIONS, REGISTRY_FILE, Registry,
                                        TITLES)
from gathertools.bench.rows import Row
from gathertools.bench.tables import cells, ratio_text
from gathertools.lab.cluster import MAPPINGS
from gathertools.paths import ROOT
from gathertools.report.plots import ensure_gnuplot, plot
from . import bounds as lower

SCHEMA = "gather-model-profile/1"
CSV_FIELDS = ("operation", "type", "form", "processes", "elements", "predicted_ms", "note")
NETWORK_KEYS = ("latency_us", "send_overhead_us", "recv_overhead_us", "gap_us",
                "eager_limit_bytes", "eager_us_per_byte", "rendezvous_us_per_byte",
                "rendezvous_handshake_us")
# Optional measured transfer times by size ([[bytes, us], ...]) below and above the
# eager limit, which replace L + bytes x G where a profile has them; the one-pair
# tables and the number of transfers in flight the others had give contention; the
# late table times a rendezvous whose receive came after its request, the send table
# when a rendezvous send returns, the one-way table the extra start-up of a ring's
# step between hosts.
TRANSFER_KEYS = ("eager_transfer_us", "rendezvous_transfer_us",
                 "eager_transfer_one_pair_us", "rendezvous_transfer_one_pair_us",
                 "rendezvous_late_us", "rendezvous_send_us", "rendezvous_one_way_us")
# Optional: each host's outgoing data metered by a token bucket (bytes per us, burst).
BUCKET_KEYS = ("token_bucket_bytes_per_us", "token_bucket_burst_bytes")
RATE_KEYS = ("in_cache", "out_of_cache", "all_in_cache", "all_out_of_cache")
LIBRARY_NOTE = "mpi: the library's collectives have no schedule of the harness's to replay"


class PredictError(Exception):
    """An error that ends the prediction with one line on standard error."""


NAME = "predict"


def say(message):
    console.say(message, NAME)


# ---------------------------------------------------------------------------- profile

def load_profile(path):
    """The profile's figures, validated: every required key present and numeric."""
    data = lower.read_profile(path, PredictError)

    def get(keys):
        node = data
        for i, key in enumerate(keys):
            if not isinstance(node, dict) or key not in node:
                raise PredictError(f"profile {path}: missing {'.'.join(keys[:i + 1])}")
            node = node[key]
        return node

    def number(*keys):
        value = get(keys)
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value) or value < 0:
            raise PredictError(f"profile {path}: {'.'.join(keys)} is not a non-negative "
                               f"number ({json.dumps(value)})")
        return float(value)

    def table(key, *level):
        """The transfer table at [level.]network.key: [bytes, us] pairs, sizes ascending,
        times not falling; None when the profile has none."""
        node = data
        for name in level + ("network",):
            node = node.get(name) if isinstance(node, dict) else None
        value = node.get(key) if isinstance(node, dict) else None
        if value is None:
            return None
        points = value if isinstance(value, list) else []
        ok = bool(points) and all(
            isinstance(p, list) and len(p) == 2 and all(
                isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
                and v >= 0 for v in p) for p in points)
        ok = ok and all(b[0] > a[0] and b[1] >= a[1] for a, b in zip(points, points[1:]))
        if not ok:
            raise PredictError(f"profile {path}: {'.'.join(level + ('network', key))} is not a "
                               "list of [bytes, us] "
                               "pairs with the sizes ascending and the times not falling")
        return [(float(b), float(t)) for b, t in points]

    if get(("schema",)) != SCHEMA:
        raise PredictError(f"profile {path}: schema is {json.dumps(data['schema'])}, "
                           f"not {json.dumps(SCHEMA)}")
    for key in ("date", "mpi", "cluster", "link"):
        get(("measured", key))
    get(("fit",))
    profile = {
        "network": {key: number("network", key) for key in NETWORK_KEYS},
        "transfer": {key: table(key) for key in TRANSFER_KEYS},
        "concurrent_transfers": (number("network", "concurrent_transfers")
                                 if "concurrent_transfers" in data.get("network", {}) else None),
        "bucket": {key: number("network", key) for key in BUCKET_KEYS
                   if key in data.get("network", {})},
        "cache_bytes": number("compute", "cache_bytes"),
        "copy": [number("compute", "copy_ns_per_element", k) for k in RATE_KEYS],
        "add": [number("compute", "add_ns_per_element", k) for k in RATE_KEYS],
        "barrier_us": number("barrier_us"),
        "processes": number("measured", "processes"),
        "hosts": number("measured", "hosts"),
        "ranks_per_host": number("measured", "ranks_per_host"),
        # How the calibration's processes were placed; a profile from before says none.
        "map_by": data["measured"].get("map_by"),
        # A profile of two levels: the figures of messages inside a host; network then
        # holds between hosts.
        "host": None,
    }
    if "host" in data:
        inside = data["host"].get("network") if isinstance(data["host"], dict) else None
        if not isinstance(inside, dict):
            raise PredictError(f"profile {path}: host has no network figures")
        profile["host"] = {
            "network": {key: number("host", "network", key) for key in NETWORK_KEYS},
            "transfer": {key: table(key, "host") for key in TRANSFER_KEYS},
            "concurrent_transfers": (number("host", "network", "concurrent_transfers")
                                     if "concurrent_transfers" in inside else None)}
    if profile["bucket"].get("token_bucket_burst_bytes") and \
            not profile["bucket"].get("token_bucket_bytes_per_us"):
        raise PredictError(f"profile {path}: network.token_bucket_burst_bytes without a "
                           "positive network.token_bucket_bytes_per_us")
    for key in ("processes", "ranks_per_host"):
        if profile[key] < 1 or profile[key] != int(profile[key]):
            raise PredictError(f"profile {path}: measured.{key} is not a whole number of at "
                               f"least 1 ({json.dumps(data['measured'][key])})")
    return profile


def what_if(profile, latency_us=None, bandwidth_gbs=None):
    """The network with the overrides: latency replaces L; bandwidth sets the rendezvous
    per-byte figure to 1 / bandwidth and scales the eager one by the same factor. The
    measured transfer tables and token bucket hold for the measured network only: with
    an override the linear figures alone describe it."""
    network = dict(profile["network"])
    if latency_us is None and bandwidth_gbs is None:
        network.update(profile.get("transfer", {}))
        network["concurrent_transfers"] = profile.get("concurrent_transfers")
        network.update(profile.get("bucket", {}))
    if latency_us is not None:
        network["latency_us"] = latency_us
    if bandwidth_gbs is not None:
        per_byte = 1e-3 / bandwidth_gbs  # microseconds per byte at GB/s (10^9 bytes/s)
        old = network["rendezvous_us_per_byte"]
        network["eager_us_per_byte"] = (network["eager_us_per_byte"] * per_byte / old
                                        if old > 0 else per_byte)
        network["rendezvous_us_per_byte"] = per_byte
    return network


def network_arguments(network, prefix="--"):
    """The options of one level's figures (prefix --host- for those inside a host)."""
    words = []
    for key in NETWORK_KEYS:
        words += [prefix + key.replace("_", "-"), repr(network[key])]
    for key in TRANSFER_KEYS:
        if network.get(key):
            words += [prefix + key.replace("_", "-"),
                      ",".join(f"{b!r}:{t!r}" for b, t in network[key])]
    if network.get("concurrent_transfers"):
        words += [prefix + "concurrent-transfers", repr(network["concurrent_transfers"])]
    return words


def host_network(profile):
    """The figures inside a host of a profile of two levels (None for one level), with
    its measured tables: a what-if changes the network between hosts only."""
    host = profile.get("host")
    if not host:
        return None
    return dict(host["network"], **host["transfer"],
                concurrent_transfers=host["concurrent_transfers"])


def predictor_arguments(profile, network, ranks_per_host, map_by=None):
    words = network_arguments(network)
    for key in BUCKET_KEYS:
        if network.get(key):
            words += ["--" + key.replace("_", "-"), repr(network[key])]
    words += ["--cache-bytes", repr(profile["cache_bytes"]),
              "--copy-ns", ",".join(map(repr, profile["copy"])),
              "--add-ns", ",".join(map(repr, profile["add"])),
              "--barrier-us", repr(profile["barrier_us"]),
              "--barrier-processes", str(int(profile["processes"])),
              "--ranks-per-host", str(ranks_per_host)]
    if host_network(profile):
        words += network_arguments(host_network(profile), "--host-")
        # Where the barrier's processes sat: its rounds between hosts and inside them.
        words += ["--barrier-ranks-per-host", str(int(profile["ranks_per_host"])),
                  "--barrier-map-by", profile["map_by"] or "slot"]
    if map_by:
        words += ["--map-by", map_by]
    return words


# ------------------------------------------------------------------------------ cells

def plan(registry, operations, types, forms, processes, sizes):
    """The cells to predict in order, and the skip notes, by the sweep's own rules."""
    plan_args = argparse.Namespace(registry=registry, operations=operations, types=types,
                                   forms=forms, np=processes, sizes=sizes, repeats=1)
    _, per_cell, _, notes = build_plan(plan_args, [])
    cells = []
    for op in operations:
        for p in processes:
            for variant in per_cell[(op, p)]:
                if variant.is_library:
                    continue
                cells += [(op, variant.type, variant.form, p, n) for n in sizes]
    if "mpi" in types:
        notes.append(LIBRARY_NOTE)
    return cells, notes


def predict(cells, profile, network, ranks_per_host, predictor, jobs=1, on_row=None,
            max_events=None, map_by=None):
    """Runs gather_predict on the cells; returns its rows (dicts) in order. map_by places
    ranks_per_host ranks on each host: node round-robin, slot (or None) in blocks."""
    if not cells:
        return []
    command = [predictor] + predictor_arguments(profile, network, ranks_per_host, map_by) + \
        ["--jobs", str(jobs), "--cells", "-"]
    if max_events:
        command += ["--max-events", str(max_events)]
    text = "".join(f"{op},{t},{form},{p},{n}\n" for op, t, form, p, n in cells)
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    except OSError as error:
        raise PredictError(f"cannot start {predictor}: {error}")
    child.stdin.write(text)
    child.stdin.close()
    rows = []
    header = child.stdout.readline().strip().split(",")
    for line in child.stdout:
        record = next(csv.DictReader(io.StringIO(line), fieldnames=header))
        rows.append(record)
        if on_row:
            on_row(len(rows), record)
    error = child.stderr.read().strip()
    if child.wait() != 0:
        raise PredictError(error.splitlines()[-1] if error else
                           f"{predictor} failed with exit status {child.returncode}")
    return rows


# ---------------------------------------------------------------------------- reports

def as_sweep_rows(records):
    """Predicted rows as Row (the median is the prediction), for the ranking."""
    rows = []
    for r in records:
        if r["status"] == "ok":
            ms = float(r["predicted_ms"])
            rows.append(Row(r["operation"], r["type"], r["form"], int(r["processes"]),
                            int(r["elements"]), ms, ms, ms, 1))
    return rows


def print_tables(rows, records, stream=sys.stdout, bounds=None):
    """The ranked tables; with bounds ({(operation index, processes, elements): Bound}) each
    cell's bound, its term and every prediction over it."""
    notes = {}
    for r in records:
        if r["status"] != "ok":
            key = (OPERATIONS.index(r["operation"]), int(r["processes"]), int(r["elements"]))
            label = ("b_" if r["form"] == "blocking" else "") + r["type"]
            notes.setdefault(key, []).append((label, r["note"]))
    ranked = dict(cells(rows))
    for key in sorted(set(ranked) | set(notes)):
        op_index, p, n = key
        print(f"\n{TITLES[OPERATIONS[op_index]]} on {p} processes, {n} elements "
  f"({n * 8} bytes per process), predicted", file=stream)
        cell = ranked.get(key, [])
        b = bounds.get(key) if bounds else None
        if b is not None:
            print(f"     bound {b.ms:.6g} ms, {b.detail or lower.TERM_TEXT[b.term]}", file=stream)
        if cell:
            print(f"{'':>3}  {'routine':<26}{'predicted ms':>14}{'x fastest':>11}"
                  + (f"{'x bound':>11}" if b is not None else ""), file=stream)
        for rank, r in enumerate(cell, 1):
            ratio = r.median_ms / cell[0].median_ms if cell[0].median_ms > 0 else math.nan
            over = f"{ratio_text(b.over(r.median_ms)):>11}" if b is not None else ""
            print(f"{rank:>3}  {r.label:<26}{r.median_ms:>14.6f}{ratio_text(ratio):>11}"
            f"{over}", file=stream)
        by_note = {}
        for label, note in notes.get(key, []):
            by_note.setdefault(note, []).append(label)
        for note, labels in by_note.items():
            print(f"     {', '.join(labels)}: {note}", file=stream)


def crossing(n0, n1, a0, a1, b0, b1):
    """Where two series cross between n0 and n1, interpolated in log-log space."""
    try:
        d0 = math.log(a0) - math.log(b0)
        d1 = math.log(a1) - math.log(b1)
        f = d0 / (d0 - d1)
        return math.exp(math.log(n0) + f * (math.log(n1) - math.log(n0)))
    except (ValueError, ZeroDivisionError):
        return None


def crossovers(rows):
    """Per operation and process count: each size range over which the fastest routine
    changes, with the routine that takes the lead and the one it overtakes."""
    series = {}
    for r in rows:
        series.setdefault((OPERATIONS.index(r.operation), r.processes), {}) \
            .setdefault(r.elements, {})[r.label] = r.median_ms
    found = []
    for (op_index, p), by_size in sorted(series.items()):
        sizes = sorted(by_size)
        leaders = [min(by_size[n], key=by_size[n].get) for n in sizes]
        for i in range(1, len(sizes)):
            old, new = leaders[i - 1], leaders[i]
            if old == new:
                continue
            n0, n1 = sizes[i - 1], sizes[i]
            at = None
            if all(label in by_size[n] for label in (old, new) for n in (n0, n1)):
                at = crossing(n0, n1, by_size[n0][new], by_size[n1][new],
                              by_size[n0][old], by_size[n1][old])
            found.append((OPERATIONS[op_index], p, n0, n1, new, old, at))
    return found


def print_crossovers(found, stream=sys.stdout):
    print("\nCrossovers (where the fastest routine changes):", file=stream)
    if not found:
        print("  none: the same routine is fastest at every size predicted", file=stream)
    for op, p, n0, n1, new, old, at in found:
        where = f", about {at:.3g}" if at else ""
        print(f"  {TITLES[op]} on {p} processes: {new} overtakes {old} between {n0} and "
        f"{n1} elements{where}", file=stream)


def cell_bounds(args, ranks_per_host, keys, map_by=None):
    """{(operation index, processes, elements): Bound} of the cells (operation, processes,
    elements), placed as the replay places them (ranks_per_host on each host by map_by),
    under the profile with the what-if figures: the latency between hosts, and across hosts
    the bandwidth as the link's rate (the measured token bucket holds for the measured
    network only, as in what_if)."""
    profile = lower.load_profile(args.profile)
    if args.latency_us is not None or args.bandwidth_gbs is not None:
        profile = dataclasses.replace(
            profile, latency_us=args.latency_us or profile.latency_us, link_burst_bytes=0.0,
            link_bytes_per_us=args.bandwidth_gbs * 1e3 if args.bandwidth_gbs else 0.0)
    return {(OPERATIONS.index(op), p, n):
      lower.bound(profile, op, p, n, ranks_per_host, map_by) for op, p, n in keys}


# ---------------------------------------------------------------------------- command

class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise PredictError(message)


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value > 0 or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def default_predictor():
    if os.environ.get("GATHER_PREDICT"):
        return os.environ["GATHER_PREDICT"]
    return os.path.join(ROOT, "build", "tools", "model", "gather_predict")


def registry_of(predictor):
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


def parse_arguments(argv):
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


def main(argv=None):
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        profile = load_profile(args.profile)
        if not (os.path.isfile(args.predictor) and os.access(args.predictor, os.X_OK)):
            raise PredictError(f"{args.predictor} not found: build it (cmake --build build "
                               "--target gather_predict) or name it with --predictor")
        if args.plots:
            ensure_gnuplot()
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
