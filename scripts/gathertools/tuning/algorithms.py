"""Each MPI library's own algorithms for the three collectives, and where each may run.

Open MPI's list comes from ompi_info (coll tuned's coll_tuned_<collective>_algorithm values,
as the sweep reads them); its one restriction by process count is the sweep's too (two_proc
needs exactly 2 processes: elsewhere the call fails). MPICH 4.0.2's list is its CVAR values,
fixed here, with the checks the library makes before it runs a forced algorithm:

    allgather       brucks, nb, recursive_doubling (a power-of-two number of processes), ring
    allreduce       nb, smp (a commutative operation on a communicator with a node hierarchy),
                    recursive_doubling, reduce_scatter_allgather (a commutative operation and
                    at least as many elements as the largest power of two <= processes)
    reduce_scatter  nb, noncommutative (a power-of-two number of processes and blocks of one
                    size), pairwise and recursive_halving (a commutative operation),
                    recursive_doubling

Forced through its CVAR an algorithm whose check fails falls back to the library's choice
without a word (noncommutative on 3 processes fails an assertion even so); chosen through
the selection file no check is made at all and the call fails an assertion. So the tuner
forces an algorithm only where it admits the cell, and the MPICH file wraps each choice in
the library's own keys for the same conditions (a cell that fails them gets the default).
The harness's calls sum doubles in blocks of one size, so only the process count and the
number of elements decide.
"""
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional

from gathertools.bench.registry import COLLECTIVES, LIBRARY_PROCESS_RULES, TITLES, is_power_of_two
from . import harness

OPENMPI = "openmpi"
MPICH = "mpich"
LIBRARIES = (OPENMPI, MPICH)
# Open MPI's segmented algorithms and the segment sizes (bytes) timed for them: a choice
# "NAME:SEGSIZE" goes to the rules file's fourth column. Without a segment size segmented
# ring is the plain ring, so it is timed only with one.
SEGMENTED = {("reduce", "segmented_ring"): (16384, 131072)}
SEGMENT_JOIN = ":"


def split_choice(choice: str) -> tuple[str, int]:
    """(algorithm name, segment size or 0) of a choice "NAME" or "NAME:SEGSIZE"."""
    name, _, segment = choice.partition(SEGMENT_JOIN)
    return name, int(segment) if segment else 0


def largest_power_of_two_at_most(p: int) -> int:
    return 1 << (p.bit_length() - 1)


@dataclass(frozen=True)
class Condition:
    """Where an algorithm may run, for the harness's calls and in MPICH's selection keys."""
    text: str
    admits: Callable[[int, int], bool]   # (processes, elements per process)
    met: str = ""                        # MPICH's key when the condition holds ...
    otherwise: str = ""                  # ... and the key of the other case
    otherwise_first: bool = False        # the key that ends in "=any" comes last


POWER_OF_TWO = Condition("a power-of-two number of processes",
                         lambda p, n: is_power_of_two(p),
                         "comm_size=pow2", "comm_size=any")
COMMUTATIVE = Condition("a commutative operation", lambda p, n: True,
                        "is_commutative=yes", "is_commutative=no")
NODE_HIERARCHY = Condition("a communicator with a node hierarchy", lambda p, n: True,
                           "comm_hierarchy=parent", "comm_hierarchy=any")
REGULAR_BLOCKS = Condition("blocks of one size", lambda p, n: True,
                           "is_block_regular=yes", "is_block_regular=no")
ENOUGH_ELEMENTS = Condition("at least as many elements as the largest power of two <= processes",
                            lambda p, n: n >= largest_power_of_two_at_most(p),
                            "count=any", "count<pow2", otherwise_first=True)


@dataclass(frozen=True)
class Algorithm:
    """One of a library's own algorithms for one operation."""
    library: str
    operation: str
    name: str             # ompi_info's name (Open MPI), the CVAR value (MPICH)
    number: int = 0       # coll tuned's number (Open MPI)
    selector: str = ""    # the algorithm's name in the selection file (MPICH)
    conditions: tuple = ()

    def refusal(self, processes: int, elements: Any) -> Optional[str]:
        """None where the algorithm runs the harness's call, else what it needs."""
        unmet = [c.text for c in self.conditions if not c.admits(processes, elements)]
        return "needs " + " and ".join(unmet) if unmet else None

    def admits(self, processes: int, elements: int) -> bool:
        return self.refusal(processes, elements) is None

    def environment(self) -> dict[str, str]:
        """The settings that force this algorithm in every call of its collective."""
        if self.library == OPENMPI:
            return harness.forced_openmpi_environment(self.operation, self.name, self.number)
        return {MPICH_CVARS[self.operation]: self.name}


# MPICH's CVAR per operation, and its values with the selection file's names.
MPICH_CVARS = {"gather": "MPIR_CVAR_ALLGATHER_INTRA_ALGORITHM",
               "reduce": "MPIR_CVAR_ALLREDUCE_INTRA_ALGORITHM",
               "redscat": "MPIR_CVAR_REDUCE_SCATTER_INTRA_ALGORITHM"}
MPICH_ALGORITHMS = {
    "gather": (("brucks", "MPIR_Allgather_intra_brucks", ()),
               ("nb", "MPIR_Allgather_allcomm_nb", ()),
               ("recursive_doubling", "MPIR_Allgather_intra_recursive_doubling",
                (POWER_OF_TWO,)),
               ("ring", "MPIR_Allgather_intra_ring", ())),
    "reduce": (("nb", "MPIR_Allreduce_allcomm_nb", ()),
               ("smp", "MPIR_Allreduce_intra_smp", (COMMUTATIVE, NODE_HIERARCHY)),
               ("recursive_doubling", "MPIR_Allreduce_intra_recursive_doubling", ()),
               ("reduce_scatter_allgather", "MPIR_Allreduce_intra_reduce_scatter_allgather",
                (COMMUTATIVE, ENOUGH_ELEMENTS))),
    "redscat": (("nb", "MPIR_Reduce_scatter_allcomm_nb", ()),
                ("noncommutative", "MPIR_Reduce_scatter_intra_noncommutative",
                 (POWER_OF_TWO, REGULAR_BLOCKS)),
                ("pairwise", "MPIR_Reduce_scatter_intra_pairwise", (COMMUTATIVE,)),
                ("recursive_doubling", "MPIR_Reduce_scatter_intra_recursive_doubling", ()),
                ("recursive_halving", "MPIR_Reduce_scatter_intra_recursive_halving",
                 (COMMUTATIVE,))),
}


def openmpi_conditions(operation: str, name: str) -> tuple[Condition, ...]:
    """The sweep's process-count rule for an Open MPI algorithm, as a condition."""
    rule = LIBRARY_PROCESS_RULES.get((COLLECTIVES[operation], name))
    if not rule:
        return ()
    test, text = rule
    return (Condition(text, lambda p, n: test(p)),)


class Catalogue:
    """A library's algorithms per operation: {operation: {name: Algorithm}}."""

    def __init__(self, library: str, algorithms: Iterable[Algorithm]) -> None:
        self.library = library
        self.by_operation: dict[str, dict[str, Algorithm]] = {}
        for algorithm in algorithms:
            self.by_operation.setdefault(algorithm.operation, {})[algorithm.name] = algorithm

    def get(self, operation: str, name: str) -> Algorithm:
        """The algorithm of a choice (a name, or NAME:SEGSIZE)."""
        name = split_choice(name)[0]
        try:
            return self.by_operation[operation][name]
        except KeyError:
            known = ", ".join(self.by_operation.get(operation, {})) or "none"
            raise harness.TuneError(f"{self.library} has no {TITLES[operation]} "
                                    f"algorithm {name!r} (it has: {known})")

    def names(self, operation: str) -> list[str]:
        return list(self.by_operation.get(operation, {}))

    def candidates(self, operation: str, processes: int, elements: int) -> list[Algorithm]:
        """The algorithms that run the harness's call in this cell, to be forced and timed."""
        return [a for a in self.by_operation.get(operation, {}).values()
                if a.admits(processes, elements)]


def choices(algorithm: Algorithm) -> list[str]:
    """The choices timed for an algorithm: its name, or per segment size NAME:SEGSIZE."""
    segments = SEGMENTED.get((algorithm.operation, algorithm.name)) \
        if algorithm.library == OPENMPI else None
    if not segments:
        return [algorithm.name]
    return [f"{algorithm.name}{SEGMENT_JOIN}{size}" for size in segments]


def openmpi_catalogue(ompi_info: str = "ompi_info") -> Catalogue:
    table = harness.library_algorithms(ompi_info)
    algorithms: list[Algorithm] = []
    for operation, collective in COLLECTIVES.items():
        for name, number in table.get(collective, {}).items():
            algorithms.append(Algorithm(OPENMPI, operation, name, number,
                                        conditions=openmpi_conditions(operation, name)))
    return Catalogue(OPENMPI, algorithms)


def mpich_catalogue() -> Catalogue:
    return Catalogue(MPICH, [Algorithm(MPICH, operation, name, selector=selector,
                                       conditions=conditions)
                             for operation, entries in MPICH_ALGORITHMS.items()
                             for name, selector, conditions in entries])


def catalogue(library: str, ompi_info: str = "ompi_info") -> Catalogue:
    return openmpi_catalogue(ompi_info) if library == OPENMPI else mpich_catalogue()
