"""The measuring loop's rule, and what the launches say per cell.

Rounds of launches run through the benchmark package's adaptive repetition (settle), under
TuneRule:

- a forced algorithm stays open in a cell while its comparison with the library's default
  is undecided: it is decided FASTER where the 95% interval of its time over the
  default's lies wholly below 1 / (1 + threshold) (faster beyond noise and by more than
  the threshold, the statistics' "faster"), and NOT_FASTER once the interval lies wholly
  above that line (whatever more launches show, it is not faster by the threshold: a
  tie with the default need not be pinned down to within 3%);
- a hand-written routine stays open while it may still beat every library algorithm of
  the cell: ROOM once it is faster than each of them, NO_ROOM once it cannot be faster
  than one of them (that one's NOT_FASTER);
- the default stays open while any routine of its block is.

Decisions are taken at the looks' levels (stats.look_alpha), so however many looks a run
takes, a forced algorithm is wrongly called faster than the default with at most 5%. A
verdict, once taken, stands. The choice in a cell is the fastest (by median) of the forced
algorithms decided FASTER; where none is, the default stays.
"""
import math
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence

from gathertools.bench import stats
from .decisions import DEFAULT

FASTER = "faster"
NOT_FASTER = "not faster"
ROOM = "room"
NO_ROOM = "no room"


def not_faster(comparison: stats.Comparison) -> bool:
    """Whether the interval leaves out being faster by more than the threshold."""
    return comparison.low >= 1 / (1 + comparison.threshold)


@dataclass(frozen=True)
class Figure:
    """A routine's launches in one cell: their median and its 95% interval (nan where the
    launches are too few for 95%)."""
    median: float
    low: float
    high: float
    launches: int


def figure(values: Sequence[float]) -> Optional[Figure]:
    if not values:
        return None
    interval = stats.median_interval(values)
    low, high = (interval.low, interval.high) if interval.enough else (math.nan, math.nan)
    return Figure(stats.median(values), low, high, len(values))


class TuneRule:
    """The units still to be launched: see the module's text."""

    def __init__(self, blocks: Iterable[Any], threshold: float = stats.THRESHOLD) -> None:
        self.blocks = list(blocks)
        self.threshold = threshold
        self.verdicts: dict = {}   # (cell, variant) -> FASTER, NOT_FASTER, ROOM or NO_ROOM

    def verdict(self, cell: tuple, variant: Any) -> Optional[str]:
        return self.verdicts.get((cell, variant))

    def waiting(self, block: Any) -> list:
        """The routines of a block with a cell not yet decided."""
        return [v for v in list(block.forced) + block.hand
                if any((c, v) not in self.verdicts for c in block.cells)]

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        if alpha is not None:
            for block in self.blocks:
                for cell in block.cells:
                    self.decide(block, cell, samples, alpha)
        units: set = set()
        for block in self.blocks:
            waiting = self.waiting(block)
            if waiting:
                units.update(block.units([block.default] + waiting))
        return units

    def decide(self, block: Any, cell: tuple, samples: dict, alpha: float) -> None:
        _, p, n = cell

        def launches(variant):
            return samples.get((variant, p, n), [])

        def compare(variant, other):
            return stats.compare(launches(variant), launches(other), self.threshold, alpha)

        if not launches(block.default):
            return
        for v in block.forced:
            if (cell, v) in self.verdicts or not launches(v):
                continue
            c = compare(v, block.default)
            if c.faster:
                self.verdicts[(cell, v)] = FASTER
            elif not_faster(c):
                self.verdicts[(cell, v)] = NOT_FASTER
        library = [v for v in block.library if launches(v)]
        for h in block.hand:
            if (cell, h) in self.verdicts or not launches(h):
                continue
            comparisons = [compare(h, v) for v in library]
            if any(not_faster(c) for c in comparisons):
                self.verdicts[(cell, h)] = NO_ROOM
            elif len(library) == len(block.library) and all(c.faster for c in comparisons):
                self.verdicts[(cell, h)] = ROOM

    def open_cells(self) -> list:
        found: list = []
        for block in self.blocks:
            for cell in block.cells:
                members = [v for v in list(block.forced) + block.hand
                           if (cell, v) not in self.verdicts]
                if members:
                    found.append((cell, members))
        return found


@dataclass
class Cell:
    """What the tuner found in one cell (operation, processes, elements). Comparisons are
    stats.Comparison at 95%: ratio, low, high of the first routine's time over the
    second's."""
    operation: str
    processes: int
    elements: int
    bytes: int
    default: Optional[Figure]
    default_algorithm: str = ""      # what the default ran
    named_by: str = ""               # "probe", or "timing" (ties with these forced ones)
    chosen: Optional[str] = DEFAULT  # a library algorithm's name, or DEFAULT
    chosen_figure: Optional[Figure] = None
    gain: Any = None                 # the chosen algorithm over the default
    best_library: str = ""           # the fastest forced algorithm by median
    best_library_figure: Optional[Figure] = None
    best_library_gain: Any = None    # it over the default
    best_library_verdict: str = ""   # FASTER, NOT_FASTER or "" (undecided)
    best_routine: str = ""           # the fastest hand-written routine by median
    best_routine_figure: Optional[Figure] = None
    routine_over_library: Any = None  # it over the fastest library routine (default too)
    room: bool = False               # a hand-written routine beats every library algorithm
    # The validation: the library's call without and with the written file.
    untuned: Optional[Figure] = None
    tuned: Optional[Figure] = None
    validated: Any = None            # tuned over untuned
    reverted: bool = False

    @property
    def key(self) -> tuple[str, int, int]:
        return (self.operation, self.processes, self.elements)


def cells(blocks: Iterable[Any], samples: dict, rule: TuneRule,
          message_bytes: Callable[[str, int, int], int],
          threshold: float = stats.THRESHOLD) -> list[Cell]:
    """A Cell per measured cell, with the choice made."""
    found: list[Cell] = []
    for block in blocks:
        for cell in block.cells:
            op, p, n = cell

            def launches(variant):
                return samples.get((variant, p, n), [])

            def compare(variant, other):
                return stats.compare(launches(variant), launches(other), threshold)

            result = Cell(op, p, n, message_bytes(op, p, n), figure(launches(block.default)))
            measured = [v for v in block.forced if launches(v)]
            faster = [v for v in measured if rule.verdict(cell, v) == FASTER]
            if faster:
                best = min(faster, key=lambda v: stats.median(launches(v)))
                result.chosen = block.forced[best].name
                result.chosen_figure = figure(launches(best))
                result.gain = compare(best, block.default)
            if measured:
                best = min(measured, key=lambda v: stats.median(launches(v)))
                result.best_library = block.forced[best].name
                result.best_library_figure = figure(launches(best))
                result.best_library_gain = compare(best, block.default)
                result.best_library_verdict = rule.verdict(cell, best) or ""
            hand = [h for h in block.hand if launches(h)]
            if hand:
                room = [h for h in hand if rule.verdict(cell, h) == ROOM]
                best = min(room or hand, key=lambda v: stats.median(launches(v)))
                library = min((v for v in block.library if launches(v)),
                              key=lambda v: stats.median(launches(v)))
                result.best_routine = best.label
                result.best_routine_figure = figure(launches(best))
                result.routine_over_library = compare(best, library)
                result.room = bool(room)
            found.append(result)
    return found


# How the default's algorithm reads where it is named by timing: the forced algorithms it
# does not differ from, or none.
ALIKE_JOIN = " or "
NONE_ALIKE = "-"


def alike(block: Any, cell: tuple, samples: dict, threshold: float = stats.THRESHOLD) -> list[str]:
    """The forced algorithms whose launches do not differ from the default's in a cell
    (MPICH: what names the default's algorithm there, by timing)."""
    _, p, n = cell
    default = samples.get((block.default, p, n), [])
    return [a.name for v, a in block.forced.items()
            if samples.get((v, p, n)) and default and
            not stats.compare(samples[(v, p, n)], default, threshold).differ]
