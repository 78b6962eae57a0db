"""The collective probe (tools/collprobe, Open MPI only): running under it, reading what it
recorded, and checking that a decision table's file is in force.

The probe is preloaded into every rank with the words probe_words() gives, placed before
the program on the launcher's command line (so they reach every host of a test cluster
too). At MPI_Finalize every rank writes collprobe.RANK into the directory: one line per
MPI call kind, processes, message bytes and algorithms, with a count. The algorithms are
the ones coll tuned's numbers name; "a>b" is a fallback (a was chosen, b ran); "none" is a
call in which no algorithm function ran.
"""
import glob
import os
from collections import Counter
from dataclasses import dataclass
from typing import Any, Iterable, Optional

from gathertools.bench.registry import COLLECTIVES, TITLES
from gathertools.paths import beside_program
from . import harness
from .decisions import DEFAULT, elements_of

LIBRARY_NAME = "libgather_collprobe.so"
DIRECTORY_VARIABLE = "GATHER_COLLPROBE_DIR"
FILE_PREFIX = "collprobe."
NOTHING_RAN = "none"
OPERATION_OF = {collective: op for op, collective in COLLECTIVES.items()}


def default_library(gather: str) -> str:
    """The probe the build made beside the program (tools/ of its build directory)."""
    return os.environ.get("GATHER_COLLPROBE") or beside_program(
        gather, "tools", LIBRARY_NAME)


def probe_words(library: str, directory: str, preload: str = "") -> list[str]:
    """The words that run the program under the probe (before the program's own)."""
    libraries = ":".join(p for p in (os.path.abspath(library), preload) if p)
    return ["env", f"LD_PRELOAD={libraries}",
            f"{DIRECTORY_VARIABLE}={os.path.abspath(directory)}"]


@dataclass(frozen=True)
class Record:
    """One line of a rank's record: calls of one kind, and the algorithms they ran."""
    rank: int
    entry: str             # "mpi": the MPI function; "library": called from inside it
    operation: str
    processes: int
    bytes: int
    calls: int
    algorithms: tuple      # in the order they ran; () when none did

    @property
    def chosen(self) -> Optional[str]:
        return self.algorithms[0] if self.algorithms else None


def parse_line(rank: int, line: str) -> Record:
    fields = dict(word.split("=", 1) for word in line.split())
    algorithms = fields["algorithm"]
    return Record(rank, fields["entry"], OPERATION_OF[fields["collective"]],
                  int(fields["procs"]), int(fields["bytes"]), int(fields["calls"]),
                  () if algorithms == NOTHING_RAN else tuple(algorithms.split(">")))


def read_records(directory: str, ranks: Optional[int] = None) -> list[Record]:
    """Every rank's records; ranks, if given, is how many files there must be."""
    records: list[Record] = []
    found = 0
    for path in sorted(glob.glob(os.path.join(directory, FILE_PREFIX + "*"))):
        suffix = os.path.basename(path)[len(FILE_PREFIX):]
        if not suffix.isdigit():
            continue
        found += 1
        with open(path) as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                try:
                    records.append(parse_line(int(suffix), line))
                except (KeyError, ValueError) as error:
                    raise harness.TuneError(f"{path}:{number}: not a probe record ({error})")
    if ranks is not None and found != ranks:
        raise harness.TuneError(f"the collective probe wrote {found} of {ranks} ranks' records "
                                f"in {directory}: was it preloaded ({LIBRARY_NAME})?")
    return records


def calls_by_cell(records: Iterable[Record]) -> dict[tuple[str, int, int], Counter]:
    """{(operation, processes, bytes): Counter of chosen algorithms} of the MPI calls."""
    cells: dict[tuple[str, int, int], Counter] = {}
    for r in records:
        if r.entry == "mpi":
            cells.setdefault((r.operation, r.processes, r.bytes), Counter())[r.chosen] += r.calls
    return cells


def default_algorithm(records: Iterable[Record], operation: str, processes: int,
                      size: int) -> Optional[str]:
    """The algorithm the library's own decision ran in a cell (every rank's), or None."""
    counter = calls_by_cell(records).get((operation, processes, size))
    if not counter or len(counter) != 1:
        return None
    return next(iter(counter))


def ran_text(records: Iterable[Record], operation: str, processes: int, size: int) -> str:
    """What the MPI calls of a cell ran, in the probe's words (ring>recursive_doubling: ring
    chosen, handing the call on; none: no algorithm ran; a / b: calls that differed), or ""
    where no call was recorded."""
    runs = sorted({">".join(r.algorithms) or NOTHING_RAN for r in records
                   if r.entry == "mpi" and (r.operation, r.processes, r.bytes)
                   == (operation, processes, size)})
    return " / ".join(runs)


def expected(table: Any, catalogue: Any, operation: str, processes: int,
             size: int) -> Optional[str]:
    """The algorithm the table's file gives a call, or DEFAULT (also where the file's guard
    keeps an algorithm off a process count it cannot run on)."""
    name = table.lookup(operation, processes, size)
    if name is DEFAULT or not catalogue.get(operation, name).admits(
            processes, elements_of(operation, processes, size)):
        return DEFAULT
    # The probe names the algorithm that ran, not its segment size.
    return catalogue.get(operation, name).name


@dataclass
class Verdict:
    """What a run under a file showed. A cell counts as proof only where the file's choice
    differs from what the library runs without it (without a baseline: every chosen cell)."""
    checked: int           # cells whose calls were compared with the file's choice
    proving: int           # of them, cells where only the file explains the right answer
    wrong: list            # (operation, processes, bytes, expected, Counter of what ran)
    wrong_proving: int = 0  # wrong cells among the proving ones

    @property
    def in_force(self) -> bool:
        return self.proving > 0 and not self.wrong

    @property
    def indistinct(self) -> bool:
        """Every rule names what the library runs there on its own, and the calls ran it:
        right, but nothing tells the file's choices apart from the library's."""
        return self.checked > 0 and self.proving == 0 and not self.wrong

    def summary(self) -> str:
        if self.indistinct:
            return (f"each of the {self.checked} cells checked ran the algorithm the file "
                    "names, which the library runs there on its own too: nothing tells the "
                    "file apart")
        if self.proving == 0 and not self.wrong:
            return ("no call showed the file's choices apart from the library's own: nothing "
                    "proves the file in force")
        if not self.wrong:
            return (f"the file is in force: {self.checked} cells ran the algorithms it chose, "
                    f"{self.proving} of them other than the library's own")
        op, p, size, want, ran = self.wrong[0]
        seen = ", ".join(f"{name or NOTHING_RAN} x{count}" for name, count in ran.items())
        example = (f"{TITLES[op]} of {size} bytes on {p} processes ran {seen}, "
                   f"not {want}")
        if self.wrong_proving == self.proving:
            return f"the file is not in force: no cell ran the algorithm it chose ({example})"
        return (f"the file is in force in {self.checked - len(self.wrong)} of {self.checked} "
                f"cells only: {example}")


def check_in_force(table: Any, catalogue: Any, records: Iterable[Record],
                   baseline: Optional[Iterable[Record]] = None) -> Verdict:
    """Checks every MPI call of the table's operations against the algorithm the file
    chose for it. Cells the file leaves to the default are checked only against a
    baseline: records of the same calls without the file."""
    wrong: list[tuple] = []
    checked, proving, wrong, wrong_proving = 0, 0, [], 0
    defaults = calls_by_cell(baseline) if baseline is not None else {}
    for (op, p, size), ran in sorted(calls_by_cell(records).items()):
        if op not in table.operations():
            continue
        want = expected(table, catalogue, op, p, size)
        before = defaults.get((op, p, size))
        own = next(iter(before)) if before and len(before) == 1 else None
        if want is DEFAULT:
            if own is None:
                continue
            want = own
        checked += 1
        proves = want != own
        proving += proves
        if set(ran) != {want}:
            wrong.append((op, p, size, want, ran))
            wrong_proving += proves
    return Verdict(checked, proving, wrong, wrong_proving)
