#!/usr/bin/env python3
"""Tests of scripts/stepcost.py on a fake cluster (fake_cluster.py): what it launches, the
figures it derives from the launches' times, where it puts the limit, and that every
cluster it brings up goes down again, also after a failed launch."""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
TOOL = os.path.join(SOURCE, "scripts", "stepcost.py")
FAKE = os.path.join(HERE, "fake_cluster.py")
FAKE_GATHER = os.path.join(HERE, "fake_gather.sh")


class StepCost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="stepcost-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.log = os.path.join(self.tmp, "log")
        self.csv = os.path.join(self.tmp, "out.csv")

    def tool(self, args, **env):
        environment = dict(os.environ, FAKE_LOG=self.log,
                           FAKE_STATE=os.path.join(self.tmp, "state.json"),
                           **{k: str(v) for k, v in env.items()})
        return subprocess.run([sys.executable, TOOL, "--cluster-script", FAKE, "--gather",
                               "/bin/true", "--csv", self.csv, "--name", "t",
                               "--counter-wait", "0", *args],
                              capture_output=True, text=True, env=environment, timeout=120)

    def rows(self):
        with open(self.csv, newline="") as f:
            return list(csv.DictReader(f))

    def log_lines(self):
        with open(self.log) as f:
            return [line.split() for line in f]

    def test_figures_follow_the_launches_and_every_cluster_goes_down(self):
        # 1 ms per link: a latency of 2 ms, a step of one latency and a barrier of 7 ms.
        done = self.tool(["--hosts", "4,16", "--launches", "2", "--iterations", "3",
                          "--rank-cpus", "2-11", "--shaper-cpus", "12-14"],
                         FAKE_DELAY_MS=1, FAKE_BARRIER_MS=7)
        self.assertEqual(done.returncode, 0, done.stderr)
        commands = [(w[0], w[w.index("--hosts") + 1] if "--hosts" in w else "")
                    for w in self.log_lines() if w[0] in ("up", "down")]
        # Down before each up (a cluster left from before) and after its launches.
        self.assertEqual(commands, [("down", ""), ("up", "4"), ("down", ""), ("down", ""),
                                    ("up", "16"), ("down", "")])
        up = next(w for w in self.log_lines() if w[0] == "up")
        self.assertEqual(up[up.index("--rank-cpus") + 1], "2-11")
        self.assertEqual(up[up.index("--shaper-cpus") + 1], "12-14")
        rows = self.rows()
        self.assertEqual(len(rows), 2 * 2 * 2, "hosts x routines x launches")
        for r in rows:
            p, steps = int(r["hosts"]), int(r["steps"])
            self.assertEqual(steps, (p - 1) * (2 if r["type"] == "buck" else 1))
            self.assertAlmostEqual(float(r["latency_ms"]), 2.0)
            # The ring's time over its steps holds the barrier: (steps x 2 + 7) / steps / 2.
            self.assertAlmostEqual(float(r["step_latencies"]), (steps * 2 + 7) / steps / 2,
                                   places=3)
            self.assertEqual((r["rank_cpus"], r["shaper_cpus"]), ("2-11", "12-14"))
        # The summary: the bucket's extra steps leave the barrier out, exactly one latency.
        self.assertIn("| 4 | 2.000 | 13.0 | 2.17 |", done.stdout)
        self.assertIn("| 16 | 2.000 | 37.0 | 1.23 |", done.stdout)
        self.assertRegex(done.stdout, r"\| 16 \| [^\n]*\| 1\.00 \| 1\.0% \|")

    def test_the_limit_is_the_last_count_whose_step_is_one_latency(self):
        done = self.tool(["--hosts", "8,16,32,64", "--launches", "1"], FAKE_SLOW_FROM=32,
                         FAKE_SLOW_FACTOR=1.5)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("costs at most 1.25 L up to 16 hosts; at 32 hosts more.", done.stdout)
        again = self.tool(["--from-csv", self.csv, "--print-limit"])
        self.assertEqual((again.returncode, again.stdout), (0, "16\n"))
        # Within the tolerance everywhere: the largest count.
        self.csv = os.path.join(self.tmp, "even.csv")
        even = self.tool(["--hosts", "8,16", "--launches", "1"], FAKE_SLOW_FROM=8,
                         FAKE_SLOW_FACTOR=1.2)
        self.assertIn("costs at most 1.25 L up to 16 hosts.", even.stdout)

    def test_with_bytes_a_step_is_judged_against_its_one_element_cost(self):
        # The 1-element steps are one latency everywhere; with 1000 elements a step costs
        # 1.2 times that from 32 hosts and 1.5 times from 64: within 1.25 up to 32.
        common = ["--hosts", "8,32,64", "--launches", "2", "--rank-cpus", "2-11"]
        env = dict(FAKE_BARRIER_MS=7, FAKE_BYTES_SLOW_FROM=32, FAKE_BYTES_FACTOR=1.2)
        self.assertEqual(self.tool([*common, "--label", "one"], **env).returncode, 0)
        env.update(FAKE_BYTES_SLOW_FROM=64, FAKE_BYTES_FACTOR=1.5)
        done = self.tool([*common, "--label", "bytes", "--elements", "1000", "--types", "ring"],
                         **env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual({r["elements"] for r in self.rows()}, {"1", "1000"})
        runs = [w for w in self.log_lines() if w[0] == "run"]
        self.assertEqual({w[w.index("-p") + 1] for w in runs}, {"-e1", "-e1000"})
        # The ring at 64 hosts: (63 x 2 x 1.5 + 7) / (63 x 2 + 7) = 1.47 times its 1-element
        # time; at 8 and 32 the same as with 1 element.
        self.assertIn("| 64 | 2.000 | 196.0 | 1.56 | (2 launches) | 1.47 |", done.stdout)
        self.assertIn("With 1000 elements a step costs at most 1.25 times its cost with 1 "
                      "element up to 32 hosts; at 64 hosts more.", done.stdout)
        for args, out in [(["--print-bytes-limit"], "1000 32\n"),
                          (["--print-limit", "--label", "bytes"], "32\n"),
                          (["--print-limit"], "64\n")]:
            with self.subTest(args=args):
                again = self.tool(["--from-csv", self.csv, *args])
                self.assertEqual((again.returncode, again.stdout), (0, out), again.stderr)
        # Another configuration's 1-element figures are no reference: other links.
        self.csv = os.path.join(self.tmp, "apart.csv")
        self.tool([*common, "--label", "one"], FAKE_BARRIER_MS=7)
        self.tool(["--hosts", "8", "--launches", "1", "--delay", "2", "--label", "b",
                   "--elements", "1000", "--types", "ring"], FAKE_BARRIER_MS=7)
        apart = self.tool(["--from-csv", self.csv, "--print-bytes-limit"])
        self.assertEqual((apart.returncode, apart.stdout), (0, "\n"), apart.stderr)

    def test_a_failed_launch_ends_with_one_line_and_takes_the_cluster_down(self):
        done = self.tool(["--hosts", "4,8", "--launches", "1"], FAKE_FAIL_HOSTS=8)
        self.assertEqual(done.returncode, 1)
        errors = [l for l in done.stderr.splitlines() if not l.startswith("stepcost: [")
                  and "done (down in" not in l]
        self.assertEqual(len(errors), 1, done.stderr)
        self.assertRegex(errors[0], r"^stepcost: launch failed: .*: a rank died$")
        self.assertEqual(self.log_lines()[-1][0], "down", "the cluster stays up")
        # What was measured before stays in the CSV.
        self.assertEqual({r["hosts"] for r in self.rows()}, {"4"})

    def test_launches_read_rank_0_alone_and_keep_a_figure_hung_in_finalize(self):
        # Every rank of the fake prints a timing line (the others 999 ms); the first launch
        # then hangs after its figure, as a launch hung in MPI_Finalize does.
        for hang, wanted in (("0", 2), ("1", 1)):
            with self.subTest(hang=hang):
                if os.path.exists(self.csv):
                    os.remove(self.csv)
                started = time.monotonic()
                done = self.tool(["--hosts", "3", "--launches", str(wanted), "--types", "ring",
                                  "--gather", FAKE_GATHER], FAKE_DELAY_MS=1, FAKE_BARRIER_MS=7,
                                 FAKE_RUN_RANKS=1, FAKE_HANG=hang)
                self.assertEqual(done.returncode, 0, done.stderr)
                run = next(w for w in self.log_lines() if w[0] == "run")
                job = run[run.index("-np") + 2:]
                # Only rank 0's standard output kept (the log splits its script at
                # blanks), then the program's words as before.
                self.assertEqual((job[:2], job[-7]), (["sh", "-c"], "rank0-stdout"))
                self.assertEqual(job[-6:], [FAKE_GATHER, "-p", "-e1", "-i5", "ring", "reduce"])
                rows = self.rows()
                self.assertEqual(len(rows), wanted)
                # 2 steps of 2 ms and the barrier's 7: rank 0's figure, never another's.
                self.assertEqual({r["time_ms"] for r in rows}, {"11.000000"})
        # The hung launch was ended after the finalize grace, well before its minute.
        self.assertLess(time.monotonic() - started, 55)

    def test_bad_input_is_one_line_and_exit_status_2(self):
        for args, text in [(["--types", "ring,fan"], "unknown routine 'fan'"),
                           (["--types", "buck"], "the ring is the measure"),
                           (["--hosts", "0"], "'0' is not a process count"),
                           (["--rank-cpus", "2;3"], "is not a list of cores")]:
            with self.subTest(args=args):
                done = self.tool(args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(text, done.stderr)


if __name__ == "__main__":
    unittest.main()
