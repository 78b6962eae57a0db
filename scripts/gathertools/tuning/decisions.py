"""The decision table: per operation, process count and measured size, one algorithm or
DEFAULT (the library's own choice), and the ranges of message sizes it becomes in a file.

Both libraries' files select by message size in bytes, each collective by its own rule,
which both libraries share for these three (the harness's calls on n doubles per process):

    all-gather      n x 8 x P        (Open MPI: sendcount x size x P; MPICH total_msg_size)
    all-reduce      n x 8            (Open MPI: count x size; MPICH avg_msg_size)
    reduce-scatter  (n / P) x P x 8  (the sum of the receive counts; MPICH total_msg_size)

Neighbouring sizes with the same choice merge into one range. A boundary falls between two
measured sizes of different choices, at the geometric mean of their message sizes in bytes
(rounded up, and above the smaller): the sizes are measured on a geometric scale, so the
mean lies as far from either in ratio. A range takes the message sizes from its lower
boundary up to the next range's; the first range starts at 0 and the last has no end.
Sizes whose messages are the same number of bytes (reduce-scatter below P elements, or
between multiples of P) are one size to the library: where their choices differ, that size
keeps the default.

A process count's decisions serve from that count up to the next one measured, and the
first count's also below it (Open MPI's rule for communicator sizes; the MPICH file is
written to match).
"""
import math
from dataclasses import dataclass
from typing import Optional

from gathertools.bench.registry import OPERATIONS

# No choice: the library decides as it would without a file (algorithm 0 in Open MPI's).
DEFAULT = None
DOUBLE_BYTES = 8


def message_bytes(operation: str, processes: int, elements: int) -> int:
    """The message size in bytes by which both libraries' files select the call."""
    if operation == "gather":
        return elements * DOUBLE_BYTES * processes
    if operation == "reduce":
        return elements * DOUBLE_BYTES
    if operation == "redscat":
        return elements // processes * processes * DOUBLE_BYTES
    raise ValueError(f"unknown operation {operation!r}")


def elements_of(operation: str, processes: int, size: int) -> int:
    """The fewest elements per process whose message is size bytes (message_bytes inverted)."""
    elements = size // DOUBLE_BYTES
    return elements // processes if operation == "gather" else elements


def boundary(lower: int, upper: int) -> int:
    """Where a range that starts above lower bytes and takes upper bytes begins."""
    if not 0 <= lower < upper:
        raise ValueError(f"no boundary between {lower} and {upper} bytes")
    mean = math.isqrt(lower * upper)
    if mean * mean < lower * upper:
        mean += 1
    return max(mean, lower + 1)


@dataclass(frozen=True)
class Range:
    """Message sizes from low bytes up to the next range's low, with one choice."""
    low: int
    algorithm: Optional[str]  # a name, or DEFAULT
    elements: tuple        # the measured sizes (elements per process) it holds
    bytes: tuple           # their message sizes


class DecisionTable:
    """Choices per (operation, processes, elements): a library algorithm's name or DEFAULT."""

    def __init__(self, library: str) -> None:
        self.library = library
        self.choices: dict[tuple[str, int, int], Optional[str]] = {}

    def set(self, operation: str, processes: int, elements: int,
            algorithm: Optional[str] = DEFAULT) -> None:
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}")
        if processes < 1 or elements < 0:
            raise ValueError(f"no cell at {processes} processes and {elements} elements")
        self.choices[(operation, processes, elements)] = algorithm

    def get(self, operation: str, processes: int, elements: int) -> Optional[str]:
        return self.choices[(operation, processes, elements)]

    def operations(self) -> list[str]:
        """The operations with decisions, in the harness's order."""
        present = {op for op, _, _ in self.choices}
        return [op for op in OPERATIONS if op in present]

    def process_counts(self, operation: str) -> list[int]:
        return sorted({p for op, p, _ in self.choices if op == operation})

    def sizes(self, operation: str, processes: int) -> list[int]:
        return sorted(n for op, p, n in self.choices if op == operation and p == processes)

    def is_default(self) -> bool:
        return all(a is DEFAULT for a in self.choices.values())

    def ranges(self, operation: str, processes: int) -> list[Range]:
        """The choices of one operation and process count as ranges of message sizes."""
        by_bytes: dict[int, list[int]] = {}
        for n in self.sizes(operation, processes):
            by_bytes.setdefault(message_bytes(operation, processes, n), []).append(n)
        merged: list[list] = []   # [algorithm, elements, bytes]
        for size in sorted(by_bytes):
            elements = by_bytes[size]
            found = {self.get(operation, processes, n) for n in elements}
            algorithm = found.pop() if len(found) == 1 else DEFAULT
            if merged and merged[-1][0] == algorithm:
                merged[-1][1].extend(elements)
                merged[-1][2].append(size)
            else:
                merged.append([algorithm, list(elements), [size]])
        ranges: list[Range] = []
        for i, (algorithm, elements, sizes) in enumerate(merged):
            low = 0 if i == 0 else boundary(merged[i - 1][2][-1], sizes[0])
            ranges.append(Range(low, algorithm, tuple(elements), tuple(sizes)))
        return ranges

    def applies(self, operation: str, processes: int) -> Optional[int]:
        """The measured process count whose decisions serve a job of this many processes."""
        counts = self.process_counts(operation)
        if not counts:
            return None
        below = [p for p in counts if p <= processes]
        return below[-1] if below else counts[0]

    def lookup(self, operation: str, processes: int, size: int) -> Optional[str]:
        """The choice a call of size bytes on this many processes gets from the files."""
        measured = self.applies(operation, processes)
        if measured is None:
            return DEFAULT
        chosen = DEFAULT
        for r in self.ranges(operation, measured):
            if r.low <= size:
                chosen = r.algorithm
        return chosen
