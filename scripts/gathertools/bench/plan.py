"""What a sweep launches: sizes and their launch groups, and the routines of every
operation and process count, with the notes on what is skipped."""
from dataclasses import dataclass
from typing import Any, Optional, Sequence

from .registry import LIBRARY_FORM, Variant


@dataclass(frozen=True)
class Unit:
    """One kind of launch: a routine on a number of processes at a group of sizes (sizes
    in arithmetic progression share a launch through -t). It measures one cell
    (operation, processes, elements) per size."""
    variant: Variant
    processes: int
    group: tuple

    @property
    def cells(self) -> list[tuple[str, int, int]]:
        return [(self.variant.operation, self.processes, n) for n in self.group]

    def __str__(self) -> str:
        sizes = f"{self.group[0]}" if len(self.group) == 1 else f"{self.group[0]}..{self.group[-1]}"
        return f"{self.processes} processes, {self.variant.operation} {self.variant.label}, " \
               f"{sizes} elements"


def parse_sizes(text: str) -> list[int]:
    """A comma list of element counts, or MIN:MAX:FACTOR for a geometric series."""
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise ValueError("give MIN:MAX:FACTOR, e.g. 1:1000000:10")
        try:
            low, high, factor = int(parts[0]), int(parts[1]), float(parts[2])
        except ValueError:
            raise ValueError(f"{text!r} is not MIN:MAX:FACTOR with whole MIN and MAX")
        if low < 1 or high < low:
            raise ValueError(f"{text!r}: need 1 <= MIN <= MAX")
        if not factor > 1:
            raise ValueError(f"{text!r}: FACTOR must be greater than 1")
        sizes: list[int] = []
        k = 0
        while True:
            value = round(low * factor ** k)
            if value > high:
                break
            if not sizes or value != sizes[-1]:
                sizes.append(value)
            k += 1
        return sizes
    sizes = []
    for word in text.split(","):
        if not word.strip().isdigit():
            raise ValueError(f"{word!r} is not a whole number of elements")
        sizes.append(int(word))
    return sorted(set(sizes))


def size_groups(sizes: Sequence[int]) -> list[tuple[int, ...]]:
    """Splits sorted sizes into arithmetic runs, each measurable in one launch with -t."""
    groups: list[tuple[int, ...]] = []
    i = 0
    while i < len(sizes):
        j = i + 1
        if j < len(sizes):
            step = sizes[j] - sizes[i]
            while j + 1 < len(sizes) and sizes[j + 1] - sizes[j] == step:
                j += 1
            groups.append(tuple(sizes[i:j + 1]))
            i = j + 1
        else:
            groups.append((sizes[i],))
            i = j
    return groups


def iterations_for(group: Sequence[int], setting: str) -> int:
    if setting != "auto":
        return int(setting)
    largest = max(group)
    return 50 if largest <= 1000 else 20 if largest <= 100000 else 10


def build_plan(args: Any, library_variants: Sequence[Variant]
               ) -> tuple[list[Unit], dict, list[tuple[int, ...]], list[str]]:
    """The units of one round in order (process counts, then operations, then size
    groups, then routines), the variants per (operation, processes), the size groups and
    the notes on what is skipped."""
    registry = args.registry
    skipped: dict = {}     # reason -> {(label, operation): process counts}
    duplicates: dict = {}  # twin's TYPE word -> {(label, operation)}
    per_cell: dict = {}
    for op in args.operations:
        candidates = []
        for type_word in args.types:
            for v in registry.forms(type_word, op):
                if v.form != LIBRARY_FORM and v.form not in args.forms:
                    continue
                twin = registry.same_routine_as(v)
                if twin is not None and twin.type in args.types and twin.form in args.forms:
                    duplicates.setdefault(twin.type, set()).add((v.label, op))
                    continue
                candidates.append(v)
        candidates += [v for v in library_variants if v.operation == op]
        for p in args.np:
            admitted = []
            for v in candidates:
                reason = v.admits(p, registry)
                if reason:
                    skipped.setdefault(reason, {}).setdefault((v.label, op), set()).add(p)
                else:
                    admitted.append(v)
            per_cell[(op, p)] = admitted
    groups = size_groups(args.sizes)
    units = [Unit(v, p, group) for p in args.np for op in args.operations for group in groups
             for v in per_cell[(op, p)]]

    def names(pairs):
        # A routine skipped in some operations only names them.
        ops = {}
        for label, op in pairs:
            ops.setdefault(label, []).append(op)
        return ", ".join(label if len(o) == len(args.operations) else f"{label} ({', '.join(o)})"
                         for label, o in sorted(ops.items()))

    notes: list[str] = []
    for reason, entries in sorted(skipped.items()):
        by_counts: dict = {}
        for pair, counts in entries.items():
            by_counts.setdefault(tuple(sorted(counts)), []).append(pair)
        for counts, pairs in sorted(by_counts.items()):
            notes.append(f"skipping {names(pairs)} on {', '.join(map(str, counts))} processes: "
                         f"{reason}")
    for twin, pairs in sorted(duplicates.items()):
        notes.append(f"skipping {names(pairs)}: the same routine as its {twin} counterpart")
    return units, per_cell, groups, notes


def rotated(units: list[Unit], shift: int) -> list[Unit]:
    """One round of the plain sweep: the units in plan order, the routines of each (process
    count, operation, size group) rotated by shift, so that every round starts with another."""
    order: list[Unit] = []
    block: list[Unit] = []
    unit: Optional[Unit]
    for unit in units + [None]:
        if block and (unit is None or (unit.processes, unit.variant.operation, unit.group) !=
                      (block[0].processes, block[0].variant.operation, block[0].group)):
            k = shift % len(block)
            order += block[k:] + block[:k]
            block = []
        if unit is not None:
            block.append(unit)
    return order
