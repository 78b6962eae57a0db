"""The environment the tuner's launches run in: the application's own.

A tuner launch starts from the caller's environment and adds only what a launch needs to
start at all here, nothing of the benchmark settings (scripts/bench.env,
scripts/mpi.env: their eager limit, messaging layer, waiting mode and binding change what
the library's calls cost, and an application does not run with them):

    run as root         Open MPI's mpirun refuses root without OMPI_ALLOW_RUN_AS_ROOT and
                        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM (added only when running as root)
    oversubscription    OMPI_MCA_rmaps_base_oversubscribe, only on a launch of more processes
                        than there are slots for (this machine's cores; a test cluster's
                        hosts times slots)

Both values are read from scripts/mpi.env, where they live. The caller's settings of the
libraries (OMPI_MCA_*, MPIR_CVAR_*, UCX_*) are kept, and env.sh writes them out again with
the settings the tuner took, so that a clean shell that sources env.sh runs a program in
exactly the configuration the tuner measured. The caller's own collective selection (a rules
file, a forced algorithm) is left out: the tuner makes that choice itself.
"""
import os
import re
from typing import Mapping

from gathertools.bench.environment import mpi_environment

RUN_AS_ROOT = ("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM")
OVERSUBSCRIBE = "OMPI_MCA_rmaps_base_oversubscribe"
# The settings of the libraries that change how a program runs.
LIBRARY_PREFIXES = ("OMPI_MCA_", "MPIR_CVAR_", "UCX_")
# The collective selection, which the tuner sets itself per launch.
SELECTION = re.compile(r"OMPI_MCA_coll_tuned_.*|MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE|"
                       r"MPIR_CVAR_.*_INTRA_ALGORITHM")
# Open MPI's waiting mode: 1 makes waiting ranks yield their core instead of polling.
YIELD_SETTING = "OMPI_MCA_mpi_yield_when_idle"
# What a launch needs, not what it measures: never written to env.sh.
START_ONLY = set(RUN_AS_ROOT) | {OVERSUBSCRIBE}


def start_values() -> dict[str, str]:
    """{name: value} of the start settings, as scripts/mpi.env gives them."""
    found = mpi_environment()
    return {name: found[name] for name in RUN_AS_ROOT + (OVERSUBSCRIBE,)}


def start_settings(processes: int, slots: int | None, as_root: bool | None = None) \
        -> dict[str, str]:
    """What a launch of processes needs to start at all where slots processes fit."""
    values = start_values()
    as_root = os.geteuid() == 0 if as_root is None else as_root
    found = {name: values[name] for name in RUN_AS_ROOT} if as_root else {}
    if slots and processes > slots:
        found[OVERSUBSCRIBE] = values[OVERSUBSCRIBE]
    return found


def library_settings(environment: Mapping[str, str]) -> dict[str, str]:
    """The caller's settings of the libraries, without a collective selection of its own."""
    return {name: value for name, value in environment.items()
            if name.startswith(LIBRARY_PREFIXES) and not SELECTION.fullmatch(name)
            and name not in START_ONLY}


def caller_environment(environment: Mapping[str, str] | None = None) -> dict[str, str]:
    """The caller's environment without its own collective selection."""
    environment = dict(os.environ if environment is None else environment)
    return {name: value for name, value in environment.items() if not SELECTION.fullmatch(name)}


# A clean shell: the launcher and the programs are found, nothing else is set.
CLEAN_NAMES = ("PATH", "HOME", "LANG", "TERM", "USER", "LOGNAME", "TMPDIR")


def clean_environment(processes: int, slots: int | None,
                      environment: Mapping[str, str] | None = None) -> dict[str, str]:
    """The environment of a program launched from a fresh login shell here: the few
    variables any shell has, and what a launch needs to start."""
    environment = os.environ if environment is None else environment
    found = {name: environment[name] for name in CLEAN_NAMES if name in environment}
    found.update(start_settings(processes, slots))
    return found
