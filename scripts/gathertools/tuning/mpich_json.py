"""MPICH 4.0's collective selection tree of a decision table (mpich-tuning.json).

MPICH reads MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE in place of its whole built-in tree
at the MPIR level: every collective a program calls needs its section, or the call fails
an assertion (a barrier needs bcast too). So the file is the library's own tree with the
three tuned sections replaced. Debian's MPICH 4.0.2 ships no such file: the tree is
compiled into libmpich.so.12 as a JSON string (beside the CH4 and POSIX levels' trees,
which this file does not touch), and is read from there, so the file always starts from
the very tree of the library it is for.

The tree is tried in file order and the first key that holds wins at every level. A tuned
section is: collective=NAME > comm_type=intra > comm_size<NEXT (the last: comm_size=any) >
the message size (allreduce avg_msg_size, the other two total_msg_size; the same bytes as
Open MPI's rules) as <HIGH per range, the last =any > the chosen algorithm, or, where the
table keeps the default, the library's own intra-communicator subtree. A process count's
choices so serve up to the next count measured, and the first's below it, as in Open MPI's
file. The library checks nothing of a choice made through the file, so each choice is
wrapped in its conditions' keys (algorithms.py), with the library's own subtree for the
other case. The inter-communicator branch stays the library's.
"""
import copy
import json
import os
import re
import shutil
import subprocess
from typing import Any, Optional

from gathertools.bench.registry import COLLECTIVES, OPERATIONS
from . import harness
from .decisions import DEFAULT

FILE_NAME = "mpich-tuning.json"
LIBRARY_NAME = "libmpich.so.12"
SIZE_KEYS = {"gather": "total_msg_size", "reduce": "avg_msg_size", "redscat": "total_msg_size"}
TREE_TEXT = re.compile(rb'\{"collective=[^\x00]*')


def collective_key(operation: str) -> str:
    return f"collective={COLLECTIVES[operation]}"


def find_library(program: Optional[str] = None) -> str:
    """The libmpich the program links (ldd), else the one the dynamic linker knows."""
    candidates: list[str] = []
    for command in ([["ldd", program]] if program else []) + [["ldconfig", "-p"]]:
        if not shutil.which(command[0]):
            continue
        try:
            text = subprocess.run(command, capture_output=True, text=True, timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        candidates += re.findall(r"libmpich\.so\.12\S*\s.*?=>\s*(\S+)", text)
    for path in candidates + [f"/usr/lib/x86_64-linux-gnu/{LIBRARY_NAME}"]:
        if os.path.isfile(path):
            return path
    raise harness.TuneError(f"cannot find MPICH's {LIBRARY_NAME} (Debian: apt-get install "
                            "libmpich12) to read its selection tree from")


def library_tree(library: str) -> dict:
    """MPICH's own MPIR-level selection tree, from the JSON compiled into its library."""
    try:
        with open(library, "rb") as f:
            data = f.read()
    except OSError as error:
        raise harness.TuneError(f"cannot read {library}: {error}")
    trees: list[dict] = []
    for match in TREE_TEXT.finditer(data):
        try:
            tree = json.loads(match.group().decode())
        except (UnicodeDecodeError, ValueError):
            continue
        # The MPIR level names MPIR_ algorithms; the CH4 and POSIX levels do not.
        if isinstance(tree, dict) and "algorithm=MPIR_Allreduce_intra_recursive_doubling" \
                in json.dumps(tree.get("collective=allreduce", {})):
            trees.append(tree)
    if len(trees) != 1:
        raise harness.TuneError(f"{library} holds {len(trees)} MPIR-level selection trees "
                                "where one was expected: not MPICH 4.0's library?")
    missing = [op for op in OPERATIONS
               if "comm_type=intra" not in trees[0].get(collective_key(op), {})]
    if missing:
        raise harness.TuneError(f"the selection tree of {library} has no intra-communicator "
                                f"section for {COLLECTIVES[missing[0]]}")
    return trees[0]


def guarded(algorithm: Any, fallback: dict) -> dict:
    """The algorithm's leaf inside its conditions' keys, the fallback where one fails."""
    node: dict = {f"algorithm={algorithm.selector}": {}}
    for condition in reversed(algorithm.conditions):
        if condition.otherwise_first:
            node = {condition.otherwise: copy.deepcopy(fallback), condition.met: node}
        else:
            node = {condition.met: node, condition.otherwise: copy.deepcopy(fallback)}
    return node


def size_levels(table: Any, catalogue: Any, operation: str, processes: int,
                fallback: dict) -> dict:
    key = SIZE_KEYS[operation]
    ranges = table.ranges(operation, processes)
    level: dict = {}
    for i, r in enumerate(ranges):
        name = f"{key}=any" if i + 1 == len(ranges) else f"{key}<{ranges[i + 1].low}"
        level[name] = (copy.deepcopy(fallback) if r.algorithm is DEFAULT
                       else guarded(catalogue.get(operation, r.algorithm), fallback))
    return level


def section(table: Any, catalogue: Any, operation: str, own: dict) -> dict:
    """The tuned section of one collective, over the library's own section."""
    fallback = own["comm_type=intra"]
    counts = table.process_counts(operation)
    intra: dict = {}
    for i, p in enumerate(counts):
        name = "comm_size=any" if i + 1 == len(counts) else f"comm_size<{counts[i + 1]}"
        intra[name] = size_levels(table, catalogue, operation, p, fallback)
    tuned: dict = {"comm_type=intra": intra}
    tuned.update({k: copy.deepcopy(v) for k, v in own.items() if k != "comm_type=intra"})
    return tuned


def tuned_tree(table: Any, catalogue: Any, own_tree: dict) -> dict:
    """The library's whole tree with the table's collectives' sections replaced, in place."""
    tree = dict(own_tree)
    for op in table.operations():
        tree[collective_key(op)] = section(table, catalogue, op, own_tree[collective_key(op)])
    return tree


def tree_text(tree: dict) -> str:
    return json.dumps(tree, indent=1) + "\n"
