"""A sweep's tables as Markdown, and the splicing of generated blocks into a report."""
import os
import re

from gathertools.bench import stats
from gathertools.bench.console import BenchError
from gathertools.bench.registry import OPERATIONS, TITLES
from gathertools.bench.tables import best_hand_written, cells, interval_text, ratio_text, size_text
from gathertools.lab.cluster import link_text
from gathertools.bench.rows import Row
from .headroom import Tuned, headroom_lines
from .plots import plot_name

# The line of a sweep's Markdown where a report may split the summary above it from the
# per-operation tables below.
DETAILS = "<!-- details -->\n"


class MissingBlock(Exception):
    """A report without the generated block named by the exception's text."""


def generated_block(name: str) -> "re.Pattern[str]":
    """The lines "<!-- begin generated NAME -->" and "<!-- end generated NAME -->" and what
    lies between them."""
    return re.compile(r"(<!-- begin generated %s -->\n).*?(<!-- end generated %s -->)"
                      % (re.escape(name), re.escape(name)), re.S)


def splice_blocks(text: str, blocks: dict[str, str]) -> str:
    """text with each body of blocks between its generated block's lines (a body ends with
    its newline); MissingBlock for a block the text lacks."""
    for name, body in blocks.items():
        pattern = generated_block(name)
        if not pattern.search(text):
            raise MissingBlock(name)
        text = pattern.sub(lambda m: m.group(1) + body + m.group(2), text)
    return text


def splice_generated(path: str, blocks: dict[str, str], tool: str,
                     template: str | None = None) -> None:
    """Writes each body of blocks between the report's "<!-- begin generated NAME -->" and
    "<!-- end generated NAME -->" lines, leaving the hand-written text around them; a report
    that does not exist yet starts from template (or is an error without one)."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        if template is None:
            raise BenchError(f"{tool}: {path} is missing")
        text = template
    try:
        text = splice_blocks(text, blocks)
    except MissingBlock as missing:
        raise BenchError(f"{tool}: {path} has no generated {missing} block")
    with open(path, "w") as f:
        f.write(text)


def is_grouped(rows: list[Row]) -> bool:
    """Whether the rows carry their fastest groups (a CSV written before the groups were
    recorded carries none)."""
    return bool(rows) and all(r.in_group is not None for r in rows)


def against_library(cell: list[Row], grouped: bool) -> str:
    """A cell's fastest hand-written routine and its ratio to the library's default, with
    the best forced library algorithm in parentheses; members of the fastest group in
    italics where grouped."""
    def marked(text, r):
        return f"*{text}*" if grouped and r.in_group else text
    best = best_hand_written(cell)
    forced = next((r for r in cell if r.is_library and not r.is_baseline), None)
    text = f"{marked(best.label, best)} {ratio_text(best.ratio)}" if best else ""
    if forced:
        text += f" ({marked(forced.type, forced)} {ratio_text(forced.ratio)})"
    return text


def markdown(rows: list[Row], plot_dir: str | None, path: str, targets_processes: int,
             plot_link: str | None = None, tuned: Tuned | None = None) -> None:
    """The tables of a sweep as Markdown, with the plots when there are any, and the
    headroom to the bounds where the rows have them (tuned: the tuned library's medians,
    headroom.read_tuned)."""
    lines = []
    by_op: dict = {}
    grouped = is_grouped(rows)
    for (op_index, p, n), cell in cells(rows):
        by_op.setdefault(op_index, {}).setdefault(p, {})[n] = cell
    rel = None
    if plot_dir:
        rel = plot_link or os.path.relpath(plot_dir, os.path.dirname(os.path.abspath(path)))

    for text in dict.fromkeys(link_text(r.link) for r in rows if r.link):
        lines.append(f"Across a test cluster: {text}.")
        lines.append("")
    lines.append("### Fastest hand-written routine against the library")
    lines.append("")
    lines.append("Ratio of medians, fastest hand-written routine (any form) over the library's "
                 "default `mpi` collective; below 1 the hand-written routine is faster. The "
                 "best library algorithm forced through `coll tuned` is shown beside it."
                 + (" A routine in italics belongs to the cell's fastest group: the launches "
                    "do not tell it apart from the fastest routine there." if grouped else ""))
    lines.append("")
    for op_index in sorted(by_op):
        op = OPERATIONS[op_index]
        sizes = sorted({n for p in by_op[op_index] for n in by_op[op_index][p]})
        lines.append(f"**{TITLES[op]}**")
        lines.append("")
        lines.append("| processes | " + " | ".join(size_text(n) for n in sizes) + " |")
        lines.append("|---|" + "---|" * len(sizes))
        for p in sorted(by_op[op_index]):
            cells_text = []
            for n in sizes:
                cell = by_op[op_index][p].get(n)
                cells_text.append(against_library(cell, grouped) if cell else "")
            lines.append(f"| {p} | " + " | ".join(cells_text) + " |")
        lines.append("")

    if targets_processes in {p for op in by_op.values() for p in op}:
        p = targets_processes
        lines.append(f"### Targets on {p} processes")
        lines.append("")
        lines.append("| operation | elements | fastest hand-written | median ms | library ms "
                     "| ratio | target | met |" + (" in the fastest group |" if grouped else ""))
        lines.append("|---|---|---|---|---|---|---|---|" + ("---|" if grouped else ""))
        for op_index in sorted(by_op):
            for n, target in ((1000, 1.2), (100000, 1.2), (1000000, 1.0)):
                cell = by_op[op_index].get(p, {}).get(n)
                if not cell:
                    continue
                best = best_hand_written(cell)
                base = next((r for r in cell if r.is_baseline), None)
                if not best or not base:
                    continue
                met = "yes" if best.ratio <= target else "no"
                lines.append(f"| {TITLES[OPERATIONS[op_index]]} | {size_text(n)} | {best.label} "
                             f"| {best.median_ms:.4f} | {base.median_ms:.4f} "
                             f"| {ratio_text(best.ratio)} | {target:.1f} | {met} |"
                             + (f" {'yes' if best.in_group else 'no'} |" if grouped else ""))
        lines.append("")

    lines += headroom_lines(rows, tuned, rel, plot_dir if rel is not None else None)
    # Where a report may split the summary above from the per-operation tables below.
    lines.append(DETAILS.strip())
    lines.append("")
    for op_index in sorted(by_op):
        op = OPERATIONS[op_index]
        lines.append(f"### {TITLES[op].capitalize()}")
        lines.append("")
        for p in sorted(by_op[op_index]):
            per_size = by_op[op_index][p]
            sizes = sorted(per_size)
            lines.append(f"#### {TITLES[op].capitalize()} on {p} processes")
            lines.append("")
            if rel is not None:
                for kind, what in (("time", "time against size"), ("ratio", "ratio to the library")):
                    name = plot_name(op, p, kind)
                    if plot_dir and os.path.exists(os.path.join(plot_dir, name)):
                        lines.append(f"![{TITLES[op]}, {p} processes: {what}]({rel}/{name})")
                lines.append("")
            largest = per_size[sizes[-1]]
            order = [r.label for r in largest]
            labels = order + sorted({r.label for n in sizes for r in per_size[n]} - set(order))
            marked = ", the others of its fastest group (those the launches do not tell " \
                     "apart from it) in italics" if grouped else ""
            lines.append("Median time over the library's (`mpi`, whose row gives its median in "
                         "ms); rows ranked at the largest size, the fastest of each column in "
                         f"bold{marked}.")
            lines.append("")
            lines.append("| routine | " + " | ".join(size_text(n) for n in sizes) + " |")
            lines.append("|---|" + "---:|" * len(sizes))
            for label in labels:
                texts = []
                for n in sizes:
                    r = next((x for x in per_size[n] if x.label == label), None)
                    if r is None:
                        texts.append("")
                        continue
                    text = f"{r.median_ms:.4f} ms" if r.is_baseline else ratio_text(r.ratio)
                    if r is per_size[n][0]:
                        text = f"**{text}**"
                    elif grouped and r.in_group:
                        text = f"*{text}*"
                    texts.append(text)
                name = f"**{label}**" if label == "mpi" else label
                lines.append(f"| {name} | " + " | ".join(texts) + " |")
            lines.append("")
            lines.append("<details><summary>Ranked tables: median, spread over the rounds, "
                         "ratio</summary>")
            lines.append("")
            for n in sizes:
                lines.append(f"{size_text(n)} elements ({n * 8} bytes per process):")
                lines.append("")
                head = "| # | routine | median ms | min ms | max ms | x library |"
                rule = "|---|---|---:|---:|---:|---:|"
                if grouped:
                    head += f" launches | {stats.LEVEL:.0%} interval ms | fastest group |"
                    rule += "---:|---:|---|"
                lines += [head, rule]
                for rank, r in enumerate(per_size[n], 1):
                    name = f"**{r.label}**" if r.is_baseline else r.label
                    line = (f"| {rank} | {name} | {r.median_ms:.4f} | {r.min_ms:.4f} "
                            f"| {r.max_ms:.4f} | {ratio_text(r.ratio)} |")
                    if grouped:
                        interval = interval_text(r.ci_low, r.ci_high, 4) if r.has_interval \
                            else "too few launches"
                        line += f" {r.runs} | {interval} | {'yes' if r.in_group else ''} |"
                    lines.append(line)
                lines.append("")
            lines.append("</details>")
            lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


