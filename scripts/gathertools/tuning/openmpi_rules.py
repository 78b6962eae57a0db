"""The Open MPI 4.1 dynamic rules file of a decision table (openmpi-rules.conf).

The format, numbers only ("#" starts a comment to the end of the line): the number of
collectives; per collective its ID, the number of communicator sizes and per size the
size, the number of rules and one line per rule: message size, algorithm, fan-in/out and
segment size (0 0: the algorithm's own; a choice NAME:SEGSIZE gives the segment size). Communicator sizes ascend and so do the rules,
the first at 0; the last rule whose size is at most the call's message size wins, and the
largest communicator size at most the job's (below all of them, the first). Algorithm 0 is
the library's own decision. Numbers are written plainly: the library reads a leading zero
as octal. The library drops a file it cannot read without a word, so a file written here
must still be proven in force (probe.py).

A process count's rules serve up to the next count measured (the first's also below it, where
every algorithm chosen for it runs: Open MPI's conditions are on the process count alone,
and only two_proc has one). Where a chosen algorithm cannot run on some count above it
(two_proc beyond 2 processes) the file lists that count too, with the library's own
decision, so that no job gets an algorithm that fails.
"""
from typing import Any, Iterable, Optional, Sequence

from gathertools.bench.registry import COLLECTIVES
from .algorithms import split_choice
from .decisions import DEFAULT

FILE_NAME = "openmpi-rules.conf"
# coll tuned's IDs of the collectives (its COLLTYPE order).
COLLECTIVE_IDS: Any = {"gather": 0, "reduce": 2, "redscat": 12}
# How far a span of process counts is checked for counts an algorithm refuses: a count
# rule (exactly N, a power of two) that fails anywhere above P fails by 2P + 2.
CHECKED_SPAN = 2


def refused_count(algorithms: Sequence[Any], low: int, high: Optional[int]) -> Optional[int]:
    """The smallest count from low (to high, exclusive; None: no end) that one of the
    algorithms refuses, or None."""
    last = low * CHECKED_SPAN + 2 if high is None else min(high - 1, low * CHECKED_SPAN + 2)
    for q in range(low, last + 1):
        if any(a.refusal(q, None) for a in algorithms if a.conditions):
            return q
    return None


def communicator_entries(table: Any, catalogue: Any, operation: str) -> list:
    """[(communicator size, [(low, number, comment)])] in ascending order."""
    counts = table.process_counts(operation)
    entries: list = []
    for i, p in enumerate(counts):
        ranges = table.ranges(operation, p)
        chosen = [catalogue.get(operation, r.algorithm) for r in ranges
                  if r.algorithm is not DEFAULT]
        rules = [(r.low, 0 if r.algorithm is DEFAULT else catalogue.get(operation, r.algorithm)
                  .number, segment_of(r.algorithm), rule_comment(r)) for r in ranges]
        entries.append((p, rules))
        next_count = counts[i + 1] if i + 1 < len(counts) else None
        above = refused_count(chosen, p + 1, next_count)
        if above is not None:
            entries.append((above, [(0, 0, 0, "library's own choice: "
                                     f"{refusal_text(chosen, above)}")]))
    return entries


def segment_of(choice: Optional[str]) -> int:
    return 0 if choice is DEFAULT else split_choice(choice)[1]


def refusal_text(algorithms: Iterable[Any], processes: int) -> str:
    return "; ".join(f"{a.name} {a.refusal(processes, None)}" for a in algorithms
                     if a.refusal(processes, None))


def rule_comment(r: Any) -> str:
    name = "library's own choice" if r.algorithm is DEFAULT else r.algorithm
    low, high = min(r.elements), max(r.elements)
    measured = f"{low}" if low == high else f"{low} to {high}"
    return f"{name} (measured at {measured} elements)"


def rules_text(table: Any, catalogue: Any, heading: Iterable[str] = ()) -> str:
    """The file's text: heading lines as comments, then every operation of the table."""
    lines = [f"# {line}" for line in heading]
    operations = sorted(table.operations(), key=COLLECTIVE_IDS.get)
    lines.append(f"{len(operations)}  # collectives")
    for op in operations:
        entries = communicator_entries(table, catalogue, op)
        lines.append(f"{COLLECTIVE_IDS[op]}  # {COLLECTIVES[op]}")
        lines.append(f"{len(entries)}  # communicator sizes")
        for size, rules in entries:
            lines.append(f"{size}  # processes")
            lines.append(f"{len(rules)}  # rules: message bytes, algorithm, fan, segment")
            for low, number, segment, comment in rules:
                lines.append(f"{low} {number} 0 {segment}  # {comment}")
    return "\n".join(lines) + "\n"
