"""Runs the gather program under the MPI launcher for the program tests.

Every launch is bounded by a timeout, so a deadlock fails the test quickly.
"""
import os
import re
import shlex
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field

import support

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


def run(np, args, exe=None, timeout=60, per_rank=False, env=None, rank_address_limit_kib=None):
    """Launches exe (the gather program by default) on np processes.

    rank_address_limit_kib runs every rank (not the launcher) under that
    address-space limit; it implies per_rank.
    """
    exe = exe or GATHER
    environment = dict(os.environ)
    environment.update(env or {})
    if rank_address_limit_kib is not None:
        environment["GATHER_RANK_ADDRESS_LIMIT_KIB"] = str(rank_address_limit_kib)
        per_rank = True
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


SETTINGS = (
    ("Number of Elements", "elements", 1000),
    ("Number of Iterations", "iterations", 10),
    ("Type", "type", None),
    ("Operation", "operation", None),
    ("Number of Steps", "steps", 1),
    ("Step Size", "step_size", 0),
    ("Print?", "printable", 0),
    ("Print Result?", "print_result", 0),
    ("Do Computations?", "computations", 0),
    ("Element in 10?", "element_ten", 0),
    ("Blocking Send?", "blocking", 0),
    ("Verify Routine?", "verify", 0),
)


def header(title, **fields):
    """The blank line, title line and settings block process 0 prints.

    fields override the defaults by the keyword names of SETTINGS; type and
    operation have none and must be given.
    """
    unknown = set(fields) - {key for _, key, _ in SETTINGS}
    if unknown:
        raise KeyError(f"unknown settings {sorted(unknown)}")
    lines = ["", title]
    for label, key, default in SETTINGS:
        value = fields.get(key, default)
        if value is None:
            raise KeyError(f"setting {key} is required")
        lines.append(f"{label}: {value}")
    return "\n".join(lines) + "\n"


def run_test_routine(np, routine, args, **kwargs):
    """Launches the program with one of the tests' own routines (see
    wrong_routine.cpp) in the ring all-gather cell of its table."""
    return run(np, [routine] + list(args), exe=WRONG, **kwargs)


# The first line of the usage text, which the parser's unit test pins whole.
USAGE_FIRST_LINE = "Error in Input!\n"

TIMING = r"Time taken for (\d+) elements is (\d+\.\d{6})ms\n"
SHORT_TIMING = r"(\d+) (\d+\.\d{6})\n"


class ProgramTest(unittest.TestCase):
    """Base class with assertions shared by the program tests."""

    @classmethod
    def setUpClass(cls):
        support.require("GATHER_EXE", "GATHER_WRONG_EXE")

    def assertTimedOut(self, result):
        self.assertIn(result.returncode, (124, 137), msg=result.stderr)

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, msg=result.stdout + result.stderr)

    def assertTimings(self, text, sizes, short=False):
        """text is exactly one timing line per size, in order; returns the times."""
        pattern = SHORT_TIMING if short else TIMING
        matched = re.fullmatch(pattern * len(sizes), text)
        self.assertIsNotNone(matched, msg=f"timing lines for {sizes} in {text!r}")
        groups = matched.groups()
        self.assertEqual([int(g) for g in groups[0::2]], list(sizes))
        return [float(g) for g in groups[1::2]]

    def assertNoTimingLine(self, result):
        texts = [result.stdout] + list(result.rank_stdout.values())
        for text in texts:
            self.assertNotIn("Time taken", text)


def printed_values(line):
    """The numbers of a result print-out line, whatever the blanks around them
    (the routines' layouts are pinned by the print-out test)."""
    return [float(x) for x in line.split()]


def main():
    unittest.main(verbosity=2)
