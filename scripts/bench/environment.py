"""The MPI environment every benchmark launch runs with.

Stands alone (no imports from the rest of the package), so that scripts/compare-builds.py
can load another tree's copy of this file and launch that tree's build as its own sweep
would.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Settings that let Open MPI run as root, oversubscribed, without busy-polling.
MPI_ENVIRONMENT_FILE = os.path.join(ROOT, "scripts", "mpi.env")
# Settings of benchmark launches only, over the MPI environment file, applied to
# every routine and the library alike. Messages up to 32 KiB go through the
# shared-memory queues (copy in, copy out) rather than the single-copy
# transport: there the receiver reads the sender's buffer through the kernel,
# and a sender that refills a buffer its partner read pays a cache-coherence
# miss per line inside the timed call. The tests keep the 4 KiB default: their
# wrong blocking orders must hang above it. The ob1 messaging layer is the one
# these shared-memory settings act on and the one Debian's Open MPI picks anyway
# (its openmpi-mca-params.conf rules out UCX's); naming it spares each launch
# opening the others: a launch of 4 processes starts about 0.1 s (15%) sooner.
BENCHMARK_ENVIRONMENT = {"OMPI_MCA_btl_vader_eager_limit": "32768", "OMPI_MCA_pml": "ob1"}


def mpi_environment(path=MPI_ENVIRONMENT_FILE):
    """The NAME=VALUE lines of the MPI environment file."""
    found = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, _, value = line.partition("=")
                found[name] = value
    return found


# What every benchmark launch runs with (a value in the caller's environment wins).
MPI_ENVIRONMENT = {**mpi_environment(), **BENCHMARK_ENVIRONMENT}
