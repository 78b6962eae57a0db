"""Runs the gather program under the MPI launcher for the program tests.

Every launch is bounded by a timeout, so a deadlock fails the test quickly.
"""
import os
import shlex
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
GATHER = os.environ.get("GATHER_EXE", "gather")
WRONG = os.environ.get("GATHER_WRONG_EXE", "gather_wrong_routine")
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-np")
PREFLAGS = shlex.split(os.environ.get("MPIEXEC_PREFLAGS", "").replace(";", " "))


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    # Standard output and error of each rank, when captured per rank.
    rank_stdout: dict = field(default_factory=dict)
    rank_stderr: dict = field(default_factory=dict)


def run(np, args, exe=None, timeout=60, per_rank=False, env=None):
    """Launches exe (the gather program by default) on np processes."""
    exe = exe or GATHER
    environment = dict(os.environ)
    environment.update(env or {})
    with tempfile.TemporaryDirectory(prefix="gather-test-") as tmp:
        # Keeps Open MPI's shared-memory files removable after a killed run.
        environment.setdefault("OMPI_MCA_btl_vader_backing_directory", tmp)
        program = [exe]
        if per_rank:
            program = [os.path.join(HERE, "rank_output.sh"), tmp, exe]
        command = (["timeout", "-k", "5", str(timeout), MPIEXEC, NUMPROC_FLAG, str(np)]
                   + PREFLAGS + program + list(args))
        done = subprocess.run(command, capture_output=True, text=True, env=environment,
                              timeout=timeout + 30)
        result = Run(done.returncode, done.stdout, done.stderr)
        if per_rank:
            for rank in range(np):
                for stream, store in (("out", result.rank_stdout), ("err", result.rank_stderr)):
                    path = os.path.join(tmp, f"{stream}.{rank}")
                    if os.path.exists(path):
                        with open(path) as f:
                            store[rank] = f.read()
                    else:
                        store[rank] = ""
        return result


class ProgramTest(unittest.TestCase):
    """Base class with assertions shared by the program tests."""

    def assertTimedOut(self, result):
        self.assertIn(result.returncode, (124, 137), msg=result.stderr)

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, msg=result.stdout + result.stderr)


def main():
    unittest.main(verbosity=2)
