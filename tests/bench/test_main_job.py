"""Tests of scripts/main_job.py, the main job of scripts/run.sh, on the fake launcher
(fake_mpirun.py) over the sweep tests' fixture registry: the routines launched, the
repetition until the fastest groups settle or the budget is spent, the tables and the
lines that name the groups, and the refusals of bad options."""
import csv
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from bench.test_sweep import FAKE, SOURCE, FakeLauncherCase, fixture_registry

MAIN_JOB = os.path.join(SOURCE, "scripts", "main_job.py")


class MainJobTest(FakeLauncherCase):
    """scripts/main_job.py, the main job of scripts/run.sh, on the fake launcher."""

    def main_job(self, args, env=None, types=None, operations=None):
        """The main job over the fixture registry, or only its routines of the TYPE words
        and operations given."""
        if types or operations:
            data = fixture_registry()
            data["routines"] = [r for r in data["routines"]
                                if r["type"] in (types or [r["type"]])
                                and r["operation"] in (operations or [r["operation"]])]
            with open(self.registry, "w") as f:
                json.dump(data, f)
        environment = dict(os.environ, FAKE_LOG=self.log, GATHER_REGISTRY=self.registry,
                           **(env or {}))
        return subprocess.run([sys.executable, MAIN_JOB, "--np", "4", "--gather", FAKE,
                               "--mpirun", f"{sys.executable} {FAKE}", "--csv", self.csv] + args,
                              capture_output=True, text=True, env=environment, timeout=240)

    @staticmethod
    def table_of(out, title):
        text = out.split(f"\n{title} on 4 processes: ")[1].split("\n\n")[0]
        ranked = [line.split() for line in text.splitlines() if line[:3].strip().isdigit()]
        return text, ranked

    def test_every_routine_verified_and_ranked_and_the_budget_stop_said(self):
        # A budget spent at once stops the job after its first round, which always runs
        # in full: every routine once, nothing decided, every cell open with all routines.
        done = self.main_job(["--budget", "0.001", "--seed", "11"])
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        self.assertTrue(all(c["np"] == 4 for c in calls))
        self.assertTrue(all("-v" in c["words"] for c in calls), "every routine verified")
        self.assertTrue(all(c["words"][:3] == ["-p", "-e1000", "-i10"] and
                            "-t999000x2" in c["words"] for c in calls), calls[0])
        # The fixture at 4 processes: 12 all-gathers, 11 all-reduces (no pipe2: the same
        # routines as pipe's), 12 reduce-scatters, each launched once.
        launched = sorted((c["words"][-1], " ".join(c["words"][5:-1])) for c in calls)
        self.assertEqual(len(launched), 35)
        self.assertEqual(len(set(launched)), 35)
        self.assertNotIn(("reduce", "pipe2"), launched)
        self.assertIn(("redscat", "-b ring"), launched)
        self.assertIn("the same routine as its pipe counterpart", done.stderr)
        self.assertIn("main job: 0 launches done, round 1, 35 of 35 contenders left", done.stderr)
        # docs/model holds no profile of the fixture's library: no bounds, said once.
        self.assertIn("main job: no profile for 4 processes on shared memory under Fake MPI 1.0 "
                      "in docs/model: no bound (--profile FILE names one)\n", done.stderr)
        self.assertNotIn("bound", done.stdout)

        out = done.stdout
        self.assertIn("3 launches of each in shuffled order (seed 11; --seed 11 shuffles alike)",
                      out)
        titles = [line.split(":")[0] for line in out.splitlines() if "over the library" in line]
        self.assertEqual(titles, ["all-gather on 4 processes", "all-reduce on 4 processes",
                                  "reduce-scatter on 4 processes"])
        text, ranked = self.table_of(out, "all-reduce")
        labels = [fields[1] for fields in ranked]
        # The fake's costs per TYPE word: rec 0.25, ring 0.5, bidir 0.75, mpi 1, fan 2,
        # pipe 4 times the library's; both forms alike, ties by name.
        order = ["b_rec", "rec", "b_ring", "ring", "b_bidir", "bidir", "mpi", "b_fan", "fan",
                 "b_pipe", "pipe"]
        self.assertEqual(labels, order)
        by_label = {fields[1]: fields[2:] for fields in ranked}
        # launches, then at 1000 and at 10^6: ms (marked), the range in parentheses (one
        # launch: too few for an interval), the ratio; the library's row has no ratio.
        self.assertEqual(by_label["ring"][0], "1")
        self.assertEqual(by_label["ring"][3], "0.50")
        self.assertEqual(by_label["ring"][6], "0.50")
        self.assertEqual(len(by_label["mpi"]), 5)
        self.assertEqual(by_label["mpi"][3], "3000.0030*")
        self.assertEqual(by_label["mpi"][4], "(3000.0030-3000.0030)")
        for n in (1000, 1000000):
            self.assertIn(f"    fastest at {n} elements: {', '.join(order)} (tied within "
                          f"noise, 95%)", text)
        self.assertIn("    (low-high): the range of fewer than 6 launches, too few for a 95% "
                      "interval", text)
        self.assertIn("35 routines verified and timed in 35 launches (1 round, ", out)
        self.assertEqual(out.splitlines()[-1],
                         "The budget of 0.001 s is spent after 35 launches in 1 round: 6 of 6 "
                         "cells still open (more launches may split their groups): all-gather "
                         "on 4 processes at 1000 and 1000000 elements; all-reduce on 4 processes "
                         "at 1000 and 1000000 elements; reduce-scatter on 4 processes at 1000 "
                         "and 1000000 elements.")
        rows = self.rows()
        self.assertEqual(len(rows), 70, "the CSV holds both sizes of every routine")
        self.assertEqual({(r["launches"], r["ci_low_ms"], r["fastest_group"]) for r in rows},
                         {("1", "", "1")})

    def test_routines_shown_slower_are_dropped_and_the_fastest_named(self):
        # rec 0.25, ring 0.5, mpi 1; blocking forms 1.5 times slower; 2% noise: at the
        # first look (4 launches each) every routine is far from rec, beyond noise, and
        # the job ends settled. With a threshold of 70%, b_rec (50% slower) cannot differ
        # from rec but ties with it (its interval lies within 70%); ring, 2 times, differs.
        for threshold, group in (("3", ["rec"]), ("70", ["rec", "b_rec"])):
            with self.subTest(threshold=threshold):
                if os.path.exists(self.log):
                    os.remove(self.log)
                done = self.main_job(["--seed", "5", "--threshold", threshold],
                                     {"FAKE_NOISE": "0.02", "FAKE_BLOCKING": "1.5"},
                                     types=("ring", "rec", "mpi"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(self.calls()), 15 * 4)
                line = group[0] if len(group) == 1 else \
                    f"{', '.join(group)} (tied within noise, 95%)"
                for title in ("all-gather", "all-reduce", "reduce-scatter"):
                    text, ranked = self.table_of(done.stdout, title)
                    self.assertEqual([fields[1] for fields in ranked],
                                     ["rec", "b_rec", "ring", "b_ring", "mpi"])
                    self.assertEqual({fields[2] for fields in ranked}, {"4"})
                    marked = [fields[1] for fields in ranked if fields[3].endswith("*")]
                    self.assertEqual(marked, group)
                    self.assertIn(f"    fastest at 1000 elements: {line}\n", text)
                    self.assertIn(f"    fastest at 1000000 elements: {line}\n", text)
                self.assertRegex(done.stdout, r"\n15 routines verified and timed in 60 launches "
                                              r"\(4 rounds, \d+:\d\d\)\.\n$")
                rows = self.rows()
                self.assertEqual(len(rows), 30)
                self.assertEqual({r["type"] for r in rows if r["fastest_group"] == "1"},
                                 {g.removeprefix("b_") for g in group})
                self.assertEqual({r["launches"] for r in rows}, {"4"})

    def test_ties_are_named_fastest_first_and_settle_within_the_threshold(self):
        # ring costs what rec does, launches spread by 0.2%: at the first look (after the 6
        # rounds asked for) the blocking forms (2 times) and mpi (4 times) are out, and ring
        # and rec tie within 3%, so the job ends there, settled; each size names both,
        # fastest first.
        done = self.main_job(["--seed", "8", "--repeats", "6"],
                             {"FAKE_NOISE": "0.002", "FAKE_BLOCKING": "2",
                              "FAKE_COST": "ring:0.25"},
                             types=("ring", "rec", "mpi"), operations=("reduce",))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.calls()), 5 * 6)
        rows = {(r["type"], r["form"], r["elements"]): r for r in self.rows()}
        for n in ("1000", "1000000"):
            ring, rec = rows[("ring", "non-blocking", n)], rows[("rec", "non-blocking", n)]
            first, second = sorted((ring, rec), key=lambda r: float(r["median_ms"]))
            self.assertIn(f"    fastest at {n} elements: {first['type']}, {second['type']} "
                          f"(tied within noise, 95%)", done.stdout)
            # 6 launches: the interval of the median from the smallest to the largest.
            self.assertEqual((ring["ci_low_ms"], ring["ci_high_ms"]),
                             (ring["min_ms"], ring["max_ms"]))
            self.assertEqual({r["fastest_group"] for k, r in rows.items() if k[2] == n
                              and r is not ring and r is not rec}, {"0"})
        self.assertRegex(done.stdout, r"\n5 routines verified and timed in 30 launches "
                                      r"\(6 rounds, \d+:\d\d\)\.\n$")

    def test_bounds_beside_the_medians_and_a_warning_naming_the_term(self):
        # The 4-process profile of docs/model with its copy rate set far too slow (1 ms an
        # element): every all-gather lies below its bound, which the copy term sets; the
        # all-reduce and reduce-scatter bounds place at the add rate and stay as they were.
        with open(os.path.join(SOURCE, "docs", "model", "profile-shm-p4.json")) as f:
            profile = json.load(f)
        rates = profile["compute"]["copy_ns_per_element"]
        profile["compute"]["copy_ns_per_element"] = {k: 1e6 for k in rates}
        path = os.path.join(self.tmp, "slow.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        done = self.main_job(["--budget", "0.001", "--seed", "11", "--profile", path])
        self.assertEqual(done.returncode, 0, done.stderr)
        warnings = [l for l in done.stderr.splitlines() if l.startswith("main job: warning: ")]
        # 12 all-gather routines at both sizes, and nothing else.
        self.assertEqual(len(warnings), 24, done.stderr)
        self.assertTrue(all(l.startswith("main job: warning: all-gather ") and
                            "(copy: placing received data)" in l for l in warnings), warnings)
        self.assertIn("main job: warning: all-gather ring at 1000000 elements: median 1500 ms, "
                      "up to 1500 ms, lies below its bound of 3e+06 ms (copy: placing received "
                      "data)", done.stderr)
        text, ranked = self.table_of(done.stdout, "all-gather")
        self.assertIn("    bound at 1000 elements: 3000 ms, placing received data: 3000 "
                      "elements received per process", text)
        # All-reduce: 2 latencies of 0.8143 us at 1000 elements; at 10^6, 1.5 x 10^6
        # received, 1048576 in cache at 0.17732 ns and the rest at 0.97165 ns: 0.62456 ms.
        text, ranked = self.table_of(done.stdout, "all-reduce")
        self.assertIn("x mpi  x bound", text)
        self.assertIn("    bound at 1000 elements: 0.0016286 ms, dependency depth: ceil(log2 4) "
                      "= 2 latencies of 0.8143 us", text)
        self.assertIn("    bound at 1000000 elements: 0.62456 ms, placing received data", text)
        ring = next(fields for fields in ranked if fields[1] == "ring")
        # launches, then per size ms, range, x mpi, x bound: 1.5015 / 0.0016286, 1500 / 0.62456.
        self.assertEqual((ring[6], ring[10]), ("922", "2402"))
        rows = self.rows_with_bounds()
        self.assertEqual({(r["operation"], r["bound_term"]) for r in rows},
                         {("gather", "copy"), ("reduce", "depth"), ("reduce", "copy"),
                          ("redscat", "depth"), ("redscat", "copy")})
        self.assertEqual({r["bound_ms"] for r in rows if r["operation"] == "gather"},
                         {"3000", "3e+06"})

    def rows_with_bounds(self):
        """The CSV's rows, whose header has the bound's columns."""
        with open(self.csv, newline="") as f:
            return list(csv.DictReader(f))

    def test_bad_options_give_one_line_and_exit_2(self):
        for args, expected in ((["--budget", "0"], "'0' is not a number of seconds above 0"),
                               (["--threshold", "-1"], "'-1' is not a percentage"),
                               (["--seed", "x"], "'x' is not a whole number of at least 0"),
                               (["--repeats", "0"], "'0' is not a whole number of at least 1"),
                               (["--np", "0"], "'0' is not a whole number of at least 1"),
                               (["--launches", "3"], "unrecognized arguments: --launches")):
            with self.subTest(args=args):
                done = self.main_job(args)
                self.assert_refused(done, 2, "main job: ", expected)
                self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
