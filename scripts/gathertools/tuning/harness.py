"""The tuner's error, and what it asks of the benchmark package in its own terms.

The OPERATION words, the size lists, the launches, the statistics and the program's routines
are the bench's, and the tuner's modules import them from there; what lives here is what the
tuner adds to them: its own error (one line on standard error) and the bench's answers
turned into it.
"""
import shutil

from gathertools.bench import registry
from gathertools.bench.console import BenchError
from gathertools.bench.registry import LIBRARY_FORM, Variant



class TuneError(Exception):
    """An error that ends the tuner with one line on standard error."""


def library_algorithms(ompi_info: str = "ompi_info") -> dict[str, dict[str, int]]:
    """{collective: {name: number}} of Open MPI's coll tuned component, from ompi_info."""
    try:
        return registry.library_algorithms(ompi_info)
    except BenchError as error:
        raise TuneError(str(error))


def forced_openmpi_environment(operation: str, name: str, number: int) -> dict[str, str]:
    """The settings that force an Open MPI algorithm, as the sweep's baselines set them."""
    return Variant(operation, "mpi", LIBRARY_FORM, name, number).environment()


def have_gnuplot() -> bool:
    return shutil.which("gnuplot") is not None
