"""Writes a decision table's files into the output directory: the library's selection file
and env.sh. Each file is written under another name and renamed, so an interrupted run
leaves the last complete file, never half of one."""
import os
from typing import Any, Iterable, Optional

from . import algorithms, envfile, mpich_json, openmpi_rules


def write_file(directory: str, name: str, text: str) -> str:
    path = os.path.join(directory, name)
    partial = path + ".partial"
    with open(partial, "w") as f:
        f.write(text)
    os.replace(partial, path)
    return path


def write_selection(directory: str, table: Any, catalogue: Any, heading: Iterable[str] = (),
                    own_tree: Any = None,
                    others: Optional[dict[str, str]] = None) -> str:
    """The library's file for the table (Open MPI's rules, or MPICH's tree over own_tree,
    the library's own), then env.sh (with the settings others too); returns the selection file's path."""
    if table.library == algorithms.OPENMPI:
        path = write_file(directory, openmpi_rules.FILE_NAME,
                          openmpi_rules.rules_text(table, catalogue, heading))
    else:
        path = write_file(directory, mpich_json.FILE_NAME,
                          mpich_json.tree_text(mpich_json.tuned_tree(table, catalogue, own_tree)))
    write_file(directory, envfile.FILE_NAME, envfile.env_text(directory, heading, others))
    return path
