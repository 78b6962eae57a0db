"""gnuplot PNGs of a sweep: time against size and ratio to the library, per operation and
process count."""
import math
import os

from gathertools.bench.registry import TITLES
from gathertools.bench.rows import Row
from .gnuplot import data_block, run_gnuplot


COLOURS = {"ring": "#d62728", "fan": "#ff7f0e", "bidir": "#2ca02c", "rec": "#1f77b4",
           "buck": "#9467bd", "pipe": "#8c564b", "pipe2": "#17becf"}
LIBRARY_GREYS = ("#555555", "#888888", "#aaaaaa", "#333333", "#777777", "#999999")


def plot_name(op: str, processes: int, kind: str) -> str:
    return f"{op}-p{processes}-{kind}.png"


def line_style(label: str, greys: dict[str, str]) -> str:
    blocking = label.startswith("b_")
    base = label[2:] if blocking else label
    if base == "mpi":
        return 'lc rgb "#000000" lw 4 dt 1 pt 7 ps 0.8'
    if base.startswith("mpi["):
        grey = greys.setdefault(base, LIBRARY_GREYS[len(greys) % len(LIBRARY_GREYS)])
        return f'lc rgb "{grey}" lw 2 dt {3 + len(greys) % 3} pt {4 + len(greys) % 6} ps 0.8'
    colour = COLOURS.get(base, "#444444")
    return f'lc rgb "{colour}" lw 2 dt {2 if blocking else 1} pt {6 if blocking else 7} ps 0.7'


def plot(rows: list[Row], plot_dir: str, measure: str = "median") -> list[str]:
    os.makedirs(plot_dir, exist_ok=True)
    series: dict = {}
    for r in rows:
        series.setdefault((r.operation, r.processes), {}).setdefault(r.label, []).append(r)
    written = []
    for (op, p), by_label in sorted(series.items()):
        labels = sorted(by_label, key=lambda l: (l.startswith("mpi"), l.removeprefix("b_"), l))
        for kind in ("time", "ratio"):
            script = ["set terminal pngcairo enhanced size 1100,700 font ',10'",
                      f"set output '{os.path.join(plot_dir, plot_name(op, p, kind))}'",
                      "set logscale x", "set logscale y", "set grid",
                      "set key outside right top", "set format x '10^{%L}'",
                      "set xlabel 'elements per process (doubles)'"]
            if kind == "time":
                script += [f"set title '{TITLES[op]} on {p} processes: {measure} time'",
                           f"set ylabel '{measure} time (ms)'"]
            else:
                script += [f"set title '{TITLES[op]} on {p} processes: time over the library''s'",
                           "set ylabel 'median time / library median'",
                           "set arrow from graph 0, first 1 to graph 1, first 1 nohead "
                           "lc rgb '#000000' lw 3"]
            blocks, plots = [], []
            greys: dict[str, str] = {}
            for i, label in enumerate(labels):
                points = sorted(by_label[label], key=lambda r: r.elements)
                values = [(r.elements, r.median_ms if kind == "time" else r.ratio)
                          for r in points]
                values = [(n, v) for n, v in values if n > 0 and v > 0 and not math.isnan(v)]
                if not values or (kind == "ratio" and label == "mpi"):
                    continue
                blocks.append(data_block(f"d{i}", values))
                plots.append(f"$d{i} using 1:2 with linespoints {line_style(label, greys)} "
                             f"title '{label}' noenhanced")
            if not plots:
                continue
            run_gnuplot("\n".join(blocks + script + ["plot " + ", \\\n  ".join(plots)]) + "\n")
            written.append(plot_name(op, p, kind))
    return written


