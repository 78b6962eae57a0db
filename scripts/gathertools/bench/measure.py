"""Rounds of launches and the figures they give.

A round launches every unit (a routine on a number of processes at a group of sizes) once,
so that drift of a shared machine hits every routine alike. The plain sweep runs a fixed
number of rounds in rotating order (fixed_rounds). settle runs a few rounds of every unit
in shuffled order and then goes on, round after round, with the units a rule still holds
open, until none is open or the time budget is spent; the rule decides at looks between
rounds (FastestGroups, the default: a routine is open while it can still belong to the
fastest group of a cell that is not settled).

A rule is any object with
    update(samples, alpha) -> the units still open
        samples {(variant, processes, elements): [ms per launch]}; alpha the level of this
        look (stats.look_alpha), or None before any decision may be taken
    open_cells() -> [(cell, members)] of the groups not settled, for the report.
"""
import math
import random
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional, Sequence

from . import stats
from .console import Progress, clock

# Rounds between looks grow by this factor: looks after rounds 4, 6, 9, 14, 21, ...
LOOK_GROWTH = 1.5

class Rounds:
    """Launches units through launch(unit) -> {elements: ms} and keeps every launch's
    figure per cell. clock gives seconds (time.monotonic; a test passes its own)."""

    def __init__(self, launch: Callable[[Any], dict],
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.launch = launch
        self.clock = clock
        self.start = clock()
        self.samples: dict = {}    # (variant, processes, elements) -> [ms per launch]
        self.durations: dict = {}  # unit -> seconds of its last launch
        self.launches = 0

    def elapsed(self) -> float:
        return self.clock() - self.start

    def run(self, unit: Any) -> dict:
        started = self.clock()
        times = self.launch(unit)
        self.durations[unit] = self.clock() - started
        for n, ms in times.items():
            self.samples.setdefault((unit.variant, unit.processes, n), []).append(ms)
        self.launches += 1
        return times

    def time_left(self, units: Iterable[Any]) -> float:
        """Seconds the given launches should take, from what each took last."""
        known = list(self.durations.values())
        fallback = statistics.mean(known) if known else 1.0
        return sum(self.durations.get(u, fallback) for u in units)


@dataclass
class Outcome:
    """What settle did: launches and rounds run, the seconds they took, whether every group
    settled, or else whether the budget stopped it, and the units still open then."""
    launches: int
    rounds: int
    seconds: float
    settled: bool
    budget_spent: bool
    open: list = field(default_factory=list)


def fixed_rounds(rounds: Rounds, units: Sequence[Any], repeats: int,
                 order: Callable[[Any, int], Iterable[Any]],
                 progress: Optional[Progress] = None,
                 after_launch: Optional[Callable[[Any, int], Any]] = None) -> None:
    """repeats rounds of every unit, round r in order(units, r); after_launch(unit, r) after
    each launch."""
    plan = [(r, unit) for r in range(repeats) for unit in order(units, r)]
    for index, (r, unit) in enumerate(plan):
        if progress:
            progress.show(index, f"round {r + 1}/{repeats}, {unit}",
                          rounds.time_left(u for _, u in plan[index:]))
        rounds.run(unit)
        if after_launch:
            after_launch(unit, r)


def settle(rounds: Rounds, units: Sequence[Any], rule: Any, initial: int = 3,
           budget: Optional[float] = None, rng: Optional[random.Random] = None,
           progress: Optional[Progress] = None) -> Outcome:
    """initial rounds of every unit, then rounds of the units rule holds open, each round in
    an order shuffled by rng (random.Random), until rule holds none open or budget seconds
    are spent (checked before every launch after the first round, which always completes:
    every unit then has a figure). Returns an Outcome.

    The rule decides at looks: first once every unit has been launched often enough for a
    decision (4 times at the first look's level), then after rounds LOOK_GROWTH times as
    many, and once more on what the last rounds added when the budget stops the run. The
    j-th look decides at stats.look_alpha(j); looking after fewer rounds than after every
    one leaves each look a larger share of the error rate."""
    rng = rng or random.Random()
    first_look = max(initial, stats.decidable_launches(stats.look_alpha(1)))
    next_look, look, unlooked = first_look, 0, 0
    holding, r, spent = list(units), 0, False

    def decide(r):
        nonlocal look, unlooked
        unlooked = 0
        if r < first_look:
            open_now = rule.update(rounds.samples, None)
        else:
            look += 1
            open_now = rule.update(rounds.samples, stats.look_alpha(look))
        return [u for u in units if u in open_now]

    while holding:
        r += 1
        order = list(holding)
        rng.shuffle(order)
        launched = 0
        for unit in order:
            if r > 1 and budget is not None and rounds.elapsed() >= budget:
                spent = True
                break
            if progress:
                left = f"{clock(max(0.0, budget - rounds.elapsed()))} left of the budget" \
                    if budget is not None else "no budget"
                progress.line(f"{rounds.launches} launches done, round {r}, {len(holding)} of "
                              f"{len(units)} contenders left ({unit}); "
                              f"{clock(rounds.elapsed())} elapsed, {left}")
            rounds.run(unit)
            launched += 1
            unlooked += 1
        if spent:
            if not launched:
                r -= 1
            break
        if r == next_look:
            holding = decide(r)
            next_look = math.ceil(next_look * LOOK_GROWTH)
    if unlooked:
        holding = decide(r)
    Progress.clear()
    return Outcome(rounds.launches, r, rounds.elapsed(), not holding, spent, holding)


class FastestGroups:
    """The rule of the main job and sweep --until-settled: a unit is open while its routine
    may still belong to the fastest group of one of its cells that is not yet settled."""

    def __init__(self, units: Iterable[Any], threshold: float = stats.THRESHOLD) -> None:
        self.units = list(units)
        self.cells: dict = {}   # (operation, processes, elements) -> [variants]
        for unit in self.units:
            for cell in unit.cells:
                self.cells.setdefault(cell, []).append(unit.variant)
        self.trackers = {cell: stats.GroupTracker(threshold, name=lambda v: v.label)
                         for cell in self.cells}
        self.groups: dict = {}  # cell -> stats.Group at the last look

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        for cell, variants in self.cells.items():
            _, p, n = cell
            data = {v: samples.get((v, p, n), []) for v in variants}
            self.groups[cell] = self.trackers[cell].update(data, alpha)
        return {u for u in self.units
                if any(not self.groups[c].settled and u.variant in self.groups[c].members
                       for c in u.cells)}

    def open_cells(self) -> list:
        return [(cell, group.members) for cell, group in self.groups.items()
                if not group.settled]
