"""scripts/tune.py's options: every bad one is one line on standard error and exit status 2,
before anything runs; a missing program is one line and exit status 1."""
import os
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
TUNE = os.path.join(SOURCE, "scripts", "tune.py")


def tune(*args, env=None):
    return subprocess.run([sys.executable, TUNE, *args], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL, env=env)


class OptionsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tune-options-")
        self.out = os.path.join(self.scratch.name, "out")
        self.file = os.path.join(self.scratch.name, "a-file")
        with open(self.file, "w"):
            pass

    def tearDown(self):
        self.scratch.cleanup()

    def assertRefused(self, args, words, status=2):
        done = tune(*args)
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("tune: "), lines[0])
        for word in words:
            self.assertIn(word, lines[0])

    def test_bad_options(self):
        out = ["--out", self.out]
        cases = [
            ("unknown operation", out + ["--operations", "reduce,allreduce"],
             ["--operations", "'allreduce'"]),
            ("no operation", out + ["--operations", ","], ["--operations"]),
            ("empty size list", out + ["--sizes", ""], ["--sizes"]),
            ("size list of commas", out + ["--sizes", ",,"], ["--sizes"]),
            ("size range that gives no size", out + ["--sizes", "10:1:2"], ["--sizes"]),
            ("no --out", ["--np", "4"], ["--out"]),
            ("--out under a file", ["--out", os.path.join(self.file, "dir")],
             ["--out", "a-file"]),
            ("--out is a file", ["--out", self.file], ["--out"]),
            ("process count 0", out + ["--np", "0,4"], ["--np"]),
            ("budget 0", out + ["--budget", "0"], ["--budget"]),
            ("negative budget", out + ["--budget=-5"], ["--budget"]),
            ("unknown library", out + ["--mpi", "lam"], ["--mpi", "lam"]),
            ("unknown placement", out + ["--map-by", "core"], ["--map-by", "core"]),
            ("unknown option", out + ["--fast"], ["--fast"]),
        ]
        for what, args, words in cases:
            with self.subTest(what):
                self.assertRefused(args, words)
        # Nothing was made for a refused command line but the --out directory it names.
        self.assertFalse(os.path.exists(os.path.join(self.file, "dir")))

    @unittest.skipIf(os.geteuid() == 0, "root writes into a read-only directory")
    def test_read_only_out(self):
        locked = os.path.join(self.scratch.name, "locked")
        os.mkdir(locked, 0o500)
        self.assertRefused(["--out", locked], ["--out", "locked"])

    def test_a_missing_program_is_one_line_and_status_1(self):
        self.assertRefused(["--out", self.out, "--gather", "/nonexistent/gather"],
                           ["/nonexistent/gather"], status=1)

    def test_check_command(self):
        """--check-command times a command from a clean shell with env.sh and without; a
        command that fails is one line and exit status 2."""
        os.makedirs(self.out)
        with open(os.path.join(self.out, "env.sh"), "w") as f:
            f.write("export GATHER_CHECK_PAUSE=1\n")
        # The caller's variable must not reach the command: the shell is clean.
        caller = dict(os.environ, GATHER_CHECK_CALLER="leaked")
        check = ['test -z "$GATHER_CHECK_CALLER" && sleep "${GATHER_CHECK_PAUSE:-0}"']
        done = tune("--out", self.out, "--launches", "6", "--check-command", *check, env=caller)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        self.assertIn("medians of 6 launches each, alternating", lines[0])
        # sleep 1 against sleep 0: at least a second against what a shell takes to start.
        self.assertTrue(lines[1].startswith("tune: with env.sh over without: "), lines[1])
        self.assertTrue(lines[1].endswith(": slower with env.sh beyond noise"), lines[1])
        ratio = float(lines[1].split()[5])
        self.assertGreater(ratio, 1.5)
        cases = [
            ("fails both ways", "echo broken >&2; exit 3", ["exit status 3", "broken"]),
            ("fails with env.sh only", 'test -z "$GATHER_CHECK_PAUSE"',
             ["failed with env.sh", "exit status 1"]),
            ("not found", "/nonexistent/program", ["exit status 127"]),
        ]
        for what, command, words in cases:
            with self.subTest(what):
                self.assertRefused(["--out", self.out, "--launches", "3", "--check-command",
                                    command], words)
        self.assertRefused(["--out", os.path.join(self.scratch.name, "empty"),
                            "--check-command", "true"], ["env.sh"])

    def test_help(self):
        done = tune("--help")
        self.assertEqual(done.returncode, 0)
        for option in ("--np", "--sizes", "--operations", "--mpi", "--cluster", "--budget",
                       "--out"):
            self.assertIn(option, done.stdout)


if __name__ == "__main__":
    unittest.main()
