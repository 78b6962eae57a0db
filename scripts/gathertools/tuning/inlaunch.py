"""Comparisons inside one launch: gather_paired times the library's default and each
candidate algorithm call by call in the same placement of processes, so that the spread
from launch to launch (up to 3x here) cancels out of their ratio.

The launch is the block: per launch the ratio of each candidate's figure to the default's,
then, over the launches, the Hodges-Lehmann estimate of the ratio (the median of the Walsh
averages of the log ratios) and its distribution-free interval from Wilcoxon's signed-rank
statistic, at the level of the look (stats.look_alpha), with the statistics' threshold:

    FASTER      the whole interval below 1 / (1 + threshold)
    NOT_FASTER  the whole interval at or above that line (it cannot be faster by the
                threshold, whatever more launches show)
    SLOWER/TIED as the statistics' comparison says them, for the report

A candidate is launched again while undecided, and only then: a launch times the default
and the candidates of its cell still undecided. The measuring's first look comes after
INITIAL_ROUNDS launches, the fewest whose interval can decide at the first look's level.

The cells of one operation and process count (and settings) share their launches (a
programs.PairedGroup): a launch here costs about 0.4 s before its first call, more than
most cells' calls take. Each cell's comparisons still rest on its own figures per launch.
"""
import math
from functools import lru_cache
from typing import Any, Iterable, Optional, Sequence

from gathertools.bench import stats
from gathertools.bench.measure import Rounds
from .measuring import FASTER, NOT_FASTER

stats = stats
INITIAL_ROUNDS = 7


@lru_cache(maxsize=None)
def _signed_rank_tail(n: int) -> tuple[float, ...]:
    """P(W <= w) for w = 0 .. n(n+1)/2, W the signed-rank sum of n symmetric differences."""
    top = n * (n + 1) // 2
    counts = [1] + [0] * top
    for k in range(1, n + 1):
        for w in range(top, k - 1, -1):
            counts[w] += counts[w - k]
    tail: list[float]
    total, running, tail = 2 ** n, 0, []
    for c in counts:
        running += c
        tail.append(running / total)
    return tuple(tail)


def signed_rank_bound(n: int, alpha: float) -> int:
    """k such that the k-th smallest and largest Walsh averages bound the centre with at
    least 1 - alpha; 0 where n launches cannot reach that level."""
    if n == 0:
        return 0
    tail = _signed_rank_tail(n)
    k = 0
    while k < len(tail) and tail[k] <= alpha / 2:
        k += 1
    return min(k, (n * (n + 1) // 2 + 1) // 2)


def compare_ratios(ratios: Sequence[float], threshold: float = stats.THRESHOLD,
                   alpha: float = stats.ALPHA) -> stats.Comparison:
    """The per-launch ratios of a candidate to the default as a stats.Comparison: the
    estimate, its interval at 1 - alpha (0 and infinity where too few) and the verdict."""
    if not ratios:
        raise ValueError("no launches to compare")
    logs = [math.log(max(r, stats.RESOLUTION_MS)) for r in ratios]
    walsh = sorted((logs[i] + logs[j]) / 2 for i in range(len(logs))
                   for j in range(i, len(logs)))
    estimate = stats.median(walsh)
    k = signed_rank_bound(len(logs), alpha)
    low, high = (walsh[k - 1], walsh[-k]) if k else (-math.inf, math.inf)
    margin = math.log1p(threshold)
    if high < -margin:
        verdict = stats.FASTER
    elif low > margin:
        verdict = stats.SLOWER
    elif -margin < low and high < margin:
        verdict = stats.TIED
    else:
        verdict = stats.UNDECIDED
    return stats.Comparison(math.exp(estimate), math.exp(low), math.exp(high), alpha,
                            threshold, verdict)


def ratios(launches: Iterable[dict], candidate: str, default: str = "0") -> list[float]:
    """Per launch, candidate's figure over the default's."""
    return [launch[candidate] / max(launch[default], stats.RESOLUTION_MS) for launch in launches
            if candidate in launch and default in launch]


def figures(launches: Iterable[dict], candidate: str) -> list[float]:
    return [launch[candidate] for launch in launches if candidate in launch]


class PairedRounds(Rounds):
    """Rounds of gather_paired launches, each of a group (programs.PairedGroup), launched
    through launch(group) -> {elements: {candidate word: ms}}: samples maps each unit (a
    cell) to its launches, each {candidate word: ms}."""

    def run(self, unit: Any) -> dict:
        started = self.clock()
        found = self.launch(unit)
        self.durations[unit] = self.clock() - started
        for member in unit.members:
            if member.elements in found:
                self.samples.setdefault(member, []).append(found[member.elements])
        self.launches += 1
        return found


class GroupedRule:
    """rule (whose units are cells) over the groups that launch them: a group is open while
    one of its members is."""

    def __init__(self, rule: Any, groups: Iterable[Any]) -> None:
        self.rule = rule
        self.groups = list(groups)

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        open_units = self.rule.update(samples, alpha)
        return {g for g in self.groups if any(m in open_units for m in g.members)}

    def open_cells(self) -> list:
        return self.rule.open_cells()


class PairedRule:
    """A unit stays open while one of its candidates is undecided against the default."""

    def __init__(self, units: Iterable[Any], threshold: float = stats.THRESHOLD) -> None:
        self.units = list(units)
        self.threshold = threshold
        self.verdicts: dict = {}   # (unit, candidate) -> FASTER or NOT_FASTER

    def verdict(self, unit: Any, candidate: str) -> Optional[str]:
        return self.verdicts.get((unit, candidate))

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        open_units: set = set()
        for unit in self.units:
            launches = samples.get(unit, [])
            for candidate in unit.candidates:
                if (unit, candidate) in self.verdicts:
                    continue
                values = ratios(launches, candidate)
                if alpha is not None and values:
                    c = compare_ratios(values, self.threshold, alpha)
                    if c.faster:
                        self.verdicts[(unit, candidate)] = FASTER
                    elif c.low >= 1 / (1 + self.threshold):
                        self.verdicts[(unit, candidate)] = NOT_FASTER
                if (unit, candidate) not in self.verdicts:
                    open_units.add(unit)
        return open_units

    def open_candidates(self, unit: Any) -> tuple:
        """The unit's candidates still undecided against the default, in its order."""
        return tuple(c for c in unit.candidates if (unit, c) not in self.verdicts)

    def open_cells(self) -> list:
        return [(unit.cell, [c for c in unit.candidates if (unit, c) not in self.verdicts])
                for unit in self.units
                if any((unit, c) not in self.verdicts for c in unit.candidates)]

    def choice(self, unit: Any, launches: Sequence[dict]) -> Optional[str]:
        """The candidate chosen in the unit's cell (the fastest by its ratio's estimate of
        those decided FASTER), or None."""
        faster = [c for c in unit.candidates if self.verdicts.get((unit, c)) == FASTER]
        if not faster:
            return None
        return min(faster, key=lambda c: compare_ratios(ratios(launches, c), self.threshold).ratio)
