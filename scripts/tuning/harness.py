"""What the tuner takes from the benchmark package (scripts/bench): the one place it imports it.

The OPERATION words and their collectives, the size lists, the process counts, the MPI
environment of every launch and the Open MPI algorithm lists that ompi_info gives are the
sweep's; so are the launches (Launcher), the rounds until settled (Rounds, settle), the
statistics (stats), the program's routines (Registry, Variant), the test cluster's link
profile and the plots' gnuplot. The tuner reads them here so that each lives once.
"""
import os
import shutil
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)

import bench as sweep  # noqa: E402
from bench import stats  # noqa: E402,F401
from bench.cluster import (LINK_FIELDS, cluster_link, link_for, link_text,  # noqa: E402,F401
                           load_average)
from bench.console import Progress, SweepError, UsageError, clock  # noqa: E402,F401
from bench.launching import FINALIZE_GRACE, Launcher, finalize_guard  # noqa: E402,F401
from bench.measure import Outcome, Rounds, settle  # noqa: E402,F401
from bench.plan import Unit, iterations_for, size_groups  # noqa: E402,F401
from bench.plots import ensure_gnuplot  # noqa: E402,F401
from bench.registry import LIBRARY_FORM, LIBRARY_PROCESS_RULES, Registry, Variant  # noqa: E402,F401
from bench.tables import plural, size_text  # noqa: E402,F401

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


def have_gnuplot():
    return shutil.which("gnuplot") is not None
