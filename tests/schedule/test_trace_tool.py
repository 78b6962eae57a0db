"""scripts/trace.sh on the real program: the printed schedule is the last
timed call's, with the counts the models give."""
import os
import re
import subprocess
import unittest

import support

from schedule import models

SOURCE = support.SOURCE
BUILD = support.BUILD
TRACE = os.path.join(SOURCE, "scripts", "trace.sh")


def trace(*args):
    done = subprocess.run([TRACE, "--build-dir", BUILD, "--no-build"] + list(args),
                          capture_output=True, text=True, timeout=150)
    return done


def step_rows(output):
    """(step, from, to, tag, elements) of the step table."""
    rows = []
    for line in output.splitlines():
        match = re.fullmatch(r"\s*(\d+|-)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ -> \S+", line)
        if match:
            rows.append(tuple(int(x) if x != "-" else x for x in match.groups()))
    return rows


def totals(output):
    match = re.search(r"^\s*Total\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$", output, re.M)
    return tuple(int(x) for x in match.groups()) if match else None


def model_totals(algorithm, operation, blocking, p, n, pipe_variant=1):
    schedule = models.expected_schedule(algorithm, operation, blocking, p, n,
                                        pipe_variant=pipe_variant)
    ops = [op for phases in schedule for phase in phases for op in phase]
    sent = [op for op in ops if op[0] in ("send", "isend")]
    received = [op for op in ops if op[0] in ("recv", "irecv")]
    return (len(sent), sum(op[3] for op in sent), len(received), sum(op[3] for op in received))


@support.requires("GATHER_EXE", "GATHER_TRACE_LIB")
class TraceTool(unittest.TestCase):
    def test_ring_steps_and_totals(self):
        done = trace("-np", "4", "-e10", "ring", "gather")
        self.assertEqual(done.returncode, 0, msg=done.stderr)
        self.assertIn("Schedule of ring_gather on 4 processes", done.stdout)
        rows = step_rows(done.stdout)
        self.assertEqual(sorted(rows), sorted((k, r, (r + 1) % 4, k, 10)
                                              for k in (1, 2, 3) for r in range(4)))
        self.assertEqual(totals(done.stdout), (12, 120, 12, 120))
        self.assertIn("rank 0: isend to 1 (tag 1, 10), irecv from 3 (tag 1, 10), 2 waits",
                      done.stdout)

    def test_verification_and_earlier_sizes_stay_outside_the_window(self):
        cases = [
            (["-np", "4", "-v", "-e6", "-b", "rec", "reduce"], ("rec", "reduce", True, 4, 6)),
            (["-np", "3", "-e4", "-t4x3", "buck", "gather"], ("buck", "gather", False, 3, 12)),
            (["-np", "4", "-v", "-e5", "pipe2", "redscat"], ("pipe", "redscat", False, 4, 5, 0)),
        ]
        for args, model in cases:
            with self.subTest(args=" ".join(args)):
                done = trace(*args)
                self.assertEqual(done.returncode, 0, msg=done.stderr)
                self.assertEqual(totals(done.stdout), model_totals(*model))
                self.assertNotIn("Other MPI calls", done.stdout)

    def test_names_the_routine_of_the_options(self):
        for args, title in [(["-np", "2", "-bogus", "fan", "reduce"], "b_fan_reduce"),
                            (["-np", "2", "-e3", "pipe2", "gather"], "pipe_gather (pipe2)"),
                            (["-np", "2", "-e3", "mpi", "gather"], "mpi_gather")]:
            with self.subTest(title=title):
                done = trace(*args)
                self.assertEqual(done.returncode, 0, msg=done.stderr)
                self.assertIn(f"Schedule of {title} on 2 processes", done.stdout)

    def test_library_collective_shows_as_another_call(self):
        done = trace("-np", "3", "mpi", "redscat")
        self.assertEqual(done.returncode, 0, msg=done.stderr)
        self.assertIn("No point-to-point messages.", done.stdout)
        for rank in range(3):
            self.assertIn(f"rank {rank}: reduce_scatter recvcounts=333,333,333 type=MPI_DOUBLE "
                          "op=sum comm=world", done.stdout)
        self.assertEqual(totals(done.stdout), (0, 0, 0, 0))

    def test_refusals_and_usage_errors_end_without_a_table(self):
        for args, status in [(["-np", "3", "bidir", "gather"], None), (["-np", "4", "ring"], 2),
                             (["-np", "x", "ring", "gather"], 2)]:
            with self.subTest(args=" ".join(args)):
                done = trace(*args)
                self.assertNotEqual(done.returncode, 0)
                if status is not None:
                    self.assertEqual(done.returncode, status)
                self.assertNotIn("Schedule of", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
