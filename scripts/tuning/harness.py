"""What the tuner takes from the benchmark package (scripts/bench): the one place it imports it.

The OPERATION words and their collectives, the size lists, the process counts, the MPI
environment of every launch and the Open MPI algorithm lists that ompi_info gives are the
sweep's; the tuner reads them here so that each lives once.
"""
import os
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)

import bench as sweep  # noqa: E402
from bench.registry import LIBRARY_PROCESS_RULES  # noqa: E402

ROOT = sweep.ROOT
OPERATIONS = sweep.OPERATIONS
TITLES = sweep.TITLES
# The collective behind each OPERATION word, as both libraries name it in their files.
COLLECTIVES = sweep.COLLECTIVES
MPI_ENVIRONMENT = sweep.MPI_ENVIRONMENT
REGISTRY_FILE = sweep.REGISTRY_FILE
CLUSTER_SCRIPT = sweep.CLUSTER_SCRIPT
parse_sizes = sweep.parse_sizes
is_power_of_two = sweep.is_power_of_two


class TuneError(Exception):
    """An error that ends the tuner with one line on standard error."""


def library_algorithms(ompi_info="ompi_info"):
    """{collective: {name: number}} of Open MPI's coll tuned component, from ompi_info."""
    try:
        return sweep.library_algorithms(ompi_info)
    except sweep.SweepError as error:
        raise TuneError(str(error))


def forced_openmpi_environment(operation, name, number):
    """The settings that force an Open MPI algorithm, as the sweep's baselines set them."""
    return sweep.Variant(operation, "mpi", sweep.LIBRARY_FORM, name, number).environment()
