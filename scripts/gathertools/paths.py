"""Where the tools find the program, its registry, the scripts and the profiles.

The package sits in the scripts directory, in the source tree (scripts/gathertools) and in
an installed copy (PREFIX/share/gather/scripts/gathertools) alike; ROOT is the directory
above scripts/, and the settings, the shell scripts and docs/model lie below it in both.
The programs are in one build directory per MPI library, laid out alike (the program, its
registry.json beside it, its tools in tools/): in the source tree build/ for Open MPI and
build-mpich/ for MPICH; in an installed copy PREFIX/libexec/gather/openmpi and .../mpich,
which cmake --install records in installed.env beside this file (relative to ROOT, so that
the copy may move). build_directory() answers for both.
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
# Present in an installed copy only: BUILDS, where its build directories are.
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


def installed() -> bool:
    """Whether this is an installed copy (cmake --install) rather than the source tree."""
    return os.path.isfile(INSTALLED_FILE)


def build_directory(library: str) -> str:
    """The directory of the programs built against LIBRARY ("openmpi" or "mpich"), whether
    that library's build is there or not: the source tree's build/ or build-mpich/, or the
    installed copy's directory of that library."""
    if library not in SOURCE_BUILDS:
        raise ValueError(f"unknown MPI library {library!r} (openmpi or mpich)")
    if installed():
        builds = read_settings(INSTALLED_FILE)["BUILDS"]
        return os.path.normpath(os.path.join(ROOT, builds, library))
    return os.path.join(ROOT, SOURCE_BUILDS[library])


def beside_program(program: str, *parts: str) -> str:
    """A file the build put beside PROGRAM (its registry, tools/...): beside the path as
    given, else beside the file a symlink of that name points to (PREFIX/bin/gather)."""
    given = os.path.join(os.path.dirname(os.path.abspath(program)), *parts)
    if os.path.exists(given):
        return given
    return os.path.join(os.path.dirname(os.path.realpath(program)), *parts)
