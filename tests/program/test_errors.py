"""Runs the program refuses or ends early: sizes beyond 32-bit counts or
memory, allocations that fail, process counts a routine cannot use, and a
routine whose result is wrong."""
import os
import re
import unittest

from program import harness
from program.harness import header, run, run_test_routine


def available_memory_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            if key == "MemAvailable":
                return int(value.split()[0]) * 1024
    return None


# MPICH's MPI_Abort reports itself on the aborting rank's standard error.
LIBRARY_ABORT_LINE = re.compile(
    r"^Abort\(\d+\) on node \d+ \(rank \d+ in comm \d+\): application called MPI_Abort.*\n?",
    re.M)


def own_stderr(text):
    """A rank's standard error without the MPI library's own abort report."""
    return LIBRARY_ABORT_LINE.sub("", text)


class Refusals(harness.ProgramTest):
    def assertRefusedByProcessZero(self, result, np, mentions):
        """One stderr line from process 0 naming mentions; nothing else."""
        self.assertNotEqual(result.returncode, 0)
        lines = result.rank_stderr[0].splitlines()
        self.assertEqual(len(lines), 1, msg=result.rank_stderr[0])
        for text in mentions:
            self.assertIn(text, lines[0])
        for rank in range(1, np):
            self.assertEqual(result.rank_stderr[rank], "", msg=f"rank {rank}")
            self.assertEqual(result.rank_stdout[rank], "", msg=f"rank {rank}")
        self.assertNoTimingLine(result)
        self.assertNotIn("Subroutine verified correct!", result.rank_stdout[0])

    def test_sizes_beyond_thirty_two_bit_counts(self):
        cases = [
            (8, ["-e300000000", "mpi", "gather"], ["300000000", "8 processes"]),
            (2, ["-v", "-e2147483000", "-t1000x2", "mpi", "reduce"],
             ["2147483000", "1000", "2147484000"]),
        ]
        for np, words, mentions in cases:
            with self.subTest(words=words):
                result = run(np, words, per_rank=True, timeout=60)
                self.assertRefusedByProcessZero(result, np, mentions)

    def test_size_beyond_memory(self):
        # Fits 32-bit counts; its two vectors alone need 32 GB per process.
        n = 2000000000
        available = available_memory_bytes()
        if available is None or 2 * 2 * n * 8 <= available:
            self.skipTest("this host could hold the vectors")
        result = run(2, [f"-e{n}", "mpi", "reduce"], per_rank=True, timeout=60)
        self.assertRefusedByProcessZero(result, 2, [str(n), "2 processes"])

    def test_processes_on_a_host_share_its_memory(self):
        # Vectors of an eighth of the available memory each: the two of one
        # process fit this host with room to spare (and whatever scratch an
        # all-reduce adds, up to twice as much again), but eight processes
        # on the host, each needing at least its two vectors, do not. -i0
        # calls no routine and fills nothing, so the run that fits touches
        # none of the memory it allocates.
        available = available_memory_bytes()
        n = available // 64 if available else 0
        if not 0 < n < 2**31:
            self.skipTest("no usable figure of this host's memory")
        words = ["-p", "-i0", f"-e{n}", "mpi", "reduce"]
        fits = run(1, words, timeout=60)
        self.assertSucceeded(fits)
        self.assertEqual(fits.stdout, f"{n} 2147483647000.000000\n")
        refused = run(8, words, per_rank=True, timeout=60)
        self.assertRefusedByProcessZero(refused, 8, [str(n), "8 processes"])

    @unittest.skipIf(os.environ.get("GATHER_SANITIZED") == "1",
                     "AddressSanitizer cannot reserve its shadow memory under the limit")
    def test_allocation_that_fails(self):
        # 480 MB vectors under a 384 MiB address-space limit per rank: the
        # driver's memory check passes, the allocation itself fails.
        n = 60000000
        result = run(2, [f"-e{n}", "-i1", "mpi", "reduce"], rank_address_limit_kib=384 * 1024,
                     timeout=60)
        self.assertNotEqual(result.returncode, 0)
        reported = 0
        for rank in range(2):
            for line in own_stderr(result.rank_stderr[rank]).splitlines():
                self.assertRegex(line, rf"^gather: process {rank} cannot allocate {n} elements")
                reported += 1
        self.assertGreaterEqual(reported, 1, msg=str(result.rank_stderr) + result.stderr)
        self.assertNoTimingLine(result)

    def test_process_counts_the_routine_cannot_use(self):
        # (processes, words, routine named)
        cases = [
            (3, ["rec", "gather"], "rec_gather"),
            (3, ["-v", "bidir", "gather"], "bidir_gather"),
            (5, ["-b", "-v", "bidir", "redscat"], "b_bidir_redscat"),
            (6, ["-v", "pipe2", "gather"], "pipe_gather"),
            (1, ["-b", "rec", "reduce"], "b_rec_reduce"),
        ]
        for np, words, name in cases:
            with self.subTest(words=words, np=np):
                result = run(np, words, per_rank=True)
                self.assertRefusedByProcessZero(result, np, [name, f"not {np}"])
                if "pipe2" in words:
                    self.assertIn("pipe2", result.rank_stderr[0])

    def test_blocking_pipe2_gather_runs_on_three(self):
        result = run(3, ["-b", "-v", "-e7", "-i1", "pipe2", "gather"])
        self.assertSucceeded(result)
        expected = header("Pipeline All-Gather", type=6, operation=0, elements=7,
                          iterations=1, blocking=1, verify=1) + "Subroutine verified correct!\n"
        self.assertTrue(result.stdout.startswith(expected), msg=result.stdout)
        self.assertTimings(result.stdout[len(expected):], [7])


class WrongRoutine(harness.ProgramTest):
    def test_verification_catches_a_wrong_element(self):
        for np in (3, 4):
            with self.subTest(np=np):
                result = run_test_routine(np, "wrong-element", ["-v", "ring", "gather"],
                                          per_rank=True)
                self.assertNotEqual(result.returncode, 0)
                matched = re.fullmatch(
                    r"(\d+)\.000000 != (\d+)\.000000\n"
                    r"The subroutine has produced an error in process 1!\n",
                    result.rank_stdout[1])
                self.assertIsNotNone(matched, msg=result.rank_stdout[1])
                self.assertEqual(int(matched.group(2)), int(matched.group(1)) - 1)
                # Process 0's own check passed; whether it prints the success
                # line before the abort reaches it is a race.
                expected = header("Ring All-Gather", type=0, operation=0, verify=1)
                self.assertIn(result.rank_stdout[0],
                              (expected, expected + "Subroutine verified correct!\n"))
                for rank in range(2, np):
                    self.assertEqual(result.rank_stdout[rank], "", msg=f"rank {rank}")
                for rank in range(np):
                    self.assertEqual(own_stderr(result.rank_stderr[rank]), "",
                                     msg=f"rank {rank}")
                self.assertNoTimingLine(result)

    def test_verification_gives_each_process_its_own_input(self):
        # The last process swaps blocks 0 and 1 of its all-gather result: with
        # the same input on every process the two blocks would be equal and
        # the swap unseen.
        np = 3
        result = run_test_routine(np, "swapped-blocks", ["-v", "ring", "gather"], per_rank=True)
        self.assertNotEqual(result.returncode, 0)
        matched = re.fullmatch(
            r"(\d+)\.000000 != (\d+)\.000000\n"
            rf"The subroutine has produced an error in process {np - 1}!\n",
            result.rank_stdout[np - 1])
        self.assertIsNotNone(matched, msg=result.rank_stdout[np - 1])
        self.assertNotEqual(matched.group(1), matched.group(2))
        expected = header("Ring All-Gather", type=0, operation=0, verify=1)
        self.assertIn(result.rank_stdout[0],
                      (expected, expected + "Subroutine verified correct!\n"))
        self.assertEqual(result.rank_stdout[1], "")
        self.assertNoTimingLine(result)


if __name__ == "__main__":
    harness.main()
