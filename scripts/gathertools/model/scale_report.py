#!/usr/bin/env python3
"""The model's extrapolation checked at scale: cells measured across test clusters of more
hosts than a profile was calibrated on, predicted from that profile, by process count.
Writes the generated "scale" block of docs/model.md and a plot per profile.

    scale_report.py --case NAME PROFILE.json SWEEP.csv PREDICTED.csv ... [--limit HOSTS]
                    [--profile-limit NAME HOSTS]... [--bytes-limit NAME ELEMENTS HOSTS]
                    --plots DIR --plot-link PATH --markdown docs/model.md

Each case is one sweep (one process count) predicted from the profile NAME names; cases
of one NAME make one table, at the sizes measured at every count of that table. A sweep
across more hosts than --limit (where a step of the cluster costs more than a latency,
docs/network.md; --profile-limit for the sweeps of NAME alone) is left out, and the block
says so; so are, with --bytes-limit, the cells of NAME of at least ELEMENTS elements across
more than HOSTS hosts (where the link shaper falls behind the bytes of a step).
Shares are those of docs/model.md's other validations: cells within 1.5x, and operation/
size pairs whose predicted fastest routine measured within 1.25x of the measured fastest.
"""
import argparse
import json
import os
import sys

from gathertools.bench.console import BenchError
from gathertools.bench.registry import OPERATIONS, TITLES
from gathertools.report.gnuplot import ensure_gnuplot, run_gnuplot
from . import model_report as mr

# A process count's cells: their predicted/measured and the fastest routines.
Case = tuple[list[tuple[mr.Key, float]], list[dict]]

def case_rows(measured: mr.Times, predicted: mr.Times) -> Case:
    ratios = mr.pairs(measured, predicted)
    fastest = mr.fastest_cells(measured, predicted)
    return ratios, fastest


def table(name: str, cases: dict[int, Case]) -> str:
    """Rows per process count of one profile, and the targets' verdicts."""
    lines = [f"| {name}: p (one rank per host) | cells | within {mr.WITHIN}x | median "
             f"predicted/measured | operation/size pairs | predicted fastest within "
             f"{mr.FASTEST}x | targets (80%, 80%) |", "|---|---|---|---|---|---|---|"]
    for p, (ratios, fastest) in sorted(cases.items()):
        inside = mr.share([mr.within(r) for _, r in ratios])
        right = mr.share([f["right"] for f in fastest])
        met = inside >= mr.TARGET_SHARE and right >= mr.TARGET_SHARE
        lines.append(f"| {p} | {len(ratios)} | {mr.percent(inside)} | "
                     f"{mr.fmt_ratio(mr.median([r for _, r in ratios]))} | {len(fastest)} | "
                     f"{mr.percent(right)} | {'met' if met else 'missed'} |")
    return "\n".join(lines)


def by_operation(name: str, cases: dict[int, Case]) -> str:
    """The median predicted/measured per operation, size and process count."""
    sizes = sorted({k[4] for ratios, _ in cases.values() for k, _ in ratios})
    lines = [f"| {name}: operation, p | " + " | ".join(f"n = {n:g}" for n in sizes) + " |",
             "|---|" + "---|" * len(sizes)]
    for op in OPERATIONS:
        for p, (ratios, _) in sorted(cases.items()):
            cells = mr.size_cells(ratios, op, sizes)
            if any(c != "-" for c in cells):
                lines.append(f"| {TITLES[op]}, {p} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def misses(name: str, cases: dict[int, Case]) -> str:
    """The pairs whose predicted fastest measured more than 1.25x the fastest."""
    lines = []
    for p, (_, fastest) in sorted(cases.items()):
        for f in fastest:
            if not f["right"]:
                m, q = f["measured"], f["predicted"]
                lines.append(f"- {name}, p = {p}, {TITLES[f['operation']]} at "
                             f"{f['elements']:g}: measured fastest "
                             f"`{mr.routine_name(*m[:3])}`, predicted `{mr.routine_name(*q[:3])}`"
                             f" ({f['factor']:.2f}x)")
    return "\n".join(lines) or f"- {name}: none."


def plot(name: str, cases: dict[int, Case], plots: str) -> str:
    """Predicted/measured of every cell against the process count, the median per count."""
    data = os.path.join(plots, f"scale-{name}.dat")
    with open(data, "w") as handle:
        for p, (ratios, _) in sorted(cases.items()):
            for i, (k, r) in enumerate(ratios):
                # Spread the points of one count a little sideways, so that they show.
                handle.write(f"{p * (1 + 0.25 * ((i % 21) - 10) / 10):.4f} {r:.6g}\n")
        handle.write("\n\n")
        for p, (ratios, _) in sorted(cases.items()):
            handle.write(f"{p} {mr.median([r for _, r in ratios]):.6g}\n")
    image = f"scale-{name}.png"
    run_gnuplot(f"""set terminal pngcairo size 900,520 noenhanced
set output '{image}'
set logscale xy
set xtics (8, 16, 32, 64, 128, 256)
set xrange [10:180]
set yrange [0.1:10]
set xlabel 'processes (one per host)'
set ylabel 'predicted / measured'
set title '{name}: every cell predicted from the 8-host calibration'
set grid
set key outside right
plot 1.5 with lines lc 'gray' dt 2 title 'within 1.5x', 1/1.5 with lines lc 'gray' dt 2 notitle, \\
     1 with lines lc 'black' notitle, \\
     'scale-{name}.dat' index 0 using 1:2 with points pt 7 ps 0.4 lc rgb '#1f77b4' title 'a cell', \\
     'scale-{name}.dat' index 1 using 1:2 with linespoints pt 5 ps 1.2 lw 2 lc rgb '#d62728' title 'median'
""", plots)
    return image


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", nargs=4, action="append", default=[], required=True,
                        metavar=("NAME", "PROFILE", "MEASURED", "PREDICTED"))
    parser.add_argument("--limit", type=int, help="hosts beyond which a step costs more "
                        "than a latency: sweeps across more are left out")
    parser.add_argument("--profile-limit", nargs=2, action="append", default=[],
                        metavar=("NAME", "HOSTS"),
                        help="as --limit, for the sweeps of NAME (measured in its own link "
                             "settings)")
    parser.add_argument("--bytes-limit", nargs=3, metavar=("NAME", "ELEMENTS", "HOSTS"),
                        help="cells of NAME of at least ELEMENTS elements across more than "
                             "HOSTS hosts are left out")
    parser.add_argument("--plots", required=True)
    parser.add_argument("--plot-link", default="model")
    parser.add_argument("--markdown", required=True)
    args = parser.parse_args(argv)
    try:
        ensure_gnuplot("scale_report")
        bytes_name, bytes_elements, bytes_hosts = (
            (args.bytes_limit[0], float(args.bytes_limit[1]), int(args.bytes_limit[2]))
            if args.bytes_limit else (None, 0, 0))
        profile_limits = {name: int(hosts) for name, hosts in args.profile_limit}
        found: dict = {}
        left_out, left_out_own, left_out_bytes, calibrated = [], [], [], {}
        for name, profile_path, measured_path, predicted_path in args.case:
            with open(profile_path) as handle:
                calibrated[name] = json.load(handle)["measured"]
            measured = mr.load_measured(measured_path)
            predicted, _ = mr.load_predicted(predicted_path)
            for p in sorted({k[3] for k in measured}):
                if name in profile_limits and p > profile_limits[name]:
                    left_out_own.append(f"{name} at {p} hosts (its limit: "
                                        f"{profile_limits[name]})")
                    continue
                if name not in profile_limits and args.limit and p > args.limit:
                    left_out.append(f"{name} at {p} hosts")
                    continue
                at_p = {k: v for k, v in measured.items() if k[3] == p}
                found.setdefault(name, {})[p] = (at_p, predicted)
        # Each profile's counts compared at the sizes measured at all of them, less the
        # sizes beyond the shaper's bytes.
        grouped: dict = {}
        for name, cases in found.items():
            sizes = set.intersection(*({k[4] for k in m} for m, _ in cases.values()))
            grouped[name] = {}
            for p, (m, q) in cases.items():
                kept = sizes
                if name == bytes_name and p > bytes_hosts:
                    kept = {n for n in sizes if n < bytes_elements}
                    if kept != sizes:
                        left_out_bytes.append(f"{name} at {p} hosts from {bytes_elements:g} "
                                              "elements")
                grouped[name][p] = case_rows({k: v for k, v in m.items() if k[4] in kept}, q)
        os.makedirs(args.plots, exist_ok=True)
        parts = []
        for name, cases in grouped.items():
            c = calibrated[name]
            parts += [f"#### {name}: calibrated on {c['hosts']} hosts ({c['processes']} "
                      f"processes{', cores ' + c['cores'] if c.get('cores') else ''}, "
                      f"{c['date']}{', quick' if c.get('quick') else ''})", "",
                      table(name, cases), "", by_operation(name, cases), "",
                      f"![scale-{name}]({args.plot_link}/{plot(name, cases, args.plots)})", "",
                      "Predicted fastest more than 1.25x off the measured fastest:", "",
                      misses(name, cases), ""]
        if left_out:
            parts.append("Left out, measured beyond the scale at which a step of the cluster "
                         f"costs one latency ({args.limit} hosts): {', '.join(left_out)}.")
        if left_out_own:
            parts.append("Left out, measured beyond the scale at which a step of the cluster "
                         "in the profile's own link settings costs one latency: "
                         f"{', '.join(left_out_own)}.")
        if left_out_bytes:
            parts.append("Left out, measured beyond the scale at which the link shaper keeps up "
                         f"with a step of {bytes_elements:g} elements per rank ({bytes_hosts} "
                         f"hosts): {', '.join(left_out_bytes)}.")
        with open(args.markdown) as handle:
            text = handle.read()
        text = mr.replace_block(text, "scale", "\n".join(parts).strip())
        with open(args.markdown, "w") as handle:
            handle.write(text)
        for name, cases in grouped.items():
            for p, (ratios, fastest) in sorted(cases.items()):
                print(f"scale_report: {name}, p = {p}: within {mr.WITHIN}x "
                      f"{mr.percent(mr.share([mr.within(r) for _, r in ratios]))}, predicted "
                      f"fastest right {mr.percent(mr.share([f['right'] for f in fastest]))}",
                      file=sys.stderr)
    except (mr.ReportError, BenchError, OSError, ValueError, KeyError) as error:
        print(f"scale_report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
