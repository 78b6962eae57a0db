"""A tuning run in words: tuning.md (the decision table per operation and process count as
size ranges, the gains, the room the library leaves, every cell), the summary printed at the
end, and the profiles' summary of several runs."""
import math
import os
import statistics
from typing import Callable, Iterable

from gathertools.bench import stats
from gathertools.bench.console import clock
from gathertools.bench.registry import TITLES
from gathertools.bench.tables import plural
from gathertools.model.bounds import Bound, Bounds, below
from . import decisions, validation
from .decisions import DEFAULT
from .measuring import NONE_ALIKE, Cell, Figure
from .report_csv import Compared, Context

def ratio_text(c: Compared | None) -> str:
    if c is None or math.isnan(c.ratio):
        return "-"
    if math.isinf(c.high) or math.isnan(c.low) or c.low == 0:
        return f"{c.ratio:.2f} (too few launches for 95%)"
    return f"{c.ratio:.2f} ({c.low:.2f}-{c.high:.2f})"


def ms_text(f: Figure | None) -> str:
    if f is None:
        return "-"
    if math.isnan(f.low):
        return f"{f.median:.4g}"
    return f"{f.median:.4g} ({f.low:.4g}-{f.high:.4g})"


def bytes_text(low: int, high: int | None) -> str:
    return f"{low} and more" if high is None else f"{low} to {high - 1}"


def is_tuned(c: Cell) -> bool:
    """Whether the file chooses an algorithm in the cell."""
    return c.chosen is not DEFAULT and not c.reverted


def tuned_cells(cells: list[Cell]) -> list[Cell]:
    return [c for c in cells if is_tuned(c)]


def gains(cells: list[Cell]) -> list[tuple[float, Cell]]:
    """The validated gains of the tuned cells: [(ratio, cell)]."""
    return [(c.validated.ratio, c) for c in tuned_cells(cells) if c.validated is not None]


def split_decided(validated: list[tuple[float, Cell]]
                  ) -> tuple[list[tuple[float, Cell]], list[tuple[float, Cell]]]:
    """[(ratio, cell)] apart: the cells whose validation decided (faster, slower or tied
    beyond noise, or not slower by the threshold) and those it left undecided, whose ratio
    is an estimate only."""
    decided = [g for g in validated if validation.decided(g[1].validated)]
    return decided, [g for g in validated if not validation.decided(g[1].validated)]


def spread_text(ratios: Iterable[float]) -> str:
    ratios = sorted(ratios)
    return f"median {statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})"


def where(cell: Cell) -> str:
    return (f"{TITLES[cell.operation]} of {cell.elements} elements on "
            f"{cell.processes} processes")


def summary_lines(cells: list[Cell], settings: dict[str, str] | None = None) -> list[str]:
    """The printed summary: cells tuned, the median and largest gain, cells reverted; with
    settings taken, their gain over every cell."""
    tuned, reverted = tuned_cells(cells), [c for c in cells if c.reverted]
    reasons = [validation.revert_reason(c) for c in reverted]
    why = ", ".join(f"{reasons.count(r)} {word}" for r, word in (
        (validation.SLOWER, "slower with the file"),
        (validation.UNDECIDED, "left undecided, so the library's own kept"),
        (validation.SETTINGS, "with the settings")) if r in reasons)
    found = [f"{plural(len(cells), 'cell')} measured; {len(tuned)} tuned (a library "
             f"algorithm faster than the default beyond noise); {len(reverted)} reverted after "
             "validation" + (f" ({why})" if why else "")]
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


def default_text(cell: Cell) -> str:
    """What the default runs: the probe's name, or (by timing) what it ties with."""
    if cell.named_by != "timing":
        return cell.default_algorithm or "?"
    if cell.default_algorithm in ("", NONE_ALIKE):
        return "unlike every forced algorithm (timing)"
    return f"as {cell.default_algorithm} (timing)"


def choice_text(name: object) -> str:
    return "library's own" if name is DEFAULT else f"**{name}**"


def runs_text(cells: list[Cell]) -> str:
    """The default's algorithms over a range's sizes: name (sizes), ..."""
    by_name: dict = {}
    for c in cells:
        by_name.setdefault(default_text(c), []).append(str(c.elements))
    if len(by_name) == 1:
        return next(iter(by_name))
    return "; ".join(f"{name} ({', '.join(sizes)})" for name, sizes in by_name.items())


def per_size(cells: list[Cell], text: Callable[[Cell], str]) -> str:
    if len(cells) == 1:
        return text(cells[0])
    return "; ".join(f"{c.elements}: {text(c)}" for c in cells)


def decision_tables(cells: list[Cell], library: str) -> list[str]:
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


REVERT_TEXTS = {validation.SLOWER: "slower: reverted to the library's own",
                validation.UNDECIDED: "undecided: the library's own kept",
                validation.SETTINGS: "the settings reverted: the library's own"}


def validated_text(cell: Cell) -> str:
    text = ratio_text(cell.validated)
    if cell.reverted:
        return f"{text}, {REVERT_TEXTS[validation.revert_reason(cell)]} ({cell.chosen})"
    return text


def room_lines(cells: list[Cell]) -> list[str]:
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


def cell_bounds(cells: list[Cell], context: Context) -> dict[tuple[str, int, int], Bound]:
    """{(operation, processes, elements): Bound} of the cells where docs/model holds a
    profile of the run's placement and library (scripts/gathertools/model/bounds.py)."""
    bounds = Bounds(None, context.library, context.link, context.waiting)
    found = {}
    for c in cells:
        b = bounds.of(c.operation, c.processes, c.elements)
        if b is not None:
            found[(c.operation, c.processes, c.elements)] = b
    return found


def bound_text(c: Cell, b: Bound) -> str:
    """A cell's bound, its term and the library's time over it (with the file where it
    was validated)."""
    figure_ = c.tuned or c.default
    over = f", {b.over(figure_.median):.2f} x" if figure_ and b.ms > 0 else ""
    return f"{b.ms:.4g} ({b.term}){over}"


def below_bound_lines(cells: list[Cell], bounds: dict[tuple[str, int, int], Bound]) -> list[str]:
    """The figures of the cells that lie below their bound beyond their interval."""
    found = []
    for c in cells:
        b = bounds.get((c.operation, c.processes, c.elements))
        for what, f in (("default", c.default), ("chosen", c.chosen_figure),
                        ("without the file", c.untuned), ("with the file", c.tuned),
                        (c.best_routine, c.best_routine_figure)):
            if f and b is not None and below(f.high if not math.isnan(f.high) else f.median, b):
                found.append(f"| {TITLES[c.operation]} | {c.processes} | {c.elements} "
                             f"| {what} | {f.median:.6f} | {b.ms:.6g} | {b.term} |")
    if not found:
        return ["", "No figure lies below its bound beyond its interval."]
    return ["", "Figures below their bound beyond their interval: the bound or its profile is "
                "wrong there.", "",
            "| operation | processes | elements | figure | median ms | bound ms | term |",
            "|---|---|---|---|---:|---:|---|"] + found


def cell_lines(cells: list[Cell],
               bounds: dict[tuple[str, int, int], Bound] | None = None) -> list[str]:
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
                      "calibrated profile of its placement (scripts/gathertools/model/bounds.py), the "
                      "term that binds it, and the library's median (with the file where it "
                      "was validated) over it."]
        lines += below_bound_lines(cells, bounds)
    return lines


def circumstances(context: Context) -> list[str]:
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


def settings_words(settings: dict[str, str]) -> str:
    return ", ".join(f"`{k}={v}`" for k, v in settings.items()) or "none"


def transport_lines(context: Context, heading: str = "#") -> list[str]:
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


def summary_items(cells: list[Cell], context: Context) -> list[str]:
    """The run's summary as Markdown items, with the proof's line where there is one."""
    lines = [f"- {line}" for line in summary_lines(cells, context.settings)]
    if context.in_force:
        lines.append(f"- {context.in_force}")
    return lines


def markdown_lines(cells: list[Cell], context: Context, heading: str = "#",
                   plots: Iterable[str] = (), plot_link: str = "") -> list[str]:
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


def client_ms(f: Figure | None) -> str:
    return "-" if f is None else f"{f.median:.4g}"


def env_sh_cells(cells: list[Cell], context: Context) -> list[Cell]:
    """The cells env.sh changes for a client: those with a rule, and with settings taken
    every cell the client showed faster with env.sh beyond noise."""
    settings = context.settings and not context.settings_reverted
    return [c for c in cells if is_tuned(c) or (settings and c.validated is not None
                                             and c.validated.faster)]


def profiles_summary(found: list[tuple[str, Context, list[Cell]]]) -> list[str]:
    """The figures of several runs, [(name, Context, cells)], as two Markdown tables: per
    profile the cells where the default was beaten, the settings taken and the validated
    gains, and every cell env.sh makes faster with the client's times with and without it."""
    lines = ["| profile | cells | default beaten (tuned) | reverted | settings taken | validated "
             "gain in the tuned cells, decided and undecided apart: median (smallest-largest) | "
             "slower with the file beyond noise | tuner took | launches | load before / after |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    tuned_rows = []
    for name, context, cells in found:
        spread = "; ".join(f"{len(group)} {word}: {spread_text(r for r, _ in group)}"
                           for group, word in zip(split_decided(gains(cells)),
                                                  ("decided", "undecided")) if group) or "-"
        slower = sum(1 for c in cells if c.validated is not None and c.validated.slower
                     and not c.reverted)
        load = " / ".join((context.load + ["?", "?"])[:2])
        settings = settings_words(context.settings) + (" (reverted)" if context.settings_reverted
                                                       else "")
        lines.append(f"| {name}: {context.title} | {len(cells)} | {len(tuned_cells(cells))} | "
                     f"{sum(c.reverted for c in cells)} | {settings} | {spread} | {slower} | "
                     f"{clock(context.seconds)} | {sum(context.launches.values())} | "
                     f"{load} |")
        for c in env_sh_cells(cells, context):
            chosen = c.chosen if is_tuned(c) else "default (settings only)"
            tuned_rows.append(f"| {name} | {TITLES[c.operation]} | {c.processes} | "
                              f"{c.elements} | {default_text(c)} | {chosen} | "
                              f"{ratio_text(c.gain)} | "
                              f"{client_ms(c.untuned)} | {client_ms(c.tuned)} | "
                              f"{ratio_text(c.validated)} |")
    lines += ["", "| profile | operation | processes | elements | the default runs | tuned "
                  "choice | chosen over default (95%) | client without env.sh (ms) | client "
                  "with env.sh (ms) | validated: with env.sh over without (95%) |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    lines += tuned_rows or ["| - | no cell faster with env.sh | | | | | | | | |"]
    return lines


def write_markdown(path: str, cells: list[Cell], context: Context, plots: Iterable[str] = (),
                   plot_link: str = "", heading: str = "#") -> None:
    text = "\n".join(markdown_lines(cells, context, heading, plots, plot_link)) + "\n"
    with open(path + ".partial", "w") as f:
        f.write(text)
    os.replace(path + ".partial", path)
