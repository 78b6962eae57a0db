"""What runs where: the program's routines (registry.json beside it) and the library's
algorithms that can be forced in their place."""
import json
import os
import re
import subprocess
from dataclasses import dataclass
from typing import Optional, Sequence

from gathertools.paths import beside_program
from .console import BenchError

OPERATIONS = ("gather", "reduce", "redscat")
TITLES = {"gather": "all-gather", "reduce": "all-reduce", "redscat": "reduce-scatter"}
# The Open MPI collective behind each operation, as coll tuned names it.
COLLECTIVES = {"gather": "allgather", "reduce": "allreduce", "redscat": "reduce_scatter"}
FORMS = ("non-blocking", "blocking")
LIBRARY_FORM = "library"
# The library's algorithms that correspond to hand-written ones: ring to ring, recursive
# doubling to bidir, Rabenseifner and recursive halving to rec, the library's ring
# all-reduce and reduce-scatter (block-wise around the ring) to buck, and the ones through
# a root (gather or reduce, then broadcast or scatter) to fan.
MATCHED = {
    "gather": ("ring", "recursive_doubling", "linear"),
    "reduce": ("ring", "recursive_doubling", "rabenseifner", "nonoverlapping"),
    "redscat": ("ring", "recursive_halving", "non-overlapping"),
}
# Library algorithms that refuse some process counts.
LIBRARY_PROCESS_RULES = {("allgather", "two_proc"): (lambda p: p == 2, "exactly 2 processes")}
# What runs where: the build writes the program's registry beside it.
REGISTRY_FILE = "registry.json"


def is_power_of_two(p: int) -> bool:
    return p >= 1 and p & (p - 1) == 0


@dataclass(frozen=True)
class Variant:
    """One routine to time: a hand-written algorithm in one form, or the library.

    A library algorithm forced in place of the default is named by algorithm; Open MPI's
    coll tuned takes its number (algorithm_id). settings are further NAME=VALUE pairs for
    this routine's launches only (MPICH's MPIR_CVAR_* choices, for example)."""
    operation: str
    type: str
    form: str
    algorithm: str = ""
    algorithm_id: int = 0
    settings: tuple = ()   # ((NAME, VALUE), ...)

    @property
    def type_word(self) -> str:
        return f"mpi[{self.algorithm}]" if self.algorithm else self.type

    @property
    def label(self) -> str:
        return ("b_" if self.form == "blocking" else "") + self.type_word

    @property
    def is_library(self) -> bool:
        return self.type == "mpi"

    @property
    def is_baseline(self) -> bool:
        return self.type == "mpi" and not self.algorithm

    def admits(self, processes: int, registry: "Registry") -> Optional[str]:
        """None when the routine runs on this many processes, else the reason it does not."""
        routine = registry.routine(self)
        if processes < routine["min_processes"] or (
                routine["power_of_two"] and not is_power_of_two(processes)):
            return f"needs {routine['needs']}"
        if self.algorithm:
            rule = LIBRARY_PROCESS_RULES.get((COLLECTIVES[self.operation], self.algorithm))
            if rule and not rule[0](processes):
                return f"needs {rule[1]}"
        return None

    def command_words(self) -> list[str]:
        words = ["-b"] if self.form == "blocking" else []
        return words + [self.type, self.operation]

    def environment(self) -> dict[str, str]:
        """The settings this routine's launches add to the MPI environment."""
        found: dict[str, str] = {}
        if self.algorithm_id:
            collective = COLLECTIVES[self.operation]
            found = {"OMPI_MCA_coll_tuned_use_dynamic_rules": "1",
                     f"OMPI_MCA_coll_tuned_{collective}_algorithm": str(self.algorithm_id)}
        return {**found, **dict(self.settings)}


class Registry:
    """The program's routines (registry.json): TYPE words, forms and process rules."""

    def __init__(self, path: str) -> None:
        try:
            with open(path) as f:
                data = json.load(f)
            self.routines = {(r["type"], r["operation"], r["form"]): r for r in data["routines"]}
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise BenchError(f"cannot read the program's routine registry {path} (the build "
                             f"writes it beside the gather program): {error}")
        self.types = list(dict.fromkeys(t for t, _, _ in self.routines))
        self.library = data.get("library", "")

    @staticmethod
    def beside(gather: str) -> "Registry":
        return Registry(os.environ.get("GATHER_REGISTRY")
                        or beside_program(gather, REGISTRY_FILE))

    def routine(self, variant: Variant) -> dict:
        return self.routines[(variant.type, variant.operation, variant.form)]

    def forms(self, type_word: str, operation: str) -> list[Variant]:
        """The variants of one TYPE word and operation: one library form, or both forms."""
        if (type_word, operation, LIBRARY_FORM) in self.routines:
            return [Variant(operation, type_word, LIBRARY_FORM)]
        return [Variant(operation, type_word, form) for form in FORMS
                if (type_word, operation, form) in self.routines]

    def same_routine_as(self, variant: Variant) -> Optional[Variant]:
        """The variant that runs the very same routine (a pipe2 cell that runs pipe's)."""
        twin = self.routine(variant)["same_as"]
        return Variant(variant.operation, twin, variant.form) if twin else None


def library_algorithms(ompi_info: str) -> dict[str, dict[str, int]]:
    """{collective: {name: id}} from ompi_info's coll tuned parameters."""
    try:
        text = subprocess.run([ompi_info, "--param", "coll", "tuned", "--level", "9"],
                              capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BenchError(f"cannot run {ompi_info} to list the library's algorithms: {error}")
    found: dict[str, dict[str, int]] = {}
    for collective in COLLECTIVES.values():
        match = re.search(r'parameter "coll_tuned_%s_algorithm".*?Valid values: ([^\n]*)'
                          % collective, text, re.S)
        if match:
            pairs = re.findall(r'(\d+):"([^"]+)"', match.group(1))
            found[collective] = {name: int(number) for number, name in pairs if number != "0"}
    if not found:
        raise BenchError(f"{ompi_info} lists no coll tuned algorithms: forcing the library's "
                         "algorithms needs Open MPI")
    return found


def select_library_variants(spec: str, operations: Sequence[str],
                            ompi_info: str) -> list[Variant]:
    """Library algorithms to add as baselines: none, matched, all, or NAME / OP:NAME list."""
    if spec in ("", "none"):
        return []
    table = library_algorithms(ompi_info)
    wanted: dict[str, list[str]] = {op: [] for op in operations}
    if spec == "all":
        for op in operations:
            wanted[op] = list(table.get(COLLECTIVES[op], {}))
    elif spec == "matched":
        for op in operations:
            wanted[op] = [name for name in MATCHED[op] if name in table.get(COLLECTIVES[op], {})]
    else:
        for item in spec.split(","):
            op_word, _, name = item.rpartition(":")
            targets = operations
            if op_word:
                by_collective = {c: o for o, c in COLLECTIVES.items()}
                op = op_word if op_word in OPERATIONS else by_collective.get(op_word, "")
                if not op:
                    raise BenchError(f"--mpi-algorithms: unknown operation {op_word!r}")
                targets = [op] if op in operations else []
            hits = [op for op in targets if name in table.get(COLLECTIVES[op], {})]
            if not hits:
                known = sorted({n for op in operations for n in table.get(COLLECTIVES[op], {})})
                raise BenchError(f"--mpi-algorithms: the library has no algorithm {name!r} for "
                                 f"the operations swept (it has: {', '.join(known)})")
            for op in hits:
                if name not in wanted[op]:
                    wanted[op].append(name)
    return [Variant(op, "mpi", LIBRARY_FORM, name, table[COLLECTIVES[op]][name])
            for op in operations for name in wanted[op]]
