"""The validation: a plain application (gather_client, nothing of the harness) launched
from a clean shell without and with env.sh sourced, both in every round, in shuffled order,
through the same adaptive repetition and statistics as the measuring.

Every cell is launched in the first rounds (a first round that stops at the budget, then
VALIDATION_ROUNDS more: the first look after 5 launches each way, of which 4 against 4 could
decide; a budget that stops the rounds before it leaves every cell undecided); a cell goes on while the file chooses an algorithm there (with job-wide
settings in env.sh: every cell) and it is undecided:
until the file's time over the default's is shown faster or slower beyond noise, or its
interval lies wholly below 1 + threshold (it cannot be slower by the threshold). A chosen
cell whose time with the file is slower beyond noise (at 95%) reverts to the default; so does
one the validation leaves undecided (the budget spent before it could tell): a rule stays in
the file only where the client showed it faster, tied, or not slower by the threshold.

MPICH hides which algorithm ran, so there the chosen algorithm is also timed forced by its
CVAR (on top of env.sh) in the same rounds: a cell proves the file in force where the file makes the call
faster than the library's default beyond noise (nothing else would), and counts against
it where the call with the file stays slower than the chosen algorithm forced.
"""
from dataclasses import dataclass
from typing import Any, Iterable, Optional

from gathertools.bench import stats
from gathertools.bench.plan import Unit
from gathertools.bench.registry import TITLES, Variant
from . import plan
from .decisions import DEFAULT
from .measuring import figure

VALIDATION_ROUNDS = 4


def not_slower(comparison: stats.Comparison) -> bool:
    """Whether the interval leaves out being slower by more than the threshold."""
    return comparison.high <= 1 + comparison.threshold


# The validation's word where the interval leaves out only being slower by the threshold.
NOT_SLOWER = "not slower"


def decided(comparison):
    """Whether a validation decided: faster, slower or tied beyond noise, or not slower by
    the threshold (what ends a cell's launches). A comparison read back from a CSV carries
    its word."""
    if getattr(comparison, "verdict", None) == NOT_SLOWER:
        return True
    return comparison.settled or (hasattr(comparison, "alpha") and not_slower(comparison))


def verdict_word(comparison):
    """The validation's word: the statistics' verdict, or NOT_SLOWER."""
    if not comparison.settled and decided(comparison):
        return NOT_SLOWER
    return comparison.verdict


# Why a chosen cell went back to the default.
SLOWER = "slower"
UNDECIDED = "undecided"
SETTINGS = "settings"


def revert_reason(cell):
    """Why a reverted cell went back to the default: the client was SLOWER with the file,
    its validation stayed UNDECIDED (or never ran), or the SETTINGS it was chosen under
    reverted. None for a cell not reverted."""
    if not cell.reverted:
        return None
    c = cell.validated
    if c is not None and c.slower:
        return SLOWER
    if c is None or not decided(c):
        return UNDECIDED
    return SETTINGS


@dataclass
class Pair:
    """A cell's launches in the validation: the client without and with env.sh, and
    (MPICH) the algorithm the cell chose, forced on top of env.sh."""
    cells: list
    untuned: Variant
    tuned: Variant
    forced: dict         # variant -> algorithm name
    processes: int = 0
    group: tuple = ()

    def units(self) -> list[Unit]:
        return [Unit(v, self.processes, self.group)
                for v in [self.untuned, self.tuned] + list(self.forced)]


def pairs(cells: Iterable[tuple], table: Any, catalogue: Any,
          prove_by_timing: bool) -> list[Pair]:
    """A Pair per operation and process count of the cells (operation, processes,
    elements): its sizes share each launch of the client. Proving by timing (MPICH), the
    pair also forces each algorithm its cells chose."""
    by_group: dict[tuple, Pair] = {}
    for cell in cells:
        op, p, n = cell
        pair = by_group.setdefault((op, p), Pair([], plan.client_variant(op),
                                                 plan.client_variant(op, plan.TUNED), {}, p))
        pair.cells.append(cell)
        pair.group += (n,)
        chosen = table.get(*cell)
        if prove_by_timing and chosen is not DEFAULT:
            algorithm = catalogue.get(op, chosen)
            pair.forced[plan.client_variant(op, algorithm.name, tuple(sorted(
                algorithm.environment().items())))] = algorithm.name
    return list(by_group.values())


class ValidationRule:
    """A block stays open while one of its chosen cells is undecided (see the module)."""

    def __init__(self, pairs_: Iterable[Pair], table: Any, threshold: float = stats.THRESHOLD,
                 every_cell: bool = False) -> None:
        self.pairs = list(pairs_)
        self.table = table
        self.threshold = threshold
        # With job-wide settings in env.sh every cell runs under them, not only the chosen.
        self.every_cell = every_cell
        self.decided: set = set()

    def chosen(self, pair: Pair) -> list:
        return [c for c in pair.cells
                if self.every_cell or self.table.get(*c) is not DEFAULT]

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        units: set = set()
        for pair in self.pairs:
            for cell in self.chosen(pair):
                if cell in self.decided or alpha is None:
                    continue
                _, p, n = cell
                tuned = samples.get((pair.tuned, p, n), [])
                untuned = samples.get((pair.untuned, p, n), [])
                if not (tuned and untuned):
                    continue      # not launched both ways (the budget): stays undecided
                c = stats.compare(tuned, untuned, self.threshold, alpha)
                if c.differ or not_slower(c):
                    self.decided.add(cell)
            if any(c not in self.decided for c in self.chosen(pair)):
                units.update(pair.units())
        return units

    def open_cells(self) -> list:
        return [(cell, [pair.tuned]) for pair in self.pairs for cell in self.chosen(pair)
                if cell not in self.decided]


def record(cells_by_key: dict, pairs_: Iterable[Pair], samples: dict,
           threshold: float = stats.THRESHOLD) -> list:
    """Fills each Cell's untuned, tuned and validated (tuned over untuned, at 95%), and
    reverts the chosen cells that are slower with the file, or whose validation stayed
    undecided (revert_reason tells which). Returns the reverted cells."""
    reverted: list = []
    for pair in pairs_:
        for cell in pair.cells:
            _, p, n = cell
            result = cells_by_key[cell]
            without = samples.get((pair.untuned, p, n), [])
            with_file = samples.get((pair.tuned, p, n), [])
            result.untuned, result.tuned = figure(without), figure(with_file)
            if without and with_file:
                result.validated = stats.compare(with_file, without, threshold)
                if result.chosen is not DEFAULT and (result.validated.slower
                                                     or not decided(result.validated)):
                    result.reverted = True
                    reverted.append(result)
            elif result.chosen is not DEFAULT:
                # Never validated (the budget spent first): nothing shows the rule helps.
                result.reverted = True
                reverted.append(result)
    return reverted


@dataclass
class TimingProof:
    """MPICH: chosen cells where the file's call beat the default (proving) and where it
    stayed slower than the chosen algorithm forced (against)."""
    proving: list
    against: list
    chosen: int

    @property
    def in_force(self) -> bool:
        return bool(self.proving)

    def summary(self) -> str:
        if self.proving:
            return (f"the file is in force: in {len(self.proving)} of {self.chosen} chosen "
                    "cells the call with it was faster than the library's default beyond noise")
        if self.against:
            op, p, n = self.against[0]
            return (f"the file is not in force: in no chosen cell was the call with it faster "
                    f"than without, and in {len(self.against)} it stayed slower than the chosen "
                    f"algorithm forced ({TITLES[op]} of {n} elements on {p} processes)")
        return (f"nothing proves the file in force: in none of {self.chosen} chosen cells did "
                "the timing decide (a larger --budget may)")


def timing_proof(cells_by_key: dict, pairs_: Iterable[Pair], samples: dict,
                 threshold: float = stats.THRESHOLD) -> TimingProof:
    proving: list = []
    against: list = []
    chosen = 0
    for pair in pairs_:
        by_name = {name: v for v, name in pair.forced.items()}
        for cell in pair.cells:
            result = cells_by_key[cell]
            if result.chosen is DEFAULT or result.chosen not in by_name:
                continue
            chosen += 1
            _, p, n = cell
            if result.validated is not None and result.validated.faster:
                proving.append(cell)
                continue
            forced = samples.get((by_name[result.chosen], p, n), [])
            with_file = samples.get((pair.tuned, p, n), [])
            if forced and with_file and stats.compare(with_file, forced,
                                                      threshold).slower:
                against.append(cell)
    return TimingProof(proving, against, chosen)
