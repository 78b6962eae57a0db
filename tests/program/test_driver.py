"""The timing loop and the result print-out of the real program."""
from program import harness
from program.harness import header, printed_values, run, run_test_routine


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


class TimedInterval(harness.ProgramTest):
    # The routines of these runs are the tests' own (wrong_routine.cpp). The
    # bounds are wide: a loaded machine makes calls slower, never faster.

    def test_reports_the_shortest_call_including_the_other_processes(self):
        # Only the last process sleeps, 600, 40 and 300 ms in the three calls:
        # the figure is the 40 ms call, as process 0 sees it through the
        # closing barrier; the first call's, the last's or a mean would be
        # 300 ms or more, and a clock read before the barrier next to nothing.
        result = run_test_routine(2, "timed-calls", ["-p", "-i3", "-e1", "ring", "gather"])
        self.assertSucceeded(result)
        [ms] = self.assertTimings(result.stdout, [1], short=True)
        self.assertGreaterEqual(ms, 40.0)
        self.assertLess(ms, 250.0)

    def test_interval_starts_after_the_opening_barrier(self):
        # Process 1 comes 300 ms late to every call, as it leaves the barrier
        # after the previous call (verification's, then the timed ones') that
        # late. Process 0 waits for it in the opening barrier, outside the
        # interval; an interval started before that barrier would hold the
        # 300 ms in every call.
        result = run_test_routine(2, "late-start", ["-p", "-v", "-i3", "-e1", "ring", "gather"])
        self.assertSucceeded(result)
        [ms] = self.assertTimings(result.stdout, [1], short=True)
        self.assertLess(ms, 150.0)


class ResultPrintout(harness.ProgramTest):
    def test_print_rank_prints_every_call_and_the_verification(self):
        # 2^rank inputs on three processes sum to 7; -v adds one print-out of
        # the pseudo-random verification input before the timed calls.
        result = run(3, ["-v", "-o1", "-e2", "-i2", "mpi", "reduce"], per_rank=True)
        self.assertSucceeded(result)
        lines = result.rank_stdout[1].splitlines()
        self.assertEqual(len(lines), 3, msg=result.rank_stdout[1])
        verified = printed_values(lines[0])
        self.assertEqual(len(verified), 2, msg=lines[0])
        self.assertTrue(all(v == int(v) >= 0 for v in verified), msg=lines[0])
        self.assertEqual([printed_values(line) for line in lines[1:]], [[7.0, 7.0]] * 2)
        self.assertEqual(result.rank_stdout[2], "")
        expected = header("MPI Reduce", type=5, operation=1, elements=2, iterations=2,
                          print_result=1, verify=1) + "Subroutine verified correct!\n"
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [2])

    def test_element_ten_and_the_blocking_form(self):
        # -r: every input element is 10.0, so four processes sum to 40; -b
        # picks the blocking form; -o3 names the printing process.
        result = run(4, ["-r", "-o3", "-e2", "-i1", "-b", "ring", "reduce"], per_rank=True)
        self.assertSucceeded(result)
        self.assertEqual([printed_values(line) for line in result.rank_stdout[3].splitlines()],
                         [[40.0, 40.0]])
        expected = header("Ring Reduce", type=0, operation=1, elements=2, iterations=1,
                          print_result=1, element_ten=1, blocking=1)
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [2])
        for rank in (1, 2):
            self.assertEqual(result.rank_stdout[rank], "", msg=f"rank {rank}")

    def test_reduce_scatter_counts_follow_the_size(self):
        # Four processes, sizes 10 and 14: two and then three elements of 15
        # each; the elements past 4 * (n / 4) belong to no process.
        result = run(4, ["-o1", "-e10", "-t4x2", "-i1", "ring", "redscat"], per_rank=True)
        self.assertSucceeded(result)
        self.assertEqual([printed_values(line) for line in result.rank_stdout[1].splitlines()],
                         [[15.0] * 2, [15.0] * 3])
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
        lines = out[len(expected):].splitlines(keepends=True)
        self.assertEqual(len(lines), 6, msg=out)
        self.assertEqual([printed_values(line) for line in lines[0:2] + lines[3:5]],
                         [[1.0], [2.0], [1.0, 1.0], [2.0, 2.0]])
        self.assertTimings(lines[2] + lines[5], [1, 2])
        self.assertEqual(result.rank_stdout[1], "")


if __name__ == "__main__":
    harness.main()
