"""A tuning run's plots: per operation the library's default against the tuned library,
and the headroom to the bounds (gathertools.report.headroom)."""
import os

from gathertools.bench.console import BenchError
from gathertools.bench.registry import FORMS, LIBRARY_FORM, OPERATIONS, TITLES
from gathertools.bench.rows import Row
from gathertools.report import headroom
from gathertools.report.gnuplot import data_block, run_gnuplot
from . import harness
from .decisions import DEFAULT
from .measuring import Cell
from .report_csv import Context
from .report_markdown import cell_bounds

def plot_name(operation: str) -> str:
    return f"tuning-{operation}.png"


def plot(cells: list[Cell], directory: str, context: Context) -> list[str]:
    """Per operation, the library's call without and with the file against the size, one
    pair of lines per process count. Returns the files drawn."""
    os.makedirs(directory, exist_ok=True)
    drawn = []
    for op in OPERATIONS:
        mine = [c for c in cells if c.operation == op and c.untuned and c.tuned]
        if not mine:
            continue
        counts = sorted({c.processes for c in mine})
        blocks, series = [], []
        for i, p in enumerate(counts):
            points = sorted((c for c in mine if c.processes == p), key=lambda c: c.elements)
            for kind, style in (("untuned", 1), ("tuned", 2)):
                values = [(c.elements, getattr(c, kind).median) for c in points
                          if c.elements > 0 and getattr(c, kind).median > 0]
                if not values:
                    continue
                name = f"d{i}{kind}"
                blocks.append(data_block(name, values))
                title = f"{p} processes, {'default' if kind == 'untuned' else 'tuned'}"
                series.append(f"${name} using 1:2 with linespoints lc {i + 1} lw 2 dt {style} "
                              f"pt {6 + style} title '{title}'")
        path = os.path.join(directory, plot_name(op))
        script = blocks + [
            "set terminal pngcairo enhanced size 1000,650 font ',10'",
            f"set output '{path}'", "set logscale xy", "set grid", "set key left top",
            "set format x '10^{%L}'", "set xlabel 'elements per process (doubles)'",
            "set ylabel 'median time (ms)'",
            f"set title '{TITLES[op]}: the library''s default and tuned ({context.library})'"
            " noenhanced",
            "plot " + ", \\\n  ".join(series)]
        try:
            run_gnuplot("\n".join(script) + "\n")
        except BenchError as error:
            raise harness.TuneError(str(error))
        drawn.append(plot_name(op))
    return drawn + headroom_plots(cells, directory, context)


def headroom_plots(cells: list[Cell], directory: str, context: Context) -> list[str]:
    """Per operation and process count with bounds, the sweep's headroom plot: the
    library's default, the tuned library where an algorithm was chosen and kept, the
    fastest hand-written routine and the bound against size, the binding term marked."""
    bounds = cell_bounds(cells, context)
    rows, tuned = [], {}
    for c in cells:
        key = (c.operation, c.processes, c.elements)
        if key not in bounds:
            continue
        routine = c.best_routine.removeprefix("b_")
        routine_form = FORMS[routine != c.best_routine]   # b_: blocking
        for type_, form, f in (("mpi", LIBRARY_FORM, c.default),
                               (routine, routine_form, c.best_routine_figure)):
            if type_ and f:
                rows.append(Row(c.operation, type_, form, c.processes,
                                c.elements, f.median, f.median, f.median, 1,
                                bound=bounds[key]))
        if c.tuned and c.chosen is not DEFAULT and not c.reverted:
            tuned[key] = c.tuned.median
    try:
        return headroom.plot_headroom(rows, directory, tuned) if rows else []
    except BenchError as error:
        raise harness.TuneError(str(error))
