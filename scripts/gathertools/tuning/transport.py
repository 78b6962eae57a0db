"""Job-wide settings of the transport, tuned beside the algorithms.

The library reads them once at MPI_Init, so each needs launches of its own; and they
interact with the algorithm choice (a larger shared-memory eager limit makes another
algorithm the fastest at 10^4 doubles), so every launch here is a gather_paired launch of
the default and every candidate algorithm: a setting is judged by each cell's best
algorithm under it, against each cell's best under the settings already taken.

The search is kept small: a few values per axis (AXES), the axes one after another, each
value of an axis launched alternately with the settings taken so far, in two sizes per
operation and process count (search_cells), every one in every round; the first look after
4 rounds (over launches, 4 against 4 can decide at its level). A value is REJECTED once a cell, with its best algorithm under it, is slower beyond
noise than under the settings taken (Mann-Whitney over launches, at the look's level);
ACCEPTABLE once every cell is faster beyond noise or cannot be slower by the threshold;
USELESS once no cell can be faster by it; else it is launched again, within the axis's
share of the budget. At the end (at 95%) a value is taken only where no cell is slower
beyond noise and some cell is faster beyond noise: of those the one faster in the most
cells (then the larger mean gain). The algorithms are then chosen under the settings
taken, and the client's validation reverts a setting that still slows a cell.

MPICH (ch4 over UCX, Debian's build): its MPI_T lists no limit of the transport in use
(its eager limits are CH3's and OFI's), so nothing is tuned there.
"""
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence

from gathertools.bench import stats
from gathertools.bench.environment import mpi_environment
from gathertools.paths import SCRIPTS
from . import algorithms, inlaunch
from .programs import PairedUnit

stats = stats
REJECTED = "rejected"
ACCEPTABLE = "acceptable"
USELESS = "faster nowhere"

# Per kind of profile: (axis, [values]); a value is {setting: value}.
SHARED_MEMORY_AXES = (
    ("shared-memory eager limit (default 4096)",
     ({"OMPI_MCA_btl_vader_eager_limit": "32768"},
      {"OMPI_MCA_btl_vader_eager_limit": "65536", "OMPI_MCA_btl_vader_max_send_size": "65536"})),
)
TCP_AXES = (
    ("TCP eager limit and largest send (defaults 65536, 131072)",
     ({"OMPI_MCA_btl_tcp_eager_limit": "131072", "OMPI_MCA_btl_tcp_max_send_size": "262144"},
      {"OMPI_MCA_btl_tcp_eager_limit": "262144", "OMPI_MCA_btl_tcp_max_send_size": "524288"})),
    ("TCP socket buffers (default: the kernel's)",
     ({"OMPI_MCA_btl_tcp_sndbuf": "1048576", "OMPI_MCA_btl_tcp_rcvbuf": "1048576"},)),
)
TRANSPORTS = {"shared memory": "Open MPI's vader (shared memory)",
              "tcp": "Open MPI's tcp between hosts, vader between ranks of one host",
              "cluster": "Open MPI's tcp for every message, also between ranks of one host "
                         "(scripts/cluster.sh run: btl tcp,self)",
              algorithms.MPICH: "MPICH's ch4 over UCX"}
MPICH_CLUSTER_ENVIRONMENT = os.path.join(SCRIPTS, "cluster", "mpich.env")


# The search times a few sizes per operation and process count: the measured sizes nearest
# (in message bytes, on a log scale) to these, about the limits tried. The validation then
# times the client in every cell under the settings taken.
SEARCH_BYTES = (1 << 13, 1 << 16)
# The search's launches time fewer calls than the measuring's: a setting's effect is seen
# across launches, so more launches of fewer calls each.
CALLS_SHARE = 0.25


def search_cells(cells: Mapping[tuple, Any], message_bytes: Callable[..., int]) -> dict:
    """Of {cell: candidates}, the cells the search times: per operation and process count
    the sizes nearest SEARCH_BYTES."""
    by_group: dict[tuple, list] = {}
    for cell in cells:
        op, p, n = cell
        by_group.setdefault((op, p), []).append(cell)
    chosen: set = set()
    for members in by_group.values():
        for target in SEARCH_BYTES:
            chosen.add(min(members, key=lambda c: (abs(math.log(max(message_bytes(*c), 1))
                                                       - math.log(target)), c[2])))
    return {c: cells[c] for c in cells if c in chosen}


def axes_for(library: str, across_hosts: bool) -> tuple:
    if library != algorithms.OPENMPI:
        return ()
    return TCP_AXES if across_hosts else SHARED_MEMORY_AXES


def transport_text(library: str, across_hosts: bool, environment: Mapping[str, str],
                   cluster_agent: bool = False) -> str:
    """The transport a profile used, in words (cluster_agent: launched by cluster.sh run)."""
    if library == algorithms.MPICH:
        if cluster_agent:
            environment = dict(environment, **mpi_environment(
  MPICH_CLUSTER_ENVIRONMENT))
        tls = environment.get("UCX_TLS")
        return TRANSPORTS[algorithms.MPICH] + (f" (UCX_TLS={tls})" if tls else "")
    if cluster_agent:
        return TRANSPORTS["cluster"]
    given = environment.get("OMPI_MCA_btl")
    text = TRANSPORTS["tcp" if across_hosts else "shared memory"]
    return text + (f", btl {given}" if given else "")


def frozen(settings: Mapping[str, str]) -> tuple:
    return tuple(sorted(settings.items()))


def best_figures(launches: Sequence[dict], candidates: Iterable[str]
                 ) -> tuple[list[float], Optional[str]]:
    """The per-launch figures of the candidate of the lowest median (the default "0" too),
    and that candidate."""
    by_candidate = {c: inlaunch.figures(launches, c) for c in ("0",) + tuple(candidates)}
    by_candidate = {c: v for c, v in by_candidate.items() if v}
    if not by_candidate:
        return [], None
    best = min(by_candidate, key=lambda c: stats.median(by_candidate[c]))
    return by_candidate[best], best


class SettingRule:
    """A value stays open until REJECTED or ACCEPTABLE (see the module)."""

    def __init__(self, cells: dict, base: tuple, values: Iterable[tuple],
                 threshold: float = stats.THRESHOLD) -> None:
        self.cells = cells            # {cell: candidates}
        self.base = base              # frozen settings taken so far
        self.values = list(values)    # frozen settings to try
        self.threshold = threshold
        self.verdicts: dict = {}

    def unit(self, cell: tuple, settings: tuple) -> Any:
        return inlaunch_unit(cell, self.cells[cell], settings)

    def comparisons(self, samples: dict, value: tuple, alpha: float = stats.ALPHA) -> dict:
        """{cell: (comparison of the best under value against the best under base, best
        candidate under value, best under base)}."""
        found: dict = {}
        for cell, candidates in self.cells.items():
            under, best = best_figures(samples.get(self.unit(cell, value), []), candidates)
            base, base_best = best_figures(samples.get(self.unit(cell, self.base), []),
                                           candidates)
            if under and base:
                found[cell] = (stats.compare(under, base, self.threshold, alpha), best, base_best)
        return found

    def update(self, samples: dict, alpha: Optional[float]) -> set:
        for value in self.values:
            if value in self.verdicts or alpha is None:
                continue
            found = self.comparisons(samples, value, alpha)
            if any(c.slower for c, _, _ in found.values()):
                self.verdicts[value] = REJECTED
            elif len(found) < len(self.cells):
                continue
            elif all(c.low >= 1 / (1 + self.threshold) for c, _, _ in found.values()):
                self.verdicts[value] = USELESS
            elif all(c.faster or c.high <= 1 + self.threshold for c, _, _ in found.values()):
                self.verdicts[value] = ACCEPTABLE
        open_values = [v for v in self.values if v not in self.verdicts]
        if not open_values:
            return set()
        return {self.unit(cell, v) for cell in self.cells for v in open_values + [self.base]}

    def open_cells(self) -> list:
        return [(cell, [v for v in self.values if v not in self.verdicts]) for cell in self.cells
                if any(v not in self.verdicts for v in self.values)]


def inlaunch_unit(cell: tuple, candidates: Iterable[str], settings: tuple) -> Any:
    op, p, n = cell
    return PairedUnit(op, p, n, tuple(candidates), settings)


@dataclass
class Trial:
    """One value of an axis: its verdict, and per cell the best algorithm under it and
    its time over the best under the settings taken before."""
    axis: str
    settings: dict
    verdict: str
    faster: int = 0
    slower: int = 0
    cells: dict = field(default_factory=dict)   # cell -> (ratio, low, high, best, base best)
    taken: bool = False


def choose(rule: SettingRule, samples: dict, axis: str,
           names: Callable[[tuple, Any], str]) -> list[Trial]:
    """The Trials of an axis's values, the one taken marked; names(cell, candidate) is the
    algorithm's name."""
    trials: list[Trial] = []
    for value in rule.values:
        found = rule.comparisons(samples, value)
        trial = Trial(axis, dict(value), rule.verdicts.get(value, stats.UNDECIDED),
                      sum(c.faster for c, _, _ in found.values()),
                      sum(c.slower for c, _, _ in found.values()))
        trial.cells = {cell: (c.ratio, c.low, c.high, names(cell, best), names(cell, base))
                       for cell, (c, best, base) in found.items()}
        trials.append(trial)

    def score(t):
        logs = [math.log(r) for r, *_ in t.cells.values() if r > 0]
        return (t.faster, -(sum(logs) / len(logs)) if logs else 0)

    good = [t for t in trials if t.verdict != REJECTED and t.slower == 0 and t.faster > 0]
    if good:
        max(good, key=score).taken = True
    return trials
