"""What a tuning run reports: tuning.csv (every cell), tuning.md (the decision table per
operation and process count as size ranges, the gains, the room the library leaves),
run.json (the run's circumstances, from which tuning.md can be drawn again), the plots of
the default's time against the tuned one, and the summary printed at the end.

Gains are times over the default's: the Hodges-Lehmann estimate of the ratio of the two
medians with its 95% interval (below 1 is faster). The gain of a cell is measured twice:
while choosing (the chosen algorithm forced, against the default) and in the validation
(the library's call with the written file, against it without), which is the figure that
counts.

    python3 -m tuning.report DIR [--markdown FILE] [--plots DIR] [--plot-link PATH]

draws tuning.md (or FILE) and the plots (into DIR, or PATH as the Markdown links them)
again from DIR's tuning.csv and run.json.
"""
import argparse
import csv
import json
import math
import os
import statistics
import sys
from dataclasses import dataclass, field

from gathertools.bench import stats
from gathertools.bench.console import BenchError, clock
from gathertools.bench.registry import FORMS, LIBRARY_FORM, OPERATIONS, TITLES
from gathertools.bench.rows import Row
from gathertools.bench.tables import plural
from gathertools.lab.cluster import LINK_FIELDS, link_for
from gathertools.model.bounds import Bounds, below
from gathertools.report import headroom
from gathertools.report.gnuplot import data_block, run_gnuplot
from . import decisions, harness
from .decisions import DEFAULT
from .measuring import Cell, Figure, NONE_ALIKE

CSV_NAME = "tuning.csv"
MARKDOWN_NAME = "tuning.md"
RUN_NAME = "run.json"
DEFAULT_WORD = "default"
CSV_FIELDS = (
    "operation", "processes", "elements", "bytes", "default_algorithm", "default_named_by",
    "chosen_algorithm", "default_median_ms", "default_ci_low_ms", "default_ci_high_ms",
    "default_launches", "chosen_median_ms", "chosen_ci_low_ms", "chosen_ci_high_ms",
    "chosen_launches", "gain", "gain_low", "gain_high", "fastest_forced",
    "fastest_forced_median_ms", "fastest_forced_gain", "fastest_forced_gain_low",
    "fastest_forced_gain_high", "fastest_forced_verdict", "best_routine",
    "best_routine_median_ms", "best_routine_ci_low_ms", "best_routine_ci_high_ms",
    "routine_over_library", "routine_over_library_low", "routine_over_library_high", "room",
    "untuned_median_ms", "untuned_ci_low_ms", "untuned_ci_high_ms", "untuned_launches",
    "tuned_median_ms", "tuned_ci_low_ms", "tuned_ci_high_ms", "tuned_launches",
    "validated_gain", "validated_gain_low", "validated_gain_high", "validation", "reverted")


@dataclass
class Context:
    """The circumstances of a run, as run.json keeps them."""
    library: str
    mpi: str
    title: str                  # where it was tuned, in a few words
    profile: dict               # processes -> the profile in words
    link: dict = None           # the test cluster's link profile (cluster.LINK_FIELDS)
    cluster: str = ""
    started: str = ""           # UTC
    seconds: float = 0.0
    launches: dict = field(default_factory=dict)   # phase -> launches
    budget: float = 0.0
    budget_spent: bool = False
    open_cells: int = 0
    load: list = field(default_factory=list)       # [before, after]: load averages
    threshold: float = stats.THRESHOLD
    seed: int = 0
    in_force: str = ""          # the proof's one line
    pin: str = ""
    files: list = field(default_factory=list)
    transport: str = ""         # the transport the launches used, in words
    settings: dict = field(default_factory=dict)         # the transport settings taken
    caller_settings: dict = field(default_factory=dict)  # the caller's, kept in env.sh
    settings_reverted: bool = False
    trials: list = field(default_factory=list)           # transport.Trial records
    comparisons: int = 0        # algorithm against default, in one launch each

    def save(self, directory):
        path = os.path.join(directory, RUN_NAME)
        with open(path + ".partial", "w") as f:
            json.dump(self.__dict__, f, indent=1)
        os.replace(path + ".partial", path)

    @staticmethod
    def load_from(directory):
        with open(os.path.join(directory, RUN_NAME)) as f:
            data = json.load(f)
        data["profile"] = {int(k): v for k, v in data["profile"].items()}
        return Context(**data)


# ------------------------------------------------------------------ CSV

def number(x, digits=6):
    return "" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def figure_fields(prefix, f, launches=True):
    found = {f"{prefix}_median_ms": number(f.median) if f else "",
             f"{prefix}_ci_low_ms": number(f.low) if f else "",
             f"{prefix}_ci_high_ms": number(f.high) if f else ""}
    if launches:
        found[f"{prefix}_launches"] = f.launches if f else ""
    return found


def comparison_fields(prefix, c):
    return {prefix: number(c.ratio, 4) if c else "",
            f"{prefix}_low": number(c.low, 4) if c else "",
            f"{prefix}_high": number(c.high, 4) if c else ""}


def validation_word(cell):
    c = cell.validated
    if c is None:
        return ""
    return stats.UNDECIDED if not c.settled else c.verdict


def csv_row(cell):
    row = {"operation": cell.operation, "processes": cell.processes, "elements": cell.elements,
           "bytes": cell.bytes, "default_algorithm": cell.default_algorithm,
           "default_named_by": cell.named_by,
           "chosen_algorithm": DEFAULT_WORD if cell.chosen is DEFAULT else cell.chosen}
    row.update(figure_fields("default", cell.default))
    chosen = cell.default if cell.chosen is DEFAULT else cell.chosen_figure
    row.update(figure_fields("chosen", chosen))
    row.update(comparison_fields("gain", cell.gain))
    if cell.chosen is DEFAULT:
        row["gain"] = "1.0000"
    row.update({"fastest_forced": cell.best_library,
                "fastest_forced_median_ms": number(cell.best_library_figure.median)
                if cell.best_library_figure else ""})
    row.update(comparison_fields("fastest_forced_gain", cell.best_library_gain))
    row["fastest_forced_verdict"] = cell.best_library_verdict or (
        stats.UNDECIDED if cell.best_library else "")
    row["best_routine"] = cell.best_routine
    row.update(figure_fields("best_routine", cell.best_routine_figure, launches=False))
    row.update(comparison_fields("routine_over_library", cell.routine_over_library))
    row["room"] = int(cell.room) if cell.best_routine else ""
    row.update(figure_fields("untuned", cell.untuned))
    row.update(figure_fields("tuned", cell.tuned))
    row.update(comparison_fields("validated_gain", cell.validated))
    row["validation"] = validation_word(cell)
    row["reverted"] = int(cell.reverted)
    return row


def write_csv(path, cells, link=None):
    fields = CSV_FIELDS + (LINK_FIELDS if link else ())
    with open(path + ".partial", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        for cell in cells:
            row = csv_row(cell)
            if link:
                row.update(link_for(link, cell.processes))
            writer.writerow(row)
    os.replace(path + ".partial", path)


class Ratio:
    """A comparison read back from the CSV: ratio, low, high and the verdict."""

    def __init__(self, ratio, low, high, verdict=""):
        self.ratio, self.low, self.high, self.verdict = ratio, low, high, verdict

    @property
    def faster(self):
        return self.verdict == stats.FASTER

    @property
    def slower(self):
        return self.verdict == stats.SLOWER

    @property
    def settled(self):
        return self.verdict not in ("", stats.UNDECIDED)


def read_csv(path):
    """The Cells of a tuning.csv."""
    def value(row, key):
        return float(row[key]) if row.get(key) not in (None, "") else math.nan

    def fig(row, prefix):
        if not row.get(f"{prefix}_median_ms"):
            return None
        launches = row.get(f"{prefix}_launches")
        return Figure(value(row, f"{prefix}_median_ms"), value(row, f"{prefix}_ci_low_ms"),
                      value(row, f"{prefix}_ci_high_ms"), int(launches) if launches else 0)

    def ratio(row, prefix, verdict=""):
        if not row.get(prefix):
            return None
        return Ratio(value(row, prefix), value(row, f"{prefix}_low"), value(row, f"{prefix}_high"),
                     verdict)

    cells = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            chosen = row["chosen_algorithm"]
            cell = Cell(row["operation"], int(row["processes"]), int(row["elements"]),
                        int(row["bytes"]), fig(row, "default"), row["default_algorithm"],
                        row["default_named_by"], DEFAULT if chosen == DEFAULT_WORD else chosen)
            if cell.chosen is not DEFAULT:
                cell.chosen_figure = fig(row, "chosen")
                cell.gain = ratio(row, "gain", stats.FASTER)
            cell.best_library = row["fastest_forced"]
            if row["fastest_forced_median_ms"]:
                cell.best_library_figure = Figure(value(row, "fastest_forced_median_ms"),
                                                  math.nan, math.nan, 0)
            cell.best_library_gain = ratio(row, "fastest_forced_gain")
            cell.best_library_verdict = row["fastest_forced_verdict"]
            cell.best_routine = row["best_routine"]
            cell.best_routine_figure = fig(row, "best_routine")
            cell.routine_over_library = ratio(row, "routine_over_library")
            cell.room = row["room"] == "1"
            cell.untuned, cell.tuned = fig(row, "untuned"), fig(row, "tuned")
            cell.validated = ratio(row, "validated_gain", row["validation"])
            cell.reverted = row["reverted"] == "1"
            cells.append(cell)
    return cells


# ------------------------------------------------------------------ text

def ratio_text(c):
    if c is None or math.isnan(c.ratio):
        return "-"
    if math.isinf(c.high) or math.isnan(c.low) or c.low == 0:
        return f"{c.ratio:.2f} (too few launches for 95%)"
    return f"{c.ratio:.2f} ({c.low:.2f}-{c.high:.2f})"


def ms_text(f):
    if f is None:
        return "-"
    if math.isnan(f.low):
        return f"{f.median:.4g}"
    return f"{f.median:.4g} ({f.low:.4g}-{f.high:.4g})"


def bytes_text(low, high):
    return f"{low} and more" if high is None else f"{low} to {high - 1}"


def tuned_cells(cells):
    return [c for c in cells if c.chosen is not DEFAULT and not c.reverted]


def gains(cells):
    """The validated gains of the tuned cells: [(ratio, cell)]."""
    return [(c.validated.ratio, c) for c in tuned_cells(cells) if c.validated is not None]


def split_decided(validated):
    """[(ratio, cell)] apart: the cells whose validation decided (faster, slower or tied
    beyond noise) and those it left undecided, whose ratio is an estimate only."""
    decided = [g for g in validated if g[1].validated.settled]
    return decided, [g for g in validated if not g[1].validated.settled]


def spread_text(ratios):
    ratios = sorted(ratios)
    return f"median {statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})"


def where(cell):
    return (f"{TITLES[cell.operation]} of {cell.elements} elements on "
    f"{cell.processes} processes")


def summary_lines(cells, settings=None):
    """The printed summary: cells tuned, the median and largest gain, cells reverted; with
    settings taken, their gain over every cell."""
    tuned, reverted = tuned_cells(cells), [c for c in cells if c.reverted]
    found = [f"{plural(len(cells), 'cell')} measured; {len(tuned)} tuned (a library "
     f"algorithm faster than the default beyond noise); {len(reverted)} reverted after "
     "validation"]
    validated = gains(cells)
    if validated:
        decided, undecided = split_decided(validated)
        parts = []
        if decided:
            ratio, best = min(decided, key=lambda g: g[0])
            parts.append(f"{len(decided)} decided: median "
                         f"{statistics.median(r for r, _ in decided):.2f}, largest gain "
                         f"{ratio:.2f} ({where(best)})")
        if undecided:
            parts.append(f"{len(undecided)} undecided: {spread_text(r for r, _ in undecided)}")
        found.append("validated time with the file over without, in the tuned cells: "
                     + "; ".join(parts))
    else:
        found.append("the file keeps the library's own choice in every cell")
    every = [(c.validated.ratio, c) for c in cells if c.validated is not None]
    if settings and every:
        decided, undecided = split_decided(every)
        parts = [f"{len(group)} {word}: {spread_text(r for r, _ in group)}"
                 for group, word in ((decided, "decided"), (undecided, "undecided")) if group]
        found.append(f"with the settings taken ({settings_words(settings)}), validated time "
                     f"with env.sh over without in every cell: " + "; ".join(parts))
    slower = [c for c in cells if c.validated is not None and c.validated.slower
              and not c.reverted]
    if slower:
        found.append(f"slower with the file beyond noise where it keeps the library's own "
                     f"choice: {plural(len(slower), 'cell')} ({where(slower[0])}; the "
             "same choice, so noise or the dynamic rules' own cost)")
    return found


def default_text(cell):
    """What the default runs: the probe's name, or (by timing) what it ties with."""
    if cell.named_by != "timing":
        return cell.default_algorithm or "?"
    if cell.default_algorithm in ("", NONE_ALIKE):
        return "unlike every forced algorithm (timing)"
    return f"as {cell.default_algorithm} (timing)"


def choice_text(name):
    return "library's own" if name is DEFAULT else f"**{name}**"


def runs_text(cells):
    """The default's algorithms over a range's sizes: name (sizes), ..."""
    by_name = {}
    for c in cells:
        by_name.setdefault(default_text(c), []).append(str(c.elements))
    if len(by_name) == 1:
        return next(iter(by_name))
    return "; ".join(f"{name} ({', '.join(sizes)})" for name, sizes in by_name.items())


def per_size(cells, text):
    if len(cells) == 1:
        return text(cells[0])
    return "; ".join(f"{c.elements}: {text(c)}" for c in cells)


def decision_tables(cells, library):
    """The decision table per operation and process count, as ranges of message sizes."""
    table = decisions.DecisionTable(library)
    by_key = {}
    for c in cells:
        table.set(c.operation, c.processes, c.elements, DEFAULT if c.reverted else c.chosen)
        by_key[c.key] = c
    lines = []
    for op in table.operations():
        for p in table.process_counts(op):
            lines += ["", f"**{TITLES[op]} on {p} processes**", "",
              "| message bytes | sizes measured (elements) | the default runs | "
              "tuned choice | chosen over default (95%) | validated: with the file "
              "over without (95%) |",
              "|---|---|---|---|---|---|"]
            ranges = table.ranges(op, p)
            for i, r in enumerate(ranges):
                high = ranges[i + 1].low if i + 1 < len(ranges) else None
                members = [by_key[(op, p, n)] for n in sorted(r.elements)]
                lines.append(
                    f"| {bytes_text(r.low, high)} | {', '.join(str(n) for n in sorted(r.elements))} "
                    f"| {runs_text(members)} | {choice_text(r.algorithm)} | "
                    f"{per_size(members, lambda c: ratio_text(c.gain) if c.gain else '-')} | "
                    f"{per_size(members, lambda c: validated_text(c))} |")
    return lines


def validated_text(cell):
    text = ratio_text(cell.validated)
    if cell.reverted:
        return f"{text}, slower: reverted to the library's own ({cell.chosen})"
    return text


def room_lines(cells):
    room = [c for c in cells if c.room]
    if not room:
        timed = any(c.best_routine for c in cells)
        return ["", "No hand-written routine is faster than every library algorithm beyond "
                    "noise in any cell." if timed else
                "No hand-written routine was timed (--routines none)."]
    lines = ["", "Cells where a hand-written routine is faster than every one of the library's "
                 "algorithms (its default and each forced) beyond noise: what the library "
                 "leaves there.", "",
             "| operation | processes | elements | routine | its time, ms (95%) | fastest "
             "library algorithm | its time, ms | routine over it (95%) |",
             "|---|---|---|---|---|---|---|---|"]
    for c in room:
        library, figure_ = (c.best_library, c.best_library_figure)
        if c.best_library_figure is None or (c.default and c.default.median <=
                                             c.best_library_figure.median):
            library, figure_ = "default", c.default
        lines.append(f"| {TITLES[c.operation]} | {c.processes} | {c.elements} | "
             f"{c.best_routine} | {ms_text(c.best_routine_figure)} | {library} | "
             f"{ms_text(figure_)} | {ratio_text(c.routine_over_library)} |")
    return lines


def cell_bounds(cells, context):
    """{(operation, processes, elements): Bound} of the cells where docs/model holds a
    profile of the run's placement and library (scripts/bench/bounds.py)."""
    bounds = Bounds(None, context.library, context.link)
    found = {}
    for c in cells:
        b = bounds.of(c.operation, c.processes, c.elements)
        if b is not None:
            found[(c.operation, c.processes, c.elements)] = b
    return found


def bound_text(c, b):
    """A cell's bound, its term and the library's time over it (with the file where it
    was validated)."""
    figure_ = c.tuned or c.default
    over = f", {b.over(figure_.median):.2f} x" if figure_ and b.ms > 0 else ""
    return f"{b.ms:.4g} ({b.term}){over}"


def below_bound_lines(cells, bounds):
    """The figures of the cells that lie below their bound beyond their interval."""
    found = []
    for c in cells:
        b = bounds.get((c.operation, c.processes, c.elements))
        for what, f in (("default", c.default), ("chosen", c.chosen_figure),
                        ("without the file", c.untuned), ("with the file", c.tuned),
                        (c.best_routine, c.best_routine_figure)):
            if f and below(f.high if not math.isnan(f.high) else f.median, b):
                found.append(f"| {TITLES[c.operation]} | {c.processes} | {c.elements} "
                     f"| {what} | {f.median:.6f} | {b.ms:.6g} | {b.term} |")
    if not found:
        return ["", "No figure lies below its bound beyond its interval."]
    return ["", "Figures below their bound beyond their interval: the bound or its profile is "
                "wrong there.", "",
            "| operation | processes | elements | figure | median ms | bound ms | term |",
            "|---|---|---|---|---:|---:|---|"] + found


def cell_lines(cells, bounds=None):
    lines = ["", "| operation | processes | elements | the default runs | default, ms (95%) | "
                 "fastest forced: over default (95%), verdict | choice | fastest hand-written "
                 "routine: over the fastest library routine (95%) | without / with the file, "
                 "ms | with over without (95%) |"
             + (" bound ms (term), the library over it |" if bounds else ""),
             "|---|---|---|---|---|---|---|---|---|---|" + ("---|" if bounds else "")]
    for c in cells:
        forced = (f"{c.best_library}: {ratio_text(c.best_library_gain)}, "
                  f"{c.best_library_verdict or stats.UNDECIDED}") if c.best_library else "-"
        routine = (f"{c.best_routine}: {ratio_text(c.routine_over_library)}"
                   + (" (room)" if c.room else "")) if c.best_routine else "-"
        choice = "library's own" if c.chosen is DEFAULT else c.chosen
        if c.reverted:
            choice = f"library's own ({c.chosen} reverted)"
        timed = (f"{ms_text(c.untuned)} / {ms_text(c.tuned)}" if c.untuned else "-")
        b = (bounds or {}).get((c.operation, c.processes, c.elements))
        lines.append(f"| {TITLES[c.operation]} | {c.processes} | {c.elements} | "
             f"{default_text(c)} | {ms_text(c.default)} | {forced} | {choice} "
             f"| {routine} | {timed} | {ratio_text(c.validated)} |"
             + (f" {bound_text(c, b) if b else '-'} |" if bounds else ""))
    if bounds:
        lines += ["", "Bound: the least time any algorithm could take in the cell under the "
                      "calibrated profile of its placement (scripts/bench/bounds.py), the "
                      "term that binds it, and the library's median (with the file where it "
                      "was validated) over it."]
        lines += below_bound_lines(cells, bounds)
    return lines


def circumstances(context):
    launches = ", ".join(f"{n} {phase}" for phase, n in context.launches.items())
    load = context.load + ["?"] * (2 - len(context.load))
    budget = (f"the budget of {context.budget:g} s spent with "
              f"{plural(context.open_cells, 'comparison')} still open (their cells keep "
      "the default)" if context.budget_spent
              else f"every comparison decided within the budget of {context.budget:g} s")
    counts = sorted(context.profile)
    profile = "; ".join(f"{p} processes: {context.profile[p]}" for p in counts) \
        if len(set(context.profile.values())) > 1 else context.profile[counts[0]]
    return [f"{context.library}, {profile}.",
            f"Tuned by `scripts/tune.py` at {context.started}: {clock(context.seconds)} "
            f"({launches} launches), {budget}; launch order seed {context.seed}, threshold "
            f"{context.threshold * 100:g}%; load average {load[0]} before, {load[1]} after."]


def settings_words(settings):
    return ", ".join(f"`{k}={v}`" for k, v in settings.items()) or "none"


def transport_lines(context, heading="#"):
    """What the launches ran with: the transport, the settings taken and the caller's,
    the comparisons decided, and the transport search's values."""
    if not context.transport:
        return []
    lines = ["", f"Transport: {context.transport}. Settings taken: "
                 f"{settings_words(context.settings)}"
             + (" (reverted: the client was slower under them)" if context.settings_reverted
                else "")
             + f"; the caller's own, kept in env.sh: {settings_words(context.caller_settings)}."]
    if context.comparisons:
        decided = context.comparisons - context.open_cells
        lines.append(f"Comparisons of an algorithm with the default (in one launch each): "
                     f"{decided} of {context.comparisons} decided "
                     f"({100 * decided / context.comparisons:.0f}%).")
    if context.trials:
        lines += ["", f"{heading}# Transport settings", "",
                  "Each value against the settings taken before it, every cell with its best "
                  "algorithm under each (time under the value over time before, 95%).", "",
                  "| axis | value | verdict | cells faster / slower beyond noise | taken | "
                  "cells where the best algorithm changes |", "|---|---|---|---|---|---|"]
        for t in context.trials:
            changed = [f"{TITLES[op]} {n} on {p}: {base} -> {best} "
               f"({ratio:.2f}, {low:.2f}-{high:.2f})"
               for (op, p, n), ratio, low, high, best, base in t["cells"] if best != base]
            lines.append(f"| {t['axis']} | {settings_words(t['settings'])} | {t['verdict']} | "
                         f"{t['faster']} / {t['slower']} | {'yes' if t['taken'] else 'no'} | "
                         f"{'; '.join(changed) or '-'} |")
    return lines


def summary_items(cells, context):
    """The run's summary as Markdown items, with the proof's line where there is one."""
    lines = [f"- {line}" for line in summary_lines(cells, context.settings)]
    if context.in_force:
        lines.append(f"- {context.in_force}")
    return lines


def markdown_lines(cells, context, heading="#", plots=(), plot_link=""):
    lines = [f"{heading} Tuned collectives: {context.library}, {context.title}", ""]
    lines += circumstances(context)
    lines += transport_lines(context, heading)
    lines += ["", f"{heading}# Summary", ""]
    lines += summary_items(cells, context)
    lines += ["", "Gains are times over the default's (the estimate of the ratio of the "
                  "medians, with its 95% interval): below 1 is faster. A range of message "
                  "sizes starts halfway (geometrically) between two measured sizes of "
                  "different choice.", "", f"{heading}# Decisions"]
    lines += decision_tables(cells, context.mpi)
    for name in plots:
        lines += ["", f"![{name}]({os.path.join(plot_link, name) if plot_link else name})"]
    lines += ["", f"{heading}# Room the library leaves"]
    lines += room_lines(cells)
    lines += ["", f"{heading}# Every cell"]
    lines += cell_lines(cells, cell_bounds(cells, context))
    return lines


def profiles_summary(found):
    """The figures of several runs, [(name, Context, cells)], as two Markdown tables: per
    profile the cells where the default was beaten and the validated gains, and every
    tuned cell with its gain."""
    lines = ["| profile | cells | default beaten (tuned) | reverted | validated gain in the "
             "tuned cells, decided and undecided apart: median (smallest-largest) | slower with the file beyond noise | "
             "tuner took | launches | load before / after |",
             "|---|---|---|---|---|---|---|---|---|"]
    tuned_rows = []
    for name, context, cells in found:
        spread = "; ".join(f"{len(group)} {word}: {spread_text(r for r, _ in group)}"
                           for group, word in zip(split_decided(gains(cells)),
                                                  ("decided", "undecided")) if group) or "-"
        slower = sum(1 for c in cells if c.validated is not None and c.validated.slower
                     and not c.reverted)
        load = " / ".join((context.load + ["?", "?"])[:2])
        lines.append(f"| {name}: {context.title} | {len(cells)} | {len(tuned_cells(cells))} | "
                     f"{sum(c.reverted for c in cells)} | {spread} | {slower} | "
                     f"{clock(context.seconds)} | {sum(context.launches.values())} | "
                     f"{load} |")
        for c in tuned_cells(cells):
            tuned_rows.append(f"| {name} | {TITLES[c.operation]} | {c.processes} | "
                      f"{c.elements} | {default_text(c)} | {c.chosen} | "
                      f"{ratio_text(c.gain)} | {ratio_text(c.validated)} |")
    lines += ["", "| profile | operation | processes | elements | the default runs | tuned "
                  "choice | chosen over default (95%) | validated: with the file over without "
                  "(95%) |", "|---|---|---|---|---|---|---|---|"]
    lines += tuned_rows or ["| - | no cell tuned | | | | | | |"]
    return lines


# ------------------------------------------------------------------ plots

def plot_name(operation):
    return f"tuning-{operation}.png"


def plot(cells, directory, context):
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


def headroom_plots(cells, directory, context):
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


def write_markdown(path, cells, context, plots=(), plot_link="", heading="#"):
    text = "\n".join(markdown_lines(cells, context, heading, plots, plot_link)) + "\n"
    with open(path + ".partial", "w") as f:
        f.write(text)
    os.replace(path + ".partial", path)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m tuning.report",
                                description="Draws a tuning run's tuning.md and plots again "
                                            "from its tuning.csv and run.json.")
    p.add_argument("directory")
    p.add_argument("--markdown", help="where tuning.md goes (default DIR/tuning.md)")
    p.add_argument("--plots", help="draw the plots into this directory (default DIR)")
    p.add_argument("--plot-link", default="", help="the plots' directory as the Markdown links it")
    p.add_argument("--heading", default="#", help="the Markdown heading level of the title")
    args = p.parse_args(argv)
    try:
        context = Context.load_from(args.directory)
        cells = read_csv(os.path.join(args.directory, CSV_NAME))
        plots = []
        if args.plots is not None or harness.have_gnuplot():
            plots = plot(cells, args.plots or args.directory, context)
        write_markdown(args.markdown or os.path.join(args.directory, MARKDOWN_NAME), cells,
                       context, plots, args.plot_link, args.heading)
    except (OSError, ValueError, KeyError, harness.TuneError) as error:
        print(f"tuning.report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
