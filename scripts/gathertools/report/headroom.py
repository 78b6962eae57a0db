"""How far a sweep's figures lie from what the machine allows (bounds.py): per cell the
fastest median, the library's and the best hand-written routine's over the cell's bound,
as Markdown and as gnuplot PNGs (time against size, log-log, with the bound and its
binding term), and the cells whose figure lies below its bound beyond its interval."""
import csv
import math
import os
from typing import Iterable, Iterator

from gathertools.bench.console import BenchError
from gathertools.bench.registry import OPERATIONS, TITLES
from gathertools.bench.tables import best_hand_written, cells, ratio_text, size_text
from gathertools.bench.rows import Row
from gathertools.model.bounds import TERMS, TERM_TEXT, Bound, below
from .gnuplot import data_block, run_gnuplot

# {(operation, processes, elements): ms} of the tuned library (read_tuned).
Tuned = dict[tuple[str, int, int], float]
# The binding term's point in the plots.
TERM_POINTS = {"depth": 5, "copy": 9, "link": 11, "add": 13}


def read_tuned(paths: Iterable[str]) -> Tuned:
    """{(operation, processes, elements): ms} of the library with the tuner's file, from
    tuning.csv files, in the cells where the tuner chose an algorithm and kept it."""
    tuned = {}
    for path in paths:
        try:
            with open(path, newline="") as f:
                for record in csv.DictReader(f):
                    if record["chosen_algorithm"] in ("", "default") or \
                            record.get("reverted") == "1" or not record.get("tuned_median_ms"):
                        continue
                    tuned[(record["operation"], int(record["processes"]),
                           int(record["elements"]))] = float(record["tuned_median_ms"])
        except (OSError, KeyError, ValueError) as error:
            raise BenchError(f"cannot read {path} as a tuner's CSV: {error}")
    return tuned


def bounded_cells(rows: list[Row]) -> Iterator[tuple[tuple[int, int, int], list[Row], Bound]]:
    """((operation index, processes, elements), rows fastest first, bound) of the cells
    with a bound above 0."""
    for key, cell in cells(rows):
        b = next((r.bound for r in cell if r.bound is not None), None)
        if b is not None and b.ms > 0:
            yield key, cell, b


def below_bound(rows: list[Row]) -> list[Row]:
    """The rows whose median lies below their cell's bound beyond their interval (or
    range): where the bound or its profile is wrong."""
    return [r for r in rows if below(r.upper_ms, r.bound)]


def below_lines(rows: list[Row]) -> list[str]:
    """Markdown: the rows below their bound, or that there are none."""
    found = below_bound(rows)
    if not found:
        return ["No measured median lies below its bound beyond its interval (or, with too "
                "few launches for one, its range)."]
    lines = ["Medians below their bound beyond their interval (or range): the bound or its "
             "profile is wrong there.", "",
             "| operation | processes | elements | routine | median ms | interval top ms "
             "| bound ms | term |", "|---|---|---|---|---:|---:|---:|---|"]
    for r in found:
        lines.append(f"| {TITLES[r.operation]} | {r.processes} | {r.elements} | {r.label} | "
                     f"{r.median_ms:.6f} | {r.upper_ms:.6f} | {r.bound.ms:.6g} | "
                     f"{r.bound.term} |")
    return lines


def headroom_lines(rows: list[Row], tuned: Tuned | None = None, plot_link: str | None = None,
                   plot_dir: str | None = None) -> list[str]:
    """Markdown: per operation the headroom of every cell with a bound, the plots where
    drawn, and the rows below their bound; [] where no cell has a bound."""
    by_op: dict = {}
    for (op_index, p, n), cell, b in bounded_cells(rows):
        by_op.setdefault(op_index, {}).setdefault(p, {})[n] = (cell, b)
    if not by_op:
        return []
    tuned = tuned or {}
    letters = "; ".join(f"{t}: {TERM_TEXT[t]}" for t in TERMS)
    lines = ["### Headroom: measured over the bound", "",
             "The fastest median of each cell (any routine, the library's included) over the "
             "least time any algorithm could take there under the calibrated profile's costs "
             "(`scripts/gathertools/model/bounds.py` states each term and its assumptions); in parentheses "
             "the library's default (`mpi`), the fastest hand-written routine and, where the "
             "tuner chose an algorithm, the tuned library over the same bound; then the term "
             f"that binds ({letters}).", ""]
    for op_index in sorted(by_op):
        op = OPERATIONS[op_index]
        sizes = sorted({n for p in by_op[op_index] for n in by_op[op_index][p]})
        lines += [f"**{TITLES[op]}**", "",
                  "| processes | " + " | ".join(size_text(n) for n in sizes) + " |",
                  "|---|" + "---|" * len(sizes)]
        for p in sorted(by_op[op_index]):
            texts = []
            for n in sizes:
                if n not in by_op[op_index][p]:
                    texts.append("")
                    continue
                cell, b = by_op[op_index][p][n]
                base = next((r for r in cell if r.is_baseline), None)
                hand = best_hand_written(cell)
                parts = [f"mpi {ratio_text(b.over(base.median_ms))}" if base else "",
                         f"{hand.label} {ratio_text(b.over(hand.median_ms))}" if hand else "",
                         f"tuned {ratio_text(b.over(tuned[(op, p, n)]))}"
                         if (op, p, n) in tuned else ""]
                inner = ", ".join(x for x in parts if x)
                texts.append(f"{ratio_text(b.over(cell[0].median_ms))} ({inner}) {b.term}")
            lines.append(f"| {p} | " + " | ".join(texts) + " |")
        lines.append("")
        if plot_dir is not None:
            for p in sorted(by_op[op_index]):
                name = headroom_plot_name(op, p)
                if os.path.exists(os.path.join(plot_dir, name)):
                    lines.append(f"![{TITLES[op]}, {p} processes: headroom]({plot_link}/{name})")
            lines.append("")
    lines += below_lines(rows) + [""]
    return lines


def headroom_plot_name(op: str, processes: int) -> str:
    return f"{op}-p{processes}-headroom.png"


def plot_headroom(rows: list[Row], plot_dir: str, tuned: Tuned | None = None) -> list[str]:
    """Per operation and process count with bounds: the library's default, the best
    hand-written routine at each size, the tuned library where there is one and the bound
    against size, log-log, each bound point marked by its binding term. Returns the files."""
    tuned = tuned or {}
    series: dict = {}
    for (op_index, p, n), cell, b in bounded_cells(rows):
        series.setdefault((OPERATIONS[op_index], p), []).append((n, cell, b))
    written = []
    for (op, p), points in sorted(series.items()):
        data: dict = {"library (mpi)": [], "best hand-written": [], "tuned library": [],
                      "bound": []}
        marks: dict = {t: [] for t in TERMS}
        for n, cell, b in points:
            base = next((r for r in cell if r.is_baseline), None)
            hand = best_hand_written(cell)
            if base:
                data["library (mpi)"].append((n, base.median_ms))
            if hand:
                data["best hand-written"].append((n, hand.median_ms))
            if (op, p, n) in tuned:
                data["tuned library"].append((n, tuned[(op, p, n)]))
            data["bound"].append((n, b.ms))
            if b.term in marks:
                marks[b.term].append((n, b.ms))
        styles = {"library (mpi)": 'lc rgb "#000000" lw 3 pt 7 ps 0.8',
                  "best hand-written": 'lc rgb "#d62728" lw 2 pt 6 ps 0.8',
                  "tuned library": 'lc rgb "#1f77b4" lw 2 dt 2 pt 4 ps 0.8'}
        blocks, plots = [], []
        for i, (title, values) in enumerate(data.items()):
            values = [(n, v) for n, v in values if n > 0 and v > 0 and math.isfinite(v)]
            if not values:
                continue
            blocks.append(data_block(f"s{i}", values))
            style = styles.get(title, 'lc rgb "#2ca02c" lw 2 dt 3')
            kind = "lines" if title == "bound" else "linespoints"
            plots.append(f"$s{i} using 1:2 with {kind} {style} title '{title}'")
        for term, values in marks.items():
            values = [(n, v) for n, v in values if n > 0 and v > 0]
            if not values:
                continue
            blocks.append(data_block(f"t{term}", values))
            plots.append(f"$t{term} using 1:2 with points lc rgb \"#2ca02c\" pt "
                         f"{TERM_POINTS[term]} ps 1.6 title 'bound: {TERM_TEXT[term]}'")
        if not plots:
            continue
        name = headroom_plot_name(op, p)
        script = blocks + ["set terminal pngcairo enhanced size 1100,700 font ',10'",
                           f"set output '{os.path.join(plot_dir, name)}'",
                           "set logscale x", "set logscale y", "set grid",
                           "set key outside right top", "set format x '10^{%L}'",
                           "set xlabel 'elements per process (doubles)'",
                           "set ylabel 'median time (ms)'",
                           f"set title '{TITLES[op]} on {p} processes: measured and the "
                           "least time any algorithm could take'",
                           "plot " + ", \\\n  ".join(plots)]
        os.makedirs(plot_dir, exist_ok=True)
        run_gnuplot("\n".join(script) + "\n")
        written.append(name)
    return written
