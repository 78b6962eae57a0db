#!/usr/bin/env python3
"""The model checked on cluster layouts of several processes per host: each layout's sweep
(hosts x processes per host, placed round-robin or in blocks) predicted from one two-level
profile, and a what-if of a larger cluster in both placements. Writes the generated
"layouts" and "layouts-what-if" blocks of docs/model.md and a plot of predicted against
measured.

    layout_report.py --layout NAME TITLE SWEEP.csv PREDICTED.csv ... [--baseline NAME CSV]...
                     [--what-if CSV TITLE]... --plots DIR --plot-link PATH
                     --markdown docs/model.md

--baseline gives a layout's cells as the one-level model predicted them (every pair priced
as two hosts), for the summary's last column.

Shares are those of docs/model.md's other validations: cells within 1.5x, and
operation/size pairs whose predicted fastest routine measured within 1.25x of the measured
fastest; here over every size a layout measured, and at n >= 1000 beside it.
"""
import argparse
import os
import sys
from typing import Callable

from gathertools.bench.console import BenchError
from gathertools.bench.registry import OPERATIONS, TITLES
from gathertools.report.gnuplot import ensure_gnuplot, run_gnuplot
from . import model_report as mr

# (name, title, measured, predicted) of a layout.
Layout = tuple[str, str, mr.Times, mr.Times]

WORST = 3  # rows named per layout, each way


def shares(ratios: list[tuple[mr.Key, float]], fastest: list[dict],
           test: Callable[[int], bool]) -> tuple[list[float], list[bool]]:
    chosen = [r for k, r in ratios if test(k[4])]
    best = [f["right"] for f in fastest if test(f["elements"])]
    return chosen, best


def summary(layouts: list[Layout], baselines: dict[str, mr.Times]) -> str:
    lines = [f"| layout | cells | within {mr.WITHIN}x | median predicted/measured | "
             f"operation/size pairs | predicted fastest within {mr.FASTEST}x | targets (80%, "
             f"80%) | n >= {mr.LARGE}: within, fastest | one level: within, median, fastest |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name, title, measured, predicted in layouts:
        before = "-"
        if name in baselines:
            old = baselines[name]
            ratios = mr.pairs(measured, old)
            before = (f"{mr.percent(mr.share([mr.within(r) for _, r in ratios]))}, "
                      f"{mr.fmt_ratio(mr.median([r for _, r in ratios]))}, "
                      f"{mr.percent(mr.share([f['right'] for f in mr.fastest_cells(measured, old)]))}")
        ratios = mr.pairs(measured, predicted)
        fastest = mr.fastest_cells(measured, predicted)
        chosen, best = shares(ratios, fastest, lambda n: True)
        large, large_best = shares(ratios, fastest, lambda n: n >= mr.LARGE)
        inside = mr.share([mr.within(r) for r in chosen])
        right = mr.share(best)
        met = "met" if inside >= mr.TARGET_SHARE and right >= mr.TARGET_SHARE else "missed"
        lines.append(f"| {title} | {len(chosen)} | {mr.percent(inside)} | "
                     f"{mr.fmt_ratio(mr.median(chosen))} | {len(best)} | {mr.percent(right)} | "
                     f"{met} | {mr.percent(mr.share([mr.within(r) for r in large]))}, "
                     f"{mr.percent(mr.share(large_best))} | {before} |")
    return "\n".join(lines)


def by_size(name: str, title: str, measured: mr.Times, predicted: mr.Times) -> str:
    """Median predicted/measured per operation and size: where a layout's misses sit."""
    ratios = mr.pairs(measured, predicted)
    sizes = sorted({k[4] for k, _ in ratios})
    lines = [f"| {title}: operation | " + " | ".join(f"n = {n:g}" for n in sizes) + " |",
             "|---|" + "---|" * len(sizes)]
    for op in OPERATIONS:
        cells = mr.size_cells(ratios, op, sizes)
        if any(c != "-" for c in cells):
            lines.append(f"| {TITLES[op]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def worst(name: str, title: str, measured: mr.Times, predicted: mr.Times) -> list[str]:
    """The layout's cells furthest from their measurement, each way, and its misses of the
    fastest routine."""
    ratios = sorted(mr.pairs(measured, predicted), key=lambda kr: kr[1])
    out = []
    for label, rows in (("most under", ratios[:WORST]), ("most over", ratios[-WORST:][::-1])):
        rows = [(k, r) for k, r in rows if not mr.within(r)]
        if rows:
            out.append(f"- {title}, {label}: " + "; ".join(
                f"`{mr.routine_name(k[0], k[1], k[2])}` at {k[4]:g} ({mr.fmt_ratio(r)}: "
                f"{predicted[k]:.3g} against {measured[k]:.3g} ms)" for k, r in rows))
    for f in mr.fastest_cells(measured, predicted):
        if not f["right"]:
            m, p = f["measured"], f["predicted"]
            out.append(f"- {title}, {TITLES[f['operation']]} at {f['elements']:g}: "
                       f"measured fastest `{mr.routine_name(*m[:3])}`, predicted "
                       f"`{mr.routine_name(*p[:3])}` ({f['factor']:.2f}x)")
    return out


def plot(layouts: list[Layout], plots: str) -> str:
    data = os.path.join(plots, "layouts.dat")
    with open(data, "w") as handle:
        for name, title, measured, predicted in layouts:
            handle.write(f"# {title}\n")
            for k, r in mr.pairs(measured, predicted):
                handle.write(f"{measured[k]} {predicted[k]}\n")
            handle.write("\n\n")
    colours = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b")
    series = ", ".join(f"'layouts.dat' index {i} using 1:2 with points pt 7 ps 0.6 lc rgb "
                       f"'{colours[i % len(colours)]}' title '{title}'"
                       for i, (_, title, _, _) in enumerate(layouts))
    run_gnuplot(f"""set terminal pngcairo size 760,640 noenhanced
set output 'layouts-scatter.png'
set logscale xy
set xlabel 'measured (ms)'
set ylabel 'predicted (ms)'
set grid
set key top left
plot x with lines lc 'black' title 'predicted = measured', 1.5*x with lines lc 'gray' dt 2 \\
     title '1.5x', x/1.5 with lines lc 'gray' dt 2 notitle, {series}
""", plots)
    os.remove(data)
    return "layouts-scatter.png"


def what_if(path: str, title: str) -> str:
    """The fastest routine per operation and size of a prediction, with its time."""
    times, _ = mr.load_predicted(path)
    sizes = sorted({k[4] for k in times})
    lines = [f"| {title}: operation | " + " | ".join(f"n = {n:g}" for n in sizes) + " |",
             "|---|" + "---|" * len(sizes)]
    for op in OPERATIONS:
        cells = []
        for n in sizes:
            keys = sorted(k for k in times if k[0] == op and k[4] == n)
            if not keys:
                cells.append("-")
                continue
            best = min(keys, key=lambda k: times[k])
            cells.append(f"`{mr.routine_name(*best[:3])}` {times[best]:.3g}")
        lines.append(f"| {TITLES[op]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", nargs=4, action="append", required=True,
                        metavar=("NAME", "TITLE", "SWEEP", "PREDICTED"))
    parser.add_argument("--baseline", nargs=2, action="append", default=[],
                        metavar=("NAME", "PREDICTED"))
    parser.add_argument("--what-if", nargs=2, action="append", default=[],
                        metavar=("PREDICTED", "TITLE"))
    parser.add_argument("--plots", required=True)
    parser.add_argument("--plot-link", required=True)
    parser.add_argument("--markdown", required=True)
    args = parser.parse_args(argv)
    try:
        ensure_gnuplot("layout_report")
        layouts = []
        for name, title, sweep_csv, predicted_csv in args.layout:
            predicted, _ = mr.load_predicted(predicted_csv)
            layouts.append((name, title, mr.load_measured(sweep_csv), predicted))
        baselines = {name: mr.load_predicted(path)[0] for name, path in args.baseline}
        parts = [summary(layouts, baselines), ""]
        for layout in layouts:
            parts += [by_size(*layout), ""]
        picture = plot(layouts, args.plots)
        parts.append(f"![predicted against measured, every layout]"
                     f"({args.plot_link}/{picture})\n")
        misses = [line for layout in layouts for line in worst(*layout)]
        parts.append("Cells beyond 1.5x (the worst each way) and misses of the fastest "
                     "routine:\n")
        parts += misses or ["- none"]
        blocks = {"layouts": "\n".join(parts) + "\n"}
        if args.what_if:
            blocks["layouts-what-if"] = "\n\n".join(what_if(path, title)
                                                     for path, title in args.what_if) + "\n"
        with open(args.markdown) as handle:
            text = handle.read()
        for block, content in blocks.items():
            text = mr.replace_block(text, block, content)
        with open(args.markdown, "w") as handle:
            handle.write(text)
        for name, title, measured, predicted in layouts:
            ratios = mr.pairs(measured, predicted)
            fastest = mr.fastest_cells(measured, predicted)
            print(f"layout_report: {title}: {len(ratios)} cells, within {mr.WITHIN}x "
                  f"{mr.percent(mr.share([mr.within(r) for _, r in ratios]))}, median "
                  f"{mr.fmt_ratio(mr.median([r for _, r in ratios]))}, fastest right "
                  f"{mr.percent(mr.share([f['right'] for f in fastest]))} of {len(fastest)}",
                  file=sys.stderr)
    except (mr.ReportError, BenchError, OSError) as error:
        print(f"layout_report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
