"""What the Python tests take from the source tree and from a build, found as CTest gives it.

CTest runs every Python test with the same environment (tests/CMakeLists.txt): the source
tree, the MPI settings of scripts/mpi.env, the launcher and the build's programs. The build
writes those lines to tests/python-tests.env in its directory too; importing this module
takes from there every name the environment lacks, so that from this folder

    python3 -m unittest discover

runs the tests against build/ of the source tree, or the build directory GATHER_BUILD_DIR
names. A test that needs a program of the build (or, in the network group, root) skips with
the reason when it is missing, so that a checkout without a build runs the tests of the Python code alone.
The tools' package comes from scripts/ (tests/gathertools is a link to it); the commands the
tests start find it there by PYTHONPATH, as under CTest.
"""
import os
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GATHER_SOURCE_DIR") or os.path.dirname(TESTS)
BUILD = os.environ.get("GATHER_BUILD_DIR") or os.path.join(SOURCE, "build")
SETTINGS_FILE = os.path.join(BUILD, "tests", "python-tests.env")


def read_settings(path):
    """The NAME=VALUE lines of a settings file (comments and blank lines skipped)."""
    found = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "=" in line:
                name, _, value = line.partition("=")
                found[name] = value
    return found


def _take_settings():
    """Fills the environment as CTest would: the build's settings where it has none."""
    settings = read_settings(SETTINGS_FILE) if os.path.exists(SETTINGS_FILE) else {}
    settings.setdefault("GATHER_SOURCE_DIR", SOURCE)
    for name, value in settings.items():
        if name != "PYTHONPATH":
            os.environ.setdefault(name, value)
    # The commands the tests run (python3 -m gathertools..., the fake launchers) import the
    # package from scripts/, before anything else on the caller's path.
    scripts = os.path.join(SOURCE, "scripts")
    path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if scripts not in path:
        os.environ["PYTHONPATH"] = os.pathsep.join([scripts] + path)


_take_settings()

# What a build names, by its variable: the programs and libraries the tests run.
WHAT = {
    "GATHER_EXE": "the gather program",
    "GATHER_WRONG_EXE": "the driver with the tests' own routines",
    "GATHER_CALIBRATE_EXE": "gather_calibrate",
    "GATHER_PREDICT": "gather_predict",
    "GATHER_COLLPROBE": "the collective probe (Open MPI builds)",
    "GATHER_PAIRED": "gather_paired",
    "GATHER_CLIENT": "gather_client",
    "GATHER_CVAR_VALUES": "gather_cvar_values",
    "GATHER_TRACE_LIB": "the message tracer",
    "GATHER_SCHEDULE_RUNNER": "schedule_runner",
    "GATHER_NETWORK_VERIFY": "verify_across_hosts (the network group's build)",
    "GATHER_SSEND_LIB": "the synchronous-send shim",
    "GATHER_SLOW_VALUE_LIB": "the slow-value library (MPICH builds)",
}


def missing(*names):
    """The reason a test needing the build's NAMES cannot run here, or "" when it can."""
    absent = [n for n in names if not os.path.exists(os.environ.get(n) or "/nonexistent")]
    if not absent:
        return ""
    what = ", ".join(f"{WHAT.get(n, n)} ({n})" for n in absent)
    return f"needs {what}: not in a build at {BUILD} (build it, or set GATHER_BUILD_DIR)"


def requires(*names):
    """Skips the decorated test or class unless the build has the programs NAMES name."""
    reason = missing(*names)
    return unittest.skipIf(bool(reason), reason)


def require(*names):
    """Skips the calling test, class or module (setUpModule) unless the build has NAMES."""
    reason = missing(*names)
    if reason:
        raise unittest.SkipTest(reason)


def require_library(flavour):
    """Skips the caller unless the build is against FLAVOUR (OPENMPI or MPICH)."""
    built = os.environ.get("GATHER_MPI_FLAVOUR")
    if built != flavour:
        raise unittest.SkipTest(f"needs a build against {flavour} (this one: {built or 'none'})")
