"""The command line as the program's user meets it: usage text after an
error, the blank line, the header and the settings block."""
from program import harness
from program.harness import USAGE_FIRST_LINE, header, run


class UsageText(harness.ProgramTest):
    def test_command_line_errors(self):
        # (processes, words, whether the blank line comes first). The text
        # itself is the parser's (pinned by its unit test): every error prints
        # the same one, on process 0 only.
        cases = [
            (1, ["gather"], False),
            (2, ["-x", "-e10", "ring", "gather"], True),
            (1, ["-p", "Ring", "gather"], False),
            (2, ["-t100", "mpi", "reduce"], True),
        ]
        usage = None
        for np, words, blank in cases:
            with self.subTest(words=words):
                result = run(np, words, per_rank=True)
                self.assertEqual(result.returncode, 1, msg=result.stderr)
                out = result.rank_stdout[0]
                if blank:
                    self.assertTrue(out.startswith("\n"), msg=out)
                    out = out[1:]
                self.assertTrue(out.startswith(USAGE_FIRST_LINE), msg=out)
                if usage is None:
                    usage = out
                self.assertEqual(out, usage)
                for rank in range(np):
                    self.assertEqual(result.rank_stderr[rank], "", msg=f"rank {rank}")
                    if rank:
                        self.assertEqual(result.rank_stdout[rank], "", msg=f"rank {rank}")


class Header(harness.ProgramTest):
    def test_defaults(self):
        result = run(3, ["ring", "gather"], per_rank=True)
        self.assertSucceeded(result)
        expected = header("Ring All-Gather", type=0, operation=0)
        out = result.rank_stdout[0]
        self.assertTrue(out.startswith(expected), msg=out)
        self.assertTimings(out[len(expected):], [1000])
        self.assertEqual(result.rank_stdout[1] + result.rank_stdout[2], "")

    def test_every_setting_verification_and_steps(self):
        # -p is the only setting left out: it removes the header itself.
        words = ["-e1000", "-t100x3", "-i2", "-c", "-r", "-b", "-v", "-o9", "mpi", "redscat"]
        result = run(2, words)
        self.assertSucceeded(result)
        expected = header("MPI Reduce-Scatter", type=5, operation=2, iterations=2, steps=3,
                          step_size=100, print_result=1, computations=1, element_ten=1,
                          blocking=1, verify=1) + "Subroutine verified correct!\n"
        self.assertTrue(result.stdout.startswith(expected), msg=result.stdout)
        self.assertTimings(result.stdout[len(expected):], [1000, 1100, 1200])


if __name__ == "__main__":
    harness.main()
