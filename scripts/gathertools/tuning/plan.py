"""What the tuner launches: per operation, process count and group of sizes (a block, one
launch of each routine at every size of the group), the library's default, each of the
library's own algorithms forced, and the hand-written routines.

A group is a run of sizes in arithmetic progression (the sweep's launch groups), cut where
the set of algorithms that may be forced changes (MPICH's reduce_scatter_allgather needs as
many elements as the largest power of two up to the process count; a reduce-scatter of
fewer elements than processes is a call of 0 bytes, which runs no algorithm), so that every
routine of a block runs at every size of it.

How many calls a launch times: the sweep's count (50 up to 10^3 elements, 20 up to 10^5,
10 above), fewer where one call of the library's default takes long (a pilot launch of one
call per block): a launch's calls take about CALL_SECONDS, and at least one. Every routine
of a block is timed with the same count, so their figures (the best call of a launch)
compare.
"""
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Sequence

from gathertools.bench.plan import Unit, iterations_for, size_groups
from gathertools.bench.registry import LIBRARY_FORM, Variant
from . import decisions

# The label of the library's default under the written file, in the validation.
TUNED = "tuned"
# Seconds a launch's timed calls may take together, going by the pilot launch.
CALL_SECONDS = 2.0


def default_variant(operation: str) -> Variant:
    return Variant(operation, "mpi", LIBRARY_FORM)


def forced_variant(algorithm: Any) -> Variant:
    """The library's call with one of its algorithms forced (coll tuned's setting, MPICH's
    CVAR): the settings are the algorithm's own."""
    return Variant(algorithm.operation, "mpi", LIBRARY_FORM, algorithm.name,
                   settings=tuple(sorted(algorithm.environment().items())))


# The client's routine type: gather_client's launches, not gather's.
CLIENT = "client"


def client_variant(operation: str, algorithm: str = "", settings: tuple = ()) -> Variant:
    """gather_client's call: without env.sh, with it (algorithm TUNED), or with an algorithm
    forced on top of it (MPICH's proof by timing)."""
    return Variant(operation, CLIENT, LIBRARY_FORM, algorithm, settings=settings)


def tuned_variant(operation: str, settings: dict[str, str]) -> Variant:
    """The library's call with the written file in force (env.sh's settings)."""
    return Variant(operation, "mpi", LIBRARY_FORM, TUNED,
                   settings=tuple(sorted(settings.items())))


@dataclass
class Block:
    """One operation on one process count at one group of sizes: the routines timed there.
    forced maps each forced variant to its catalogue Algorithm."""
    operation: str
    processes: int
    group: tuple
    default: Variant
    forced: dict
    hand: list
    iterations: int = 0

    @property
    def cells(self) -> list[tuple[str, int, int]]:
        return [(self.operation, self.processes, n) for n in self.group]

    @property
    def library(self) -> list[Variant]:
        return [self.default] + list(self.forced)

    def units(self, variants: Optional[Iterable[Variant]] = None) -> list[Unit]:
        return [Unit(v, self.processes, self.group)
                for v in (variants if variants is not None else self.library + self.hand)]


def hand_written(registry: Any, operation: str, processes: int,
                 routines: Iterable[str]) -> list[Variant]:
    """The hand-written variants of routines (labels: ring, b_ring, ...) that run on this
    many processes; a twin that runs another's very routine (pipe2 as pipe) is left out."""
    chosen: list[Variant] = []
    for type_word in registry.types:
        if type_word == "mpi":
            continue
        for v in registry.forms(type_word, operation):
            if v.label not in routines or v.admits(processes, registry):
                continue
            twin = registry.same_routine_as(v)
            if twin is not None and twin.label in routines:
                continue
            chosen.append(v)
    return chosen


def split_group(group: Sequence[int], names_at: Callable[[int], Any]) -> list[tuple[int, ...]]:
    """Cuts a group where names_at(n), the algorithms that may be forced, changes."""
    parts: list[list[int]] = []
    for n in group:
        if parts and names_at(parts[-1][-1]) == names_at(n):
            parts[-1].append(n)
        else:
            parts.append([n])
    return [tuple(p) for p in parts]


def blocks(operations: Iterable[str], process_counts: Iterable[int], sizes: Sequence[int],
           catalogue: Any, registry: Any, routines: Iterable[str]) -> list[Block]:
    """The blocks in the order of a round's plan: process counts, operations, groups."""
    found: list[Block] = []
    for p in process_counts:
        for op in operations:
            hand = hand_written(registry, op, p, routines)

            def names_at(n, op=op, p=p):
                # A call of 0 bytes (a reduce-scatter of fewer elements than processes)
                # runs no algorithm: nothing to force there.
                if decisions.message_bytes(op, p, n) == 0:
                    return ()
                return tuple(a.name for a in catalogue.candidates(op, p, n))

            for whole in size_groups(sizes):
                for group in split_group(whole, names_at):
                    forced = {forced_variant(a): a for a in catalogue.candidates(op, p, group[0])
                              if a.name in names_at(group[0])}
                    found.append(Block(op, p, group, default_variant(op), forced, list(hand)))
    return found


def iterations(block: Block, setting: str, pilot_ms: Optional[dict] = None) -> int:
    """The timed calls of every launch of a block: setting (a number), or the sweep's count,
    fewer where the pilot's call ({elements: ms}) shows one launch would take long."""
    if setting != "auto":
        return int(setting)
    count = iterations_for(block.group, "auto")
    if pilot_ms:
        seconds = sum(pilot_ms.values()) / 1000
        if seconds > 0:
            count = min(count, max(1, int(CALL_SECONDS / seconds)))
    return count

