"""Where the tools find the program, its registry, the scripts and the profiles.

The package sits in the scripts directory, in the source tree (scripts/gathertools) and in
an installed copy (PREFIX/share/gather/scripts/gathertools) alike; ROOT is the directory
above scripts/. In the source tree the programs are in the build directories (build/ for
Open MPI, build-mpich/ for MPICH); an installed copy has one build, PREFIX/bin, which
cmake --install records in installed.env beside this file.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
# Settings that let Open MPI run as root, oversubscribed, without busy-polling.
MPI_ENVIRONMENT_FILE = os.path.join(SCRIPTS, "mpi.env")
# Settings of benchmark launches only (the sweep, the main job, the calibration).
BENCHMARK_ENVIRONMENT_FILE = os.path.join(SCRIPTS, "bench.env")
CLUSTER_SCRIPT = os.path.join(SCRIPTS, "cluster.sh")
PIN_SCRIPT = os.path.join(SCRIPTS, "pin-rank.sh")
PROFILE_DIRECTORY = os.path.join(ROOT, "docs", "model")
INSTALLED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "installed.env")
# The build directory of each library in the source tree, by the names of launching.py.
SOURCE_BUILDS = {"openmpi": "build", "mpich": "build-mpich"}


def read_settings(path: str) -> dict:
    """The NAME=VALUE lines of a settings file (# comments and blank lines skipped)."""
    found = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, _, value = line.partition("=")
                found[name] = value
    return found


def build_directory(library: str) -> str:
    """The directory of the programs built against LIBRARY ("openmpi" or "mpich")."""
    if os.path.exists(INSTALLED_FILE):
        installed = read_settings(INSTALLED_FILE)
        return installed.get(f"BUILD_{library.upper()}", installed["BUILD"])
    return os.path.join(ROOT, SOURCE_BUILDS[library])
