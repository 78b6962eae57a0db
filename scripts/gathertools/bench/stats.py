"""Statistics of launches: a routine's figure, its interval, and whether two routines differ.

The unit of replication is the launch: where the processes land varies from launch to
launch, and the calls inside one launch share that placement, so a launch gives one figure
(its best call, as the program reports it) and every statement here is over launches.

- median_interval: the median of the launches and a 95% interval of it from order
  statistics, which assumes nothing about the distribution (with fewer than 6 launches no
  pair of them covers the median with 95%, and the interval says so).
- compare: whether routine a is faster or slower than b. The launches of the two are
  compared by the Mann-Whitney statistic: the Hodges-Lehmann estimate of the ratio of their
  medians (the median of all ratios a_i / b_j) and its distribution-free confidence interval.
  They differ only where that interval lies wholly beyond the practical threshold (so it
  excludes 1, and the difference exceeds the threshold, at the level asked for); they are
  tied where the whole interval lies within the threshold; otherwise the launches do not
  decide yet.
- look_alpha: the level of each of a run's repeated decisions, shared out so that the chance
  of ever telling two identical routines apart stays below 5% however long the run looks.
- GroupTracker: the fastest group of one cell (the fastest routine and every routine that
  does not differ from it) over the looks of a run.
"""
import math
import statistics
from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Callable, Mapping, Optional, Sequence

ALPHA = 0.05
LEVEL = 1 - ALPHA
THRESHOLD = 0.03
# gather prints milliseconds with six decimals: a launch that shows 0 was below that.
RESOLUTION_MS = 1e-6
# The exact null distribution of the Mann-Whitney statistic up to this many pairs of
# launches, the normal approximation (then within a few parts in a thousand) above.
EXACT_PAIRS = 2500
# The share of the error rate the first decision of a repeated run may spend: enough for
# 4 launches against 4 that do not overlap at all (two-sided 2/70 = 0.0286) to decide.
FIRST_LOOK_SHARE = 0.6

FASTER, SLOWER, TIED, UNDECIDED = "faster", "slower", "tied", "undecided"


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


@dataclass(frozen=True)
class Interval:
    """An interval of the median from two order statistics of the launches. coverage is
    the probability that it holds the true median, exactly (no assumption on the
    distribution); below level the launches were too few and the interval is their range."""
    low: float
    high: float
    coverage: float
    level: float = LEVEL

    @property
    def enough(self) -> bool:
        return self.coverage >= self.level


def median_interval(values: Sequence[float], level: float = LEVEL) -> Interval:
    """The narrowest interval (x(k), x(n+1-k)) of the sorted launches whose chance of holding
    the median is at least level: the count of launches below the median is binomial(n, 1/2),
    so the chance is 1 - 2 P(B <= k - 1)."""
    xs = sorted(values)
    n = len(xs)
    if n == 0:
        raise ValueError("no launches")
    best: Optional[tuple[int, float]]
    below, best = 0, None
    for k in range(1, n // 2 + 1):
        below += math.comb(n, k - 1)
        coverage = 1 - 2 * below / 2 ** n
        if coverage < level:
            break
        best = (k, coverage)
    if best is None:
        return Interval(xs[0], xs[-1], max(0.0, 1 - 2 / 2 ** n), level)
    k, coverage = best
    return Interval(xs[k - 1], xs[n - k], coverage, level)


def launches_for_interval(level: float = LEVEL) -> int:
    """The fewest launches whose range covers the median with level (6 for 95%)."""
    n = 1
    while 1 - 2 / 2 ** n < level:
        n += 1
    return n


@lru_cache(maxsize=None)
def _lower_tail(m: int, n: int) -> tuple[float, ...]:
    """P(U <= u) for u = 0 .. m n, U the Mann-Whitney count of m against n exchangeable
    launches: the coefficients of the Gaussian binomial [m + n, m] in q, over C(m + n, m)."""
    m, n = min(m, n), max(m, n)
    top = m * n + m + 1
    c = [0] * top
    c[0] = 1
    for i in range(1, m + 1):
        for j in range(top - 1, n + i - 1, -1):    # times (1 - q^(n+i))
            c[j] -= c[j - n - i]
        for j in range(i, top):                     # over (1 - q^i)
            c[j] += c[j - i]
    total = math.comb(m + n, m)
    tail, running = [], 0
    for count in c[:m * n + 1]:
        running += count
        tail.append(running / total)
    return tuple(tail)


def rank_bound(m: int, n: int, alpha: float) -> int:
    """k such that the k-th smallest and k-th largest of the m n pairwise differences bound
    an interval of the shift with coverage at least 1 - alpha; 0 where no such pair exists
    (too few launches for that level)."""
    if m == 0 or n == 0:
        return 0
    if m * n <= EXACT_PAIRS:
        tail = _lower_tail(m, n)
        k = 0
        while k < len(tail) and tail[k] <= alpha / 2:
            k += 1
        return min(k, (m * n + 1) // 2)
    sigma = math.sqrt(m * n * (m + n + 1) / 12)
    u = math.floor(m * n / 2 - 0.5 + statistics.NormalDist().inv_cdf(alpha / 2) * sigma)
    return max(0, u + 1)


def decidable_launches(alpha: float) -> int:
    """The fewest launches of each of two routines that can tell them apart at alpha."""
    n = 1
    while rank_bound(n, n, alpha) == 0:
        n += 1
    return n


@dataclass(frozen=True)
class Comparison:
    """Routine a against routine b. ratio estimates a's median over b's (below 1: a is
    faster); low and high bound it with 1 - alpha (0 and infinity where the launches are too
    few for that level); verdict is FASTER or SLOWER (a against b: the whole interval beyond
    the threshold, below 1 / (1 + threshold) or above 1 + threshold), TIED (the whole
    interval within the threshold) or UNDECIDED."""
    ratio: float
    low: float
    high: float
    alpha: float
    threshold: float
    verdict: str

    @property
    def differ(self) -> bool:
        return self.verdict in (FASTER, SLOWER)

    @property
    def faster(self) -> bool:
        return self.verdict == FASTER

    @property
    def slower(self) -> bool:
        return self.verdict == SLOWER

    @property
    def settled(self) -> bool:
        return self.verdict != UNDECIDED


def _logs(values: Sequence[float]) -> list[float]:
    return [math.log(max(x, RESOLUTION_MS)) for x in values]


def compare(a: Sequence[float], b: Sequence[float], threshold: float = THRESHOLD,
            alpha: float = ALPHA) -> Comparison:
    """a's launches against b's: see Comparison. threshold is a fraction (0.03: 3%),
    applied to the ratio either way (a faster means b / a above 1 + threshold)."""
    if threshold < 0:
        raise ValueError("the threshold must not be negative")
    la, lb = _logs(a), _logs(b)
    differences = sorted(x - y for x in la for y in lb)
    if not differences:
        raise ValueError("no launches to compare")
    estimate = median(differences)
    k = rank_bound(len(la), len(lb), alpha)
    low, high = (differences[k - 1], differences[-k]) if k else (-math.inf, math.inf)
    margin = math.log1p(threshold)
    if high < -margin:
        verdict = FASTER
    elif low > margin:
        verdict = SLOWER
    elif -margin < low and high < margin:
        verdict = TIED
    else:
        verdict = UNDECIDED
    return Comparison(math.exp(estimate), math.exp(low), math.exp(high), alpha, threshold, verdict)


def look_alpha(look: int, alpha: float = ALPHA) -> float:
    """The level of a run's look-th decision (1, 2, ...) where it decides again as its
    launches grow: the first look spends FIRST_LOOK_SHARE of alpha, the k-th after it
    6 / (pi^2 k^2) of the rest (these shares add up to 1). Whatever the number of looks,
    the chance that any of them tells two routines apart that do not differ is at most the
    sum, alpha: deciding repeatedly tells such routines apart no more often than deciding
    once."""
    if look < 1:
        raise ValueError("looks count from 1")
    if look == 1:
        return alpha * FIRST_LOOK_SHARE
    return alpha * (1 - FIRST_LOOK_SHARE) * 6 / (math.pi ** 2 * (look - 1) ** 2)


@dataclass
class Group:
    """A cell's fastest group: members fastest first (by median); settled once every member
    is tied with the fastest, or the fastest stands alone."""
    members: list
    settled: bool


class GroupTracker:
    """The fastest group of one cell over the looks of a run.

    A routine shown slower than another stays out for good: the looks' levels (look_alpha)
    bound the chance of ever doing so wrongly, and a routine out of every group need not be
    launched again. Once settled, the group is kept."""

    def __init__(self, threshold: float = THRESHOLD, name: Callable[[Any], str] = str) -> None:
        self.threshold = threshold
        self.name = name      # orders routines of equal medians
        self.out: dict = {}   # routine -> the routine it was shown slower than
        self.kept: Optional[list] = None  # the members, once settled

    def update(self, samples: Mapping[Any, Sequence[float]], alpha: Optional[float]) -> Group:
        """samples: {routine: [per-launch figures]}; alpha: this look's level, or None where
        no decision may be taken yet (every routine measured stays in the group)."""
        def rank(key: Any) -> tuple[float, str]:
            return (median(samples[key]), self.name(key))

        if self.kept is not None:
            return Group(sorted(self.kept, key=rank), True)
        active = sorted((k for k, v in samples.items() if v and k not in self.out), key=rank)
        if alpha is None or len(active) < 2:
            return Group(active, alpha is not None and len(active) == 1)
        verdicts: dict[Any, Comparison]
        while True:
            fastest, verdicts = active[0], {}
            for key in active[1:]:
                verdicts[key] = compare(samples[key], samples[fastest], self.threshold, alpha)
            beaten = next((k for k, c in verdicts.items() if c.faster), None)
            if beaten is None:
                break
            # A later routine beats the one of the lowest median: the fastest goes out.
            self.out[fastest] = beaten
            active = active[1:]
        for key, c in verdicts.items():
            if c.slower:
                self.out[key] = fastest
        members = [k for k in active if k not in self.out]
        settled = all(verdicts[k].verdict == TIED for k in members[1:])
        if settled:
            self.kept = members
        return Group(members, settled)


def fastest_group(samples: Mapping[Any, Sequence[float]], threshold: float = THRESHOLD,
                  alpha: Optional[float] = ALPHA, name: Callable[[Any], str] = str) -> Group:
    """The fastest group of one cell decided once, at alpha."""
    return GroupTracker(threshold, name).update(samples, alpha)
