"""Ranked tables of a sweep's rows, as text."""
import math
import sys
from typing import Any, Iterable, Iterator, Optional, Sequence, TextIO

from gathertools.lab.cluster import link_text
from . import stats
from .registry import OPERATIONS, TITLES
from .rows import Row


def cells(rows: Iterable[Row]) -> Iterator[tuple[tuple[int, int, int], list[Row]]]:
    """((operation index, processes, elements), rows fastest first) in order."""
    grouped: dict[tuple[int, int, int], list[Row]] = {}
    for r in rows:
        grouped.setdefault((OPERATIONS.index(r.operation), r.processes, r.elements), []).append(r)
    for key in sorted(grouped):
        yield key, sorted(grouped[key], key=lambda r: r.median_ms)


def ratio_text(ratio: float) -> str:
    return "" if math.isnan(ratio) else f"{ratio:.2f}"


def size_text(n: int) -> str:
    if n >= 1000 and 10 ** round(math.log10(n)) == n:
        return f"10^{round(math.log10(n))}"
    return str(n)


def best_hand_written(cell: Iterable[Row]) -> Optional[Row]:
    return next((r for r in cell if not r.is_library), None)


def group_text(labels: Sequence[str]) -> str:
    """The members of a fastest group, fastest first, and whether they tie."""
    text = ", ".join(labels)
    return text if len(labels) == 1 else f"{text} (tied within noise, {stats.LEVEL:.0%})"


def fastest_line(n: int, labels: Sequence[str]) -> str:
    return f"    fastest at {n} elements: {group_text(labels)}"


def group_members(cell: Sequence[Row]) -> Optional[list[str]]:
    """The labels of a cell's fastest group, fastest first; None where it is not known."""
    if any(r.in_group is None for r in cell):
        return None
    return [r.label for r in cell if r.in_group]


def bound_line(n: int, b: Any, fastest: Row) -> str:
    """The bound of a size and how far the fastest routine lies above it."""
    over = b.over(fastest.median_ms)
    ratio = f"; {fastest.label} {ratio_text(over)} times it" if not math.isnan(over) else ""
    return f"    bound at {n} elements: {b.ms:.6g} ms ({b.term}){ratio}"


def interval_text(low: float, high: float, digits: int) -> str:
    return f"{low:.{digits}f}-{high:.{digits}f}"


def print_tables(rows: Sequence[Row], stream: TextIO = sys.stdout) -> None:
    for text in dict.fromkeys(link_text(r.link) for r in rows if r.link):
        print(f"\nacross a test cluster: {text}", file=stream)
    for (op_index, p, n), cell in cells(rows):
        op = OPERATIONS[op_index]
        print(f"\n{TITLES[op]} on {p} processes, {n} elements ({n * 8} bytes per process)",
              file=stream)
        print(f"{'':>3}  {'routine':<26}{'median ms':>12}{'min ms':>12}{'max ms':>12}"
              f"{'runs':>6}{'x library':>11}{f'{stats.LEVEL:.0%} interval ms':>24}",
              file=stream)
        for rank, r in enumerate(cell, 1):
            mark = "*" if r.is_baseline else " "
            interval = interval_text(r.ci_low, r.ci_high, 6) if r.has_interval else ""
            print(f"{rank:>3}{mark} {r.label:<26}{r.median_ms:>12.6f}{r.min_ms:>12.6f}"
                  f"{r.max_ms:>12.6f}{r.runs:>6}{ratio_text(r.ratio):>11}{interval:>24}".rstrip(),
                  file=stream)
        members = group_members(cell)
        if members:
            print(fastest_line(n, members), file=stream)
        b = next((r.bound for r in cell if r.bound is not None), None)
        if b is not None:
            print(bound_line(n, b, cell[0]), file=stream)


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else ('es' if word.endswith('h') else 's')}"


def cells_text(cells: Iterable[tuple[str, int, int]]) -> str:
    """Cells in words, the sizes of each operation and process count together."""
    sizes: dict[tuple[str, int], list[int]] = {}
    for op, p, n in cells:
        sizes.setdefault((op, p), []).append(n)
    parts = []
    for (op, p), ns in sizes.items():
        listed = ", ".join(map(str, ns[:-1])) + (" and " if len(ns) > 1 else "") + str(ns[-1])
        parts.append(f"{TITLES[op]} on {p} processes at {listed} elements")
    return "; ".join(parts)


def budget_text(budget: float, result: Any) -> str:
    """What is still open when the budget stopped the launches (job.Result)."""
    outcome = result.outcome
    return (f"the budget of {budget:g} s is spent after {plural(outcome.launches, 'launch')} "
            f"in {plural(outcome.rounds, 'round')}: {len(result.open_cells)} of {result.cells} "
            f"cells still open (more launches may split their groups): "
            f"{cells_text(cell for cell, _ in result.open_cells)}")


def hangs_text(hung: int, launches: int, grace: float) -> str:
    """The launches ended as hung in MPI_Finalize after their results, in words."""
    return (f"{hung} of {plural(launches, 'launch')} still ran {grace:g} s after their results "
            f"were in (hung in MPI_Finalize) and {'was' if hung == 1 else 'were'} ended, "
            f"{'its' if hung == 1 else 'their'} results kept (CSV column finalize_hangs)")
