"""The MPI environment every benchmark launch runs with: scripts/mpi.env, then
scripts/bench.env over it. Both are plain NAME=VALUE files, so that compare-builds.py reads
another tree's settings the same way without running its code."""
import os
from typing import Mapping

from gathertools.paths import BENCHMARK_ENVIRONMENT_FILE, MPI_ENVIRONMENT_FILE, read_settings


def mpi_environment(path: str = MPI_ENVIRONMENT_FILE) -> dict:
    """The NAME=VALUE lines of an MPI environment file."""
    return read_settings(path)


BENCHMARK_ENVIRONMENT = read_settings(BENCHMARK_ENVIRONMENT_FILE)
# What every benchmark launch runs with (a value in the caller's environment wins).
MPI_ENVIRONMENT = {**mpi_environment(), **BENCHMARK_ENVIRONMENT}


def benchmark_environment(settings: Mapping[str, str] | None = None,
                          environment: Mapping[str, str] | None = None) -> dict:
    """The environment of a benchmark launch: the caller's (default os.environ), with the
    settings (default MPI_ENVIRONMENT) where the caller has none of its own."""
    found = dict(os.environ if environment is None else environment)
    for key, value in (MPI_ENVIRONMENT if settings is None else settings).items():
        found.setdefault(key, value)
    return found
