"""What a prediction prints: ranked tables of the predicted cells (with their bounds),
the crossovers where the fastest routine changes, and the predicted rows as the sweep's
rows for its ranking and plots."""
import argparse
import dataclasses
import math
import sys
from typing import Iterable, TextIO

from gathertools.bench.registry import OPERATIONS, TITLES
from gathertools.bench.rows import Row
from gathertools.bench.tables import cells, ratio_text
from . import bounds as lower

# {(operation index, processes, elements): the cell's bound}
CellBounds = dict[tuple[int, int, int], lower.Bound]
# (operation, processes, smaller size, larger size, the new leader, the old one, where
# they cross or None)
Crossover = tuple[str, int, int, int, str, str, float | None]


def as_sweep_rows(records: list[dict[str, str]]) -> list[Row]:
    """Predicted rows as Row (the median is the prediction), for the ranking."""
    rows = []
    for r in records:
        if r["status"] == "ok":
            ms = float(r["predicted_ms"])
            rows.append(Row(r["operation"], r["type"], r["form"], int(r["processes"]),
                            int(r["elements"]), ms, ms, ms, 1))
    return rows


def print_tables(rows: list[Row], records: list[dict[str, str]], stream: TextIO = sys.stdout,
                 bounds: CellBounds | None = None) -> None:
    """The ranked tables; with bounds ({(operation index, processes, elements): Bound}) each
    cell's bound, its term and every prediction over it."""
    notes: dict = {}
    for record in records:
        if record["status"] != "ok":
            key = (OPERATIONS.index(record["operation"]), int(record["processes"]),
                   int(record["elements"]))
            label = ("b_" if record["form"] == "blocking" else "") + record["type"]
            notes.setdefault(key, []).append((label, record["note"]))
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
        by_note: dict = {}
        for label, note in notes.get(key, []):
            by_note.setdefault(note, []).append(label)
        for note, labels in by_note.items():
            print(f"     {', '.join(labels)}: {note}", file=stream)


def crossing(n0: float, n1: float, a0: float, a1: float, b0: float,
             b1: float) -> float | None:
    """Where two series cross between n0 and n1, interpolated in log-log space."""
    try:
        d0 = math.log(a0) - math.log(b0)
        d1 = math.log(a1) - math.log(b1)
        f = d0 / (d0 - d1)
        return math.exp(math.log(n0) + f * (math.log(n1) - math.log(n0)))
    except (ValueError, ZeroDivisionError):
        return None


def crossovers(rows: list[Row]) -> list[Crossover]:
    """Per operation and process count: each size range over which the fastest routine
    changes, with the routine that takes the lead and the one it overtakes."""
    series: dict = {}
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


def print_crossovers(found: list[Crossover], stream: TextIO = sys.stdout) -> None:
    print("\nCrossovers (where the fastest routine changes):", file=stream)
    if not found:
        print("  none: the same routine is fastest at every size predicted", file=stream)
    for op, p, n0, n1, new, old, at in found:
        where = f", about {at:.3g}" if at else ""
        print(f"  {TITLES[op]} on {p} processes: {new} overtakes {old} between {n0} and "
              f"{n1} elements{where}", file=stream)


def cell_bounds(args: argparse.Namespace, ranks_per_host: int,
                keys: Iterable[tuple[str, int, int]], map_by: str | None = None) -> CellBounds:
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

