"""env.sh: the lines that put the tuned configuration of a directory in force.

    . DIR/env.sh          # then launch as usual: mpirun ... program

The configuration is everything the tuner measured under that changes performance: the
caller's own settings of the libraries the tuner ran with, the job-wide transport settings
it took, and the tuned files. Sourced in a clean shell, it gives a program exactly that.

Open MPI reads its rules file only with dynamic rules on, once per process at MPI_Init;
MPICH reads its selection file at MPI_Init. Both need the file's absolute path, so env.sh
names the files where they were written. It names every tuned file the directory holds,
so tuning Open MPI and MPICH into one directory gives one env.sh for both.
"""
import os
import shlex
from typing import Iterable, Optional

from . import mpich_json, openmpi_rules

FILE_NAME = "env.sh"
# The settings per file: Open MPI's rules file, MPICH's selection file.
SETTINGS = {
    openmpi_rules.FILE_NAME: (("OMPI_MCA_coll_tuned_use_dynamic_rules", None),
                              ("OMPI_MCA_coll_tuned_dynamic_rules_filename", "{path}")),
    mpich_json.FILE_NAME: (("MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE", "{path}"),),
}
SWITCH_ON = "1"


def settings(directory: str) -> dict[str, str]:
    """{variable: value} for the tuned files in directory."""
    found: dict[str, str] = {}
    for name, variables in SETTINGS.items():
        path = os.path.join(os.path.abspath(directory), name)
        if os.path.isfile(path):
            for variable, value in variables:
                found[variable] = SWITCH_ON if value is None else value.format(path=path)
    return found


def configuration(directory: str, others: Optional[dict[str, str]] = None) -> dict[str, str]:
    """{variable: value} env.sh puts in force: others (the caller's settings and the
    transport settings taken), then the files' settings."""
    return dict(others or {}, **settings(directory))


def env_text(directory: str, heading: Iterable[str] = (),
             others: Optional[dict[str, str]] = None) -> str:
    lines = ["# Puts the tuned collective selection in force: . " +
             shlex.quote(os.path.join(os.path.abspath(directory), FILE_NAME))]
    lines += [f"# {line}" for line in heading]
    lines += [f"export {name}={shlex.quote(value)}"
              for name, value in configuration(directory, others).items()]
    return "\n".join(lines) + "\n"
