"""The timing loop and the result print-out of the real program."""
import re

import harness
from harness import header, run


class TimingLines(harness.ProgramTest):
    def test_zero_iterations_report_the_untouched_best(self):
        result = run(2, ["-i0", "-t1x2", "ring", "gather"])
        self.assertSucceeded(result)
        expected = header("Ring All-Gather", type=0, operation=0, iterations=0, steps=2,
                          step_size=1)
        self.assertEqual(result.stdout, expected
                         + "Time taken for 1000 elements is 2147483647000.000000ms\n"
                         + "Time taken for 1001 elements is 2147483647000.000000ms\n")

    def test_printable_output_is_short_lines_only(self):
        # -v still verifies, but the success line is not printed.
        result = run(2, ["-p", "-v", "-i3", "-t10x2", "ring", "reduce"], per_rank=True)
        self.assertSucceeded(result)
        times = self.assertTimings(result.rank_stdout[0], [1000, 1010], short=True)
        self.assertTrue(all(0 < t < 2147483647000.0 for t in times), msg=times)
        self.assertEqual(result.rank_stdout[1], "")

    def test_printable_zero_iterations(self):
        result = run(1, ["-p", "-i0", "mpi", "gather"])
        self.assertSucceeded(result)
        self.assertEqual(result.stdout, "1000 2147483647000.000000\n")


class ResultPrintout(harness.ProgramTest):
    def test_print_rank_prints_every_call_and_the_verification(self):
        # 2^rank inputs on three processes sum to 7; -v adds one print-out of
        # the pseudo-random verification input before the timed calls.
        result = run(3, ["-v", "-o1", "-e2", "-i2", "mpi", "reduce"], per_rank=True)
        self.assertSucceeded(result)
        lines = result.rank_stdout[1].splitlines(keepends=True)
        self.assertEqual(len(lines), 3, msg=result.rank_stdout[1])
        self.assertRegex(lines[0], r"^( \d+\.000000){2}\n$")
        self.assertEqual(lines[1:], [" 7.000000 7.000000\n"] * 2)
        self.assertEqual(result.rank_stdout[2], "")
        expected = header("MPI Reduce", type=5, operation=1, elements=2, iterations=2,
                          print_result=1, verify=1) + "Subroutine verified correct!\n"
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [2])

    def test_ring_gather_prints_on_process_zero_whatever_print_rank_says(self):
        result = run(4, ["-r", "-o3", "-e2", "-i1", "-b", "ring", "gather"], per_rank=True)
        self.assertSucceeded(result)
        expected = (header("Ring All-Gather", type=0, operation=0, elements=2, iterations=1,
                           print_result=1, element_ten=1, blocking=1)
                    + " 10.000000 " * 8 + "\n")
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [2])
        for rank in (1, 2, 3):
            self.assertEqual(result.rank_stdout[rank], "", msg=f"rank {rank}")

    def test_reduce_scatter_counts_follow_the_size(self):
        # Four processes, sizes 10 and 14: two and then three elements of 15
        # each; the elements past 4 * (n / 4) belong to no process.
        result = run(4, ["-o1", "-e10", "-t4x2", "-i1", "ring", "redscat"], per_rank=True)
        self.assertSucceeded(result)
        self.assertEqual(result.rank_stdout[1],
                         " 15.000000 " * 2 + "\n" + " 15.000000 " * 3 + "\n")
        self.assertEqual(result.rank_stdout[2] + result.rank_stdout[3], "")
        expected = header("Ring Reduce-Scatter", type=0, operation=2, elements=10, iterations=1,
                          steps=2, step_size=4, print_result=1)
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [10, 14])

    def test_all_gather_blocks_at_each_size(self):
        # One line per block from printRank, at every size of a stepped run.
        result = run(2, ["-o0", "-e1", "-t1x2", "-i1", "mpi", "gather"], per_rank=True)
        self.assertSucceeded(result)
        out = result.rank_stdout[0]
        expected = header("MPI All-Gather", type=5, operation=0, elements=1, iterations=1,
                          steps=2, step_size=1, print_result=1)
        self.assertTrue(out.startswith(expected), msg=out)
        body = out[len(expected):]
        self.assertRegex(body, re.compile(
            r"^ 1\.000000 \n 2\.000000 \n" + harness.TIMING.replace(r"(\d+)", "1", 1)
            + r" 1\.000000  1\.000000 \n 2\.000000  2\.000000 \n"
            + harness.TIMING.replace(r"(\d+)", "2", 1) + "$"))
        self.assertEqual(result.rank_stdout[1], "")


if __name__ == "__main__":
    harness.main()
