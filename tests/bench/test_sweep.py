"""Tests of scripts/sweep.py: arguments, planning, repetition (plain and --until-settled)
and CSV on a fake launcher, and one tiny real sweep under mpirun.

The fake launcher (fake_mpirun.py) logs every call and prints timing lines whose values
are known in advance, and a fixture registry (what the build writes beside the program)
says what runs where, so the plan (who runs where, in which order) and the statistics
can be checked exactly. The real run checks the CSV's shape and the real registry against
the real program.
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
SWEEP = os.path.join(SOURCE, "scripts", "sweep.py")
FAKE = os.path.join(HERE, "fake_mpirun.py")
FAKE_OMPI_INFO = os.path.join(HERE, "fake_ompi_info.sh")
FAKE_CLUSTER = os.path.join(HERE, "fake_cluster.sh")
GATHER = os.environ.get("GATHER_EXE", "")
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
COLUMNS = ["operation", "type", "form", "processes", "elements", "bytes", "median_ms",
           "min_ms", "max_ms", "ratio_to_library", "runs", "launches", "ci_low_ms", "ci_high_ms",
           "fastest_group"]
# Across a test cluster its link profile follows; the count of launches hung in
# MPI_Finalize comes last.
LINK_COLUMNS = ["hosts", "ranks_per_host", "map_by", "delay_ms", "jitter_ms", "bandwidth_mbit", "loss_pct",
                "rtt_ms", "launcher", "rank_cpus", "shaper_cpus", "load_before", "load_after"]
HEADER = COLUMNS + ["finalize_hangs"]
CLUSTER_HEADER = COLUMNS + LINK_COLUMNS + ["finalize_hangs"]

from gathertools.bench.environment import benchmark_environment
from gathertools.bench.launching import LaunchConfig, Launcher
from gathertools.bench.plan import parse_sizes, size_groups
from gathertools.bench.registry import LIBRARY_FORM, Registry, Variant


def run_sweep(args, env=None, timeout=120):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([sys.executable, SWEEP] + args, capture_output=True, text=True,
                          env=environment, timeout=timeout)


POW2 = "a power-of-two number of processes of at least 2"


def fixture_routine(type_word, operation, form, min_processes=1, power_of_two=False,
                    needs="", same_as=None):
    prefix = "b_" if form == "blocking" else ""
    base = "pipe" if type_word == "pipe2" else type_word
    return {"type": type_word, "operation": operation, "form": form,
            "name": f"{prefix}{base}_{operation}", "min_processes": min_processes,
            "power_of_two": power_of_two, "needs": needs, "same_as": same_as}


def fixture_registry():
    """The registry's shape with rules of its own: bidir and rec on powers of two, pipe2
    all-gather too and otherwise pipe's routines but for reduce-scatter, and one rule no
    real routine has (blocking ring reduce-scatter on 4 or more), which the sweep can only
    have learnt from the file."""
    routines = []
    for type_word in ("ring", "fan", "bidir", "rec", "pipe", "pipe2", "mpi"):
        for op in ("gather", "reduce", "redscat"):
            if type_word == "mpi":
                routines.append(fixture_routine("mpi", op, "library"))
                continue
            for form in ("non-blocking", "blocking"):
                rule = {}
                if type_word in ("bidir", "rec") or (
                        type_word == "pipe2" and op == "gather" and form == "non-blocking"):
                    rule = {"min_processes": 2, "power_of_two": True, "needs": POW2}
                if type_word == "ring" and op == "redscat" and form == "blocking":
                    rule = {"min_processes": 4, "needs": "at least 4 processes"}
                if type_word == "pipe2" and (form == "blocking" or op == "reduce"):
                    rule["same_as"] = "pipe"
                routines.append(fixture_routine(type_word, op, form, **rule))
    return {"library": "Fake MPI 1.0", "operations": ["gather", "reduce", "redscat"],
            "routines": routines}


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


class SizesTest(unittest.TestCase):
    def test_sizes_and_launch_groups(self):
        cases = [
            # sizes argument, sizes, groups measured by one launch each
            ("1:1000000:10", [1, 10, 100, 1000, 10000, 100000, 1000000],
             [(1, 10), (100, 1000), (10000, 100000), (1000000,)]),
            ("1000,3000,2000,5000", [1000, 2000, 3000, 5000], [(1000, 2000, 3000), (5000,)]),
            ("7", [7], [(7,)]),
            ("2:20:3", [2, 6, 18], [(2, 6), (18,)]),
            ("0,5,10,15", [0, 5, 10, 15], [(0, 5, 10, 15)]),
        ]
        for text, sizes, groups in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_sizes(text), sizes)
                self.assertEqual(size_groups(sizes), groups)


class FakeLauncherCase(unittest.TestCase):
    """Sweeps on the fake launcher, in a temporary directory."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sweep-test-")
        self.log = os.path.join(self.tmp, "calls.jsonl")
        self.csv = os.path.join(self.tmp, "out.csv")
        self.registry = os.path.join(self.tmp, "registry.json")
        with open(self.registry, "w") as f:
            json.dump(fixture_registry(), f)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fake_sweep(self, args, env=None, launcher=f"{sys.executable} {FAKE}"):
        """The sweep on the fake launcher (launcher None: none named)."""
        base = ["--gather", FAKE, "--csv", self.csv, "--timeout", "60", "--ompi-info",
                FAKE_OMPI_INFO] + (["--mpirun", launcher] if launcher else [])
        return run_sweep(base + args,
                         dict(env or {}, FAKE_LOG=self.log, GATHER_REGISTRY=self.registry))

    def assert_refused(self, done, status, prefix, expected):
        """One line on standard error, the exit status, and nothing launched."""
        self.assertEqual(done.returncode, status, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        self.assertIn(expected, lines[0])
        self.assertEqual(self.calls(), [], "nothing may be launched")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def rows(self):
        table = read_csv(self.csv)
        self.assertEqual(table[0], HEADER)
        return [dict(zip(HEADER, row)) for row in table[1:]]


class ArgumentErrorTest(FakeLauncherCase):
    def test_bad_arguments_give_one_line_and_exit_2_other_errors_exit_1(self):
        # Words the command line alone refuses: exit status 2; what the program, its
        # registry, the library or the files refuse: 1.
        cases = [
            (["--np", "0"], 2, "'0' is not a process count"),
            (["--np", "2,x"], 2, "'x' is not a process count"),
            (["--sizes", "10:1:2"], 2, "need 1 <= MIN <= MAX"),
            (["--sizes", "1:100:1"], 2, "FACTOR must be greater than 1"),
            (["--sizes", "1:100"], 2, "MIN:MAX:FACTOR"),
            (["--sizes", "10,ten"], 2, "'ten' is not a whole number"),
            (["--sizes", "3000000000"], 2, "more than gather takes"),
            (["--operations", "allgather"], 2, "unknown operation 'allgather'"),
            (["--forms", "sync"], 2, "unknown form 'sync'"),
            (["--repeats", "0"], 2, "'0' is not a whole number of at least 1"),
            (["--iterations", "-3"], 2, "'-3' is not a whole number of at least 1"),
            (["--bogus"], 2, "unrecognized arguments: --bogus"),
            (["--until-settled", "--budget", "0"], 2, "'0' is not a number of seconds above 0"),
            (["--until-settled", "--budget", "-5"], 2, "'-5' is not a number of seconds above 0"),
            (["--until-settled", "--budget", "inf"], 2, "'inf' is not a number of seconds"),
            (["--threshold", "-1"], 2, "'-1' is not a percentage from 0 to below 100"),
            (["--threshold", "x"], 2, "'x' is not a percentage"),
            (["--until-settled", "--seed", "-1"], 2, "'-1' is not a whole number of at least 0"),
            (["--budget", "60"], 2, "--budget needs --until-settled"),
            (["--seed", "4"], 2, "--seed needs --until-settled"),
            (["--types", "ring,Ring"], 1, "unknown TYPE word 'Ring'"),
            (["--types", "buck"], 1, "unknown TYPE word 'buck'"),  # not in the fixture
            (["--mpi-algorithms", "nosuch"], 1, "no algorithm 'nosuch'"),
            (["--mpi-algorithms", "allgather:rabenseifner"], 1, "no algorithm 'rabenseifner'"),
            (["--gather", "/nonexistent/gather"], 1,
             "gather program '/nonexistent/gather' not found"),
            (["--mpirun", "/nonexistent/mpirun"], 1,
             "MPI launcher '/nonexistent/mpirun' not found"),
            (["--from-csv", "/nonexistent.csv"], 1, "cannot read /nonexistent.csv"),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                self.assert_refused(self.fake_sweep(args), status, "sweep: ", expected)


class PlanTest(FakeLauncherCase):
    def test_routines_are_skipped_by_the_registrys_rules_once_with_a_note(self):
        done = self.fake_sweep(["--np", "2,3,4", "--types", "ring,rec,bidir,pipe2",
                                "--operations", "gather,redscat", "--sizes", "8",
                                "--repeats", "1", "--quiet"])
        self.assertEqual(done.returncode, 0, done.stderr)
        notes = [l for l in done.stderr.splitlines() if "skipping" in l]
        self.assertEqual(notes, ["sweep: skipping b_bidir, b_rec, bidir, pipe2 (gather), rec "
                                 "on 3 processes: needs a power-of-two number of processes of "
                                 "at least 2",
                                 "sweep: skipping b_ring (redscat) on 2, 3 processes: needs at "
                                 "least 4 processes"])
        launched = {(c["np"], c["words"][-3] == "-b", c["words"][-2], c["words"][-1])
                    for c in self.calls()}
        for np in (2, 3, 4):
            for blocking in (False, True):
                for op in ("gather", "redscat"):
                    for type_word in ("ring", "rec", "bidir", "pipe2"):
                        # The fixture's rules; pipe2's blocking forms run pipe's routines
                        # but are timed here, pipe not being swept.
                        allowed = (np != 3 or type_word == "ring" or (
                            type_word == "pipe2" and (blocking or op == "redscat"))) and not (
                            type_word == "ring" and op == "redscat" and blocking and np < 4)
                        with self.subTest(np=np, blocking=blocking, op=op, type=type_word):
                            self.assertEqual((np, blocking, type_word, op) in launched, allowed)
        self.assertEqual(len(self.calls()), len(launched), "each launched exactly once")

    def test_rounds_alternate_and_rows_hold_median_and_spread(self):
        done = self.fake_sweep(["--np", "2", "--types", "ring,mpi,fan", "--forms",
                                "non-blocking", "--operations", "reduce", "--sizes",
                                "1:1000:10", "--repeats", "3", "--iterations", "7"])
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        # Sizes in arithmetic pairs: two launches per routine and round.
        self.assertEqual({tuple(c["words"][:-2]) for c in calls},
                         {("-p", "-e1", "-i7", "-t9x2"), ("-p", "-e100", "-i7", "-t900x2")})
        self.assertEqual(len(calls), 3 * 3 * 2)
        # Within each round and size group all three routines run back to back, each
        # round starting with a different one.
        orders = [[c["words"][-2] for c in calls[i:i + 3]] for i in range(0, len(calls), 3)]
        for order in orders:
            self.assertEqual(sorted(order), ["fan", "mpi", "ring"])
        self.assertEqual(len({order[0] for order in orders[::2]}), 3, orders)

        rows = {(r["type"], int(r["elements"])): r for r in self.rows()}
        self.assertEqual(len(rows), 3 * 4)
        cost = {"mpi": 1.0, "ring": 0.5, "fan": 2.0}
        for (type_word, n), r in rows.items():
            with self.subTest(type=type_word, elements=n):
                unit = cost[type_word] * (n + 1) / 1000
                # The fake's three rounds give 3, 1 and 2 times the unit.
                self.assertAlmostEqual(float(r["median_ms"]), 2 * unit, places=5)
                self.assertAlmostEqual(float(r["min_ms"]), unit, places=5)
                self.assertAlmostEqual(float(r["max_ms"]), 3 * unit, places=5)
                self.assertAlmostEqual(float(r["ratio_to_library"]), cost[type_word], places=3)
                self.assertEqual(r["bytes"], str(8 * n))
                self.assertEqual(r["runs"], "3")
                self.assertEqual(r["form"], "library" if type_word == "mpi" else "non-blocking")
        # Ranked tables: fastest first, the library marked.
        table = done.stdout.split("all-reduce on 2 processes, 1000 elements")[1]
        ranked = [line.split()[1] for line in table.strip().splitlines()[2:5]]
        self.assertEqual(ranked, ["ring", "mpi", "fan"])
        self.assertIn("[18/18]", done.stderr)
        self.assertIn("left", done.stderr)

    def test_library_algorithms_are_forced_and_named(self):
        done = self.fake_sweep(["--np", "2,4", "--types", "mpi", "--operations", "gather,reduce",
                                "--sizes", "16", "--repeats", "1", "--quiet", "--mpi-algorithms",
                                "ring,two_proc,reduce:rabenseifner"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("skipping mpi[two_proc] (gather) on 4 processes: needs exactly 2 processes",
                      done.stderr)
        forced = sorted((c["np"], c["words"][-1], tuple(sorted(c["tuned"].items())))
                        for c in self.calls() if c["tuned"])
        dynamic = ("OMPI_MCA_coll_tuned_use_dynamic_rules", "1")
        self.assertEqual(forced, sorted([
            (2, "gather", (("OMPI_MCA_coll_tuned_allgather_algorithm", "4"), dynamic)),
            (2, "gather", (("OMPI_MCA_coll_tuned_allgather_algorithm", "6"), dynamic)),
            (4, "gather", (("OMPI_MCA_coll_tuned_allgather_algorithm", "4"), dynamic)),
            (2, "reduce", (("OMPI_MCA_coll_tuned_allreduce_algorithm", "4"), dynamic)),
            (2, "reduce", (("OMPI_MCA_coll_tuned_allreduce_algorithm", "6"), dynamic)),
            (4, "reduce", (("OMPI_MCA_coll_tuned_allreduce_algorithm", "4"), dynamic)),
            (4, "reduce", (("OMPI_MCA_coll_tuned_allreduce_algorithm", "6"), dynamic)),
        ]))
        names = sorted((r["operation"], r["processes"], r["type"]) for r in self.rows())
        self.assertIn(("gather", "2", "mpi[two_proc]"), names)
        self.assertIn(("reduce", "4", "mpi[rabenseifner]"), names)
        self.assertNotIn(("reduce", "2", "mpi[two_proc]"), names)
        # The fake doubles the time of forced runs: ratio 2 to the default library call.
        self.assertEqual({r["ratio_to_library"] for r in self.rows() if r["type"] != "mpi"},
                         {"2.0000"})

    def test_a_routines_own_settings_reach_its_launches_only(self):
        # What a tuner forces through MPI settings (MPICH's MPIR_CVAR_*, or coll tuned by
        # name), a Variant carries; the launcher applies it to that routine's launches.
        launcher = Launcher(LaunchConfig(gather=FAKE, launcher=f"{sys.executable} {FAKE}",
                                         timeout=60, environment=benchmark_environment()))
        launcher.environment["FAKE_LOG"] = self.log
        setting = ("OMPI_MCA_coll_tuned_allreduce_algorithm", "4")
        forced = Variant("reduce", "mpi", LIBRARY_FORM, "ring", settings=(setting,))
        plain = Variant("reduce", "mpi", LIBRARY_FORM)
        self.assertEqual(forced.label, "mpi[ring]")
        times = [launcher.run(v, 2, (16, 32), 1) for v in (forced, plain)]
        self.assertEqual([c["tuned"] for c in self.calls()], [dict([setting]), {}])
        self.assertEqual([sorted(t) for t in times], [[16, 32], [16, 32]])
        # The fake doubles the time of a launch with coll tuned settings.
        self.assertAlmostEqual(times[0][16], 2 * times[1][16], places=5)

    def test_pipe2_twins_of_pipe_are_not_timed_twice(self):
        done = self.fake_sweep(["--np", "2", "--types", "pipe,pipe2", "--sizes", "4",
                                "--repeats", "1", "--quiet"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("skipping b_pipe2, pipe2 (reduce): the same routine as its pipe counterpart",
                      done.stderr)
        pipe2 = sorted((c["words"][-3] == "-b", c["words"][-1]) for c in self.calls()
                       if c["words"][-2] == "pipe2")
        self.assertEqual(pipe2, [(False, "gather"), (False, "redscat")])

    def test_a_failed_run_keeps_the_rows_measured_before_it(self):
        done = self.fake_sweep(["--np", "2", "--types", "mpi,ring", "--forms", "non-blocking",
                                "--operations", "gather,reduce", "--sizes", "10,20",
                                "--repeats", "1"], {"FAKE_FAIL_ON_CALL": "4"})
        self.assertEqual(done.returncode, 1)
        last = done.stderr.splitlines()[-1]
        self.assertTrue(last.startswith("sweep: run failed with exit status 3: "), last)
        self.assertIn("fake failure on purpose", last)
        self.assertEqual(len(self.calls()), 4, "the sweep stops at the failure")
        rows = sorted((r["operation"], r["type"], r["elements"], r["runs"]) for r in self.rows())
        self.assertEqual(rows, [("gather", "mpi", "10", "1"), ("gather", "mpi", "20", "1"),
                                ("gather", "ring", "10", "1"), ("gather", "ring", "20", "1"),
                                ("reduce", "mpi", "10", "1"), ("reduce", "mpi", "20", "1")])

    def test_launches_raise_the_eager_limit_unless_the_caller_set_one(self):
        key = "OMPI_MCA_btl_vader_eager_limit"
        inherited = os.environ.pop(key, None)
        try:
            for env, expected in (({}, "32768"), ({key: "4096"}, "4096")):
                with self.subTest(env=env):
                    if os.path.exists(self.log):
                        os.remove(self.log)
                    done = self.fake_sweep(["--np", "2", "--types", "mpi,bidir",
                                            "--sizes", "16", "--repeats", "1", "--quiet",
                                            "--mpi-algorithms", "ring"], env)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    seen = {c["btl"].get(key) for c in self.calls()}
                    self.assertEqual(seen, {expected}, "every launch, the library's included")
        finally:
            if inherited is not None:
                os.environ[key] = inherited


    def test_pinned_launches_start_the_program_through_pin_rank(self):
        done = self.fake_sweep(["--np", "2", "--types", "ring", "--forms", "blocking",
                                "--sizes", "16", "--repeats", "1", "--quiet", "--pin", "4-5"])
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        self.assertTrue(calls)
        for call in calls:
            self.assertEqual(os.path.basename(call["program"]), "pin-rank.sh")
            self.assertEqual(call["words"][:2], ["4-5", FAKE])
        for bad in (["--pin", "4;5"], ["--pin", "4-5", "--cluster", "c1"]):
            with self.subTest(bad):
                refused = self.fake_sweep(["--np", "2", "--sizes", "16"] + bad)
                self.assertNotEqual(refused.returncode, 0)
                self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)


class PinRankTest(unittest.TestCase):
    """scripts/pin-rank.sh: the process of local rank k on the k-th core of the list."""
    SCRIPT = os.path.join(SOURCE, "scripts", "pin-rank.sh")

    def pinned(self, listing, environment):
        env = {k: v for k, v in os.environ.items()
               if k not in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID")}
        return subprocess.run(["bash", self.SCRIPT, listing, "bash", "-c", "taskset -pc $$"],
                              capture_output=True, text=True, env=dict(env, **environment),
                              timeout=30)

    def test_each_local_rank_gets_its_core_round_robin(self):
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) < 2:
            self.skipTest("needs two cores to tell them apart")
        a, b = cores[0], cores[1]
        listing = f"{a},{b}" if b != a + 1 else f"{a}-{b}"
        for environment, core in (({"OMPI_COMM_WORLD_LOCAL_RANK": "0"}, a),
                                  ({"OMPI_COMM_WORLD_LOCAL_RANK": "1"}, b),
                                  ({"OMPI_COMM_WORLD_LOCAL_RANK": "3"}, b),
                                  ({"MPI_LOCALRANKID": "2"}, a)):
            with self.subTest(environment):
                done = self.pinned(listing, environment)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.strip().rsplit(": ", 1)[-1], str(core))

    def test_refusals_are_one_line_and_exit_2(self):
        for listing, environment, message in (
                ("4;reboot", {"OMPI_COMM_WORLD_LOCAL_RANK": "0"}, "is not a list of cores"),
                ("9-4", {"OMPI_COMM_WORLD_LOCAL_RANK": "0"}, "is not a list of cores"),
                ("0", {}, "no local rank"),
                ("0", {"OMPI_COMM_WORLD_LOCAL_RANK": "x"}, "no local rank")):
            with self.subTest(listing=listing, environment=environment):
                done = self.pinned(listing, environment)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)


class UntilSettledTest(FakeLauncherCase):
    """sweep.py --until-settled: shuffled rounds, then the routines that may be fastest."""
    ARGS = ["--np", "2", "--types", "ring,rec,mpi", "--forms", "non-blocking", "--operations",
            "gather,reduce", "--sizes", "10", "--until-settled", "--quiet"]
    # 2% noise: ring, rec and mpi lie far apart, and settle at the first look.
    ENV = {"FAKE_NOISE": "0.02"}

    def launch_order(self, args):
        if os.path.exists(self.log):
            os.remove(self.log)
        done = self.fake_sweep(self.ARGS + args, self.ENV)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done, [(c["words"][-1], c["words"][-2]) for c in self.calls()]

    def test_rounds_are_shuffled_by_a_seed_that_is_said_and_repeats_the_order(self):
        # (d) Six routines (three per operation), each round a new order of all six across
        # both operations; 4 rounds, then every group is settled.
        # Without --seed a new one is drawn and said; given back, it repeats the order.
        done, order = self.launch_order([])
        seed = re.search(r"launch order shuffled with seed (\d+) \(--seed \d+ shuffles alike\)",
                         done.stderr).group(1)
        again, repeated = self.launch_order(["--seed", seed])
        self.assertEqual(repeated, order, "the same seed, the same order")
        self.assertIn(f"sweep: launch order shuffled with seed {seed} (--seed {seed} shuffles "
                      f"alike)", again.stderr)
        self.assertNotEqual(self.launch_order(["--seed", str(int(seed) + 1)])[1], order)
        units = {(op, t) for op in ("gather", "reduce") for t in ("ring", "rec", "mpi")}
        rounds = [order[i:i + 6] for i in range(0, len(order), 6)]
        self.assertEqual(len(rounds), 4)
        for r in rounds:
            self.assertEqual(set(r), units, "every round launches every routine once")
        # Seed 5's rounds are four different orders that interleave the operations.
        done, order = self.launch_order(["--seed", "5"])
        rounds = [order[i:i + 6] for i in range(0, len(order), 6)]
        self.assertEqual(len({tuple(r) for r in rounds}), 4, rounds)
        self.assertTrue(any(r[i][0] != r[i + 1][0] for r in rounds for i in (0, 1, 3, 4)))

    def test_the_budget_and_a_failed_launch_end_the_rounds_and_say_so(self):
        args = ["--np", "2", "--types", "ring,rec", "--forms", "non-blocking", "--operations",
                "reduce", "--sizes", "10", "--until-settled", "--quiet"]
        # The budget spent at once: the first round runs, then the sweep stops and names
        # the cell still open.
        done = self.fake_sweep(args + ["--budget", "0.001"], self.ENV)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.splitlines()[-1],
                         "sweep: the budget of 0.001 s is spent after 2 launches in 1 round: 1 "
                         "of 1 cells still open (more launches may split their groups): "
                         "all-reduce on 2 processes at 10 elements")
        self.assertEqual(sorted((r["type"], r["launches"], r["fastest_group"])
                                for r in self.rows()), [("rec", "1", "1"), ("ring", "1", "1")])
        # A failed launch in the second round: the rows so far, no group decided yet.
        os.remove(self.log)
        done = self.fake_sweep(args, dict(self.ENV, FAKE_FAIL_ON_CALL="4"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("run failed with exit status 3", done.stderr.splitlines()[-1])
        self.assertEqual(sorted((r["type"], r["fastest_group"]) for r in self.rows()),
                         [("rec", ""), ("ring", "")])
        self.assertEqual(sum(int(r["launches"]) for r in self.rows()), 3)

    def test_the_csv_and_the_tables_carry_the_interval_and_the_group(self):
        md = os.path.join(self.tmp, "tables.md")
        done = self.fake_sweep(["--np", "2", "--types", "ring,rec,mpi", "--forms",
                                "non-blocking", "--operations", "reduce", "--sizes", "10,20",
                                "--until-settled", "--seed", "2", "--repeats", "6",
                                "--markdown", md], {"FAKE_NOISE": "0.002", "FAKE_COST": "ring:0.25"})
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = self.rows()
        for r in rows:
            with self.subTest(type=r["type"], elements=r["elements"]):
                # 6 launches: the interval runs from the smallest to the largest launch.
                self.assertEqual((r["launches"], r["runs"]), ("6", "6"))
                self.assertEqual((r["ci_low_ms"], r["ci_high_ms"]), (r["min_ms"], r["max_ms"]))
                self.assertEqual(r["fastest_group"], "0" if r["type"] == "mpi" else "1")
        table = done.stdout.split("all-reduce on 2 processes, 10 elements")[1].split("\n\n")[0]
        ranked = [line.split() for line in table.splitlines()[2:5]]
        self.assertEqual([fields[1] for fields in ranked][2], "mpi")
        self.assertEqual(ranked[0][-1], f"{float(ranked[0][3]):.6f}-{float(ranked[0][4]):.6f}")
        first, second = ranked[0][1], ranked[1][1]
        self.assertIn(f"    fastest at 10 elements: {first}, {second} (tied within noise, 95%)",
                      table)
        with open(md) as f:
            text = f.read()
        self.assertIn("the fastest of each column in bold, the others of its fastest group "
                      "(those the launches do not tell apart from it) in italics", text)
        # ring and rec tie: at each size one is the fastest (bold), the other in italics;
        # mpi, 4 times slower, is in neither group.
        ratio_rows = {line.split(" | ")[0][2:]: line.split(" | ")[1:] for line in
                      text.split("| routine | 10 | 20 |")[1].split("\n\n")[0].splitlines()[2:]}
        for column in (0, 1):
            marks = sorted(ratio_rows[t][column].count("*") for t in ("ring", "rec"))
            self.assertEqual(marks, [2, 4], ratio_rows)
        self.assertRegex(text, r"\| \*\*mpi\*\* \| 0\.\d+ ms \| 0\.\d+ ms \|")
        self.assertIn("| # | routine | median ms | min ms | max ms | x library | launches | 95% "
                      "interval ms | fastest group |", text)
        self.assertRegex(text, r"\| 3 \| \*\*mpi\*\* \| [^|]+ \| [^|]+ \| [^|]+ \| 1\.00 \| 6 "
                               r"\| \d\.\d{4}-\d\.\d{4} \|  \|")
        # Read back from the CSV, the tables are the same.
        again = run_sweep(["--from-csv", self.csv, "--csv", os.path.join(self.tmp, "x.csv")])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, done.stdout)


class ClusterTest(FakeLauncherCase):
    """--cluster launches through cluster.sh run and records the link profile."""

    def cluster_sweep(self, name, args, launcher=None):
        return self.fake_sweep(["--cluster", name, "--cluster-script", FAKE_CLUSTER] + args,
                               {"FAKE_CLUSTER_LOG": self.cluster_log}, launcher)

    def setUp(self):
        super().setUp()
        self.cluster_log = os.path.join(self.tmp, "cluster.log")

    def test_rows_carry_the_link_profile_and_ranks_per_host(self):
        md = os.path.join(self.tmp, "tables.md")
        done = self.cluster_sweep("lab", ["--np", "2,4,6,8", "--types", "ring,mpi", "--forms",
                                          "non-blocking", "--operations", "reduce", "--sizes",
                                          "5", "--repeats", "1", "--markdown", md])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.cluster_log) as f:
            self.assertEqual(f.read().splitlines(), ["run lab"] * 8,
                             "every launch goes to the cluster")
        self.assertEqual(sorted(c["np"] for c in self.calls()), [2, 2, 4, 4, 6, 6, 8, 8])
        table = read_csv(self.csv)
        self.assertEqual(table[0], CLUSTER_HEADER)
        rows = [dict(zip(table[0], row)) for row in table[1:]]
        self.assertEqual(len(rows), 8)
        # Round-robin over 4 hosts: 2 ranks leave two hosts idle, 6 put 2 on two hosts.
        per_host = {"2": "0-1", "4": "1", "6": "1-2", "8": "2"}
        for r in rows:
            with self.subTest(processes=r["processes"], type=r["type"]):
                self.assertEqual(r["ranks_per_host"], per_host[r["processes"]])
                self.assertEqual((r["hosts"], r["map_by"], r["delay_ms"], r["bandwidth_mbit"],
                                  r["rtt_ms"], r["launcher"], r["finalize_hangs"]),
                                 ("4", "node", "1", "100", "4.62", "cluster.sh run", "0"))
                # Where the ranks and the shaper ran, and the machine's load around the cell.
                self.assertEqual((r["rank_cpus"], r["shaper_cpus"]), ("0-11", "12-14"))
                for key in ("load_before", "load_after"):
                    self.assertGreaterEqual(float(r[key]), 0, key)
        with open(md) as f:
            text = f.read()
        self.assertIn("Across a test cluster: 4 hosts, 2 ranks per host round-robin, delay 1 ms "
                      "per host link, bandwidth 100 Mbit/s, loss 0 %, measured round trip "
                      "4.62 ms.", text)
        # Read back from the CSV, the profile is kept.
        again = run_sweep(["--from-csv", self.csv, "--csv", os.path.join(self.tmp, "x.csv")])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, done.stdout)
        self.assertIn("across a test cluster: 4 hosts, 1 rank per host,", again.stdout)

    def test_the_sweeps_rank_cores_go_to_every_launch_and_row(self):
        done = self.cluster_sweep("lab", ["--np", "4", "--types", "ring,mpi", "--forms",
                                          "non-blocking", "--operations", "gather", "--sizes",
                                          "5", "--repeats", "2", "--quiet", "--rank-cpus", "2-5"])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.cluster_log) as f:
            self.assertEqual(f.read().splitlines(), ["run lab 2-5"] * 4)
        rows = [dict(zip(t[0], row)) for t in [read_csv(self.csv)] for row in t[1:]]
        self.assertEqual({r["rank_cpus"] for r in rows}, {"2-5"})
        refused = self.fake_sweep(["--np", "2", "--sizes", "16", "--rank-cpus", "2-5"])
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.splitlines(),
                         ["sweep: --rank-cpus places the ranks of a cluster: give --cluster, "
                          "or --pin"])

    def test_a_cluster_that_is_not_up_ends_the_sweep_before_any_launch(self):
        done = self.cluster_sweep("down", ["--np", "2", "--types", "mpi", "--sizes", "5"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.splitlines(),
                         ["sweep: cluster 'down' is not up "
                          "(scripts/cluster.sh up --name down makes it)"])
        self.assertEqual(self.calls(), [])


@unittest.skipUnless(GATHER and os.path.exists(GATHER) and shutil.which(MPIEXEC),
                     "needs the built gather program (GATHER_EXE) and an MPI launcher")
class RealRunTest(unittest.TestCase):
    def test_the_registry_beside_the_program_says_what_it_refuses(self):
        registry = Registry.beside(GATHER)
        names = {r["name"] for r in registry.routines.values()}
        self.assertEqual(len(names), 39, sorted(names))
        self.assertIn("b_pipe_redscat", names)
        # pipe2 runs pipe's routines except where they read pipeVariant: the non-blocking
        # all-gather and reduce-scatter.
        twins = sorted((r["operation"], r["form"]) for r in registry.routines.values()
                       if r["same_as"])
        self.assertEqual(twins, [("gather", "blocking"), ("redscat", "blocking"),
                                 ("reduce", "blocking"), ("reduce", "non-blocking")])
        # The library the build found names itself so.
        library = {"MPICH": "MPICH", "OPENMPI": "Open MPI"}.get(
            os.environ.get("GATHER_MPI_FLAVOUR"), "")
        self.assertIn(library, registry.library)
        self.assertTrue(registry.library)
        # At 3 processes the program refuses the non-blocking all-gathers the file says
        # need a power of two, with the file's words, and runs pipe's beside pipe2's.
        gathers = [r for r in registry.routines.values()
                   if r["operation"] == "gather" and r["form"] == "non-blocking"]
        refused = [r for r in gathers if r["power_of_two"]]
        self.assertEqual(sorted(r["type"] for r in refused), ["bidir", "pipe2", "rec"])
        for r in refused + [registry.routines[("pipe", "gather", "non-blocking")]]:
            with self.subTest(type=r["type"]):
                done = subprocess.run(
                    ["timeout", "-k", "5", "60", MPIEXEC, "-np", "3", GATHER, "-p", "-e4",
                     "-i1", r["type"], "gather"], capture_output=True, text=True, timeout=90)
                if r["power_of_two"]:
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(f"gather: {r['name']} (", done.stderr)
                    self.assertIn(f"needs {r['needs']}, not 3", done.stderr)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_tiny_sweep_of_ring_and_the_library(self):
        with tempfile.TemporaryDirectory(prefix="sweep-real-") as tmp:
            out = os.path.join(tmp, "sweep.csv")
            plots = os.path.join(tmp, "plots")
            md = os.path.join(tmp, "tables.md")
            extra = ["--plots", plots] if shutil.which("gnuplot") else []
            # The bounds of docs/model's 2-process profile, whatever the library.
            profile = os.path.join(SOURCE, "docs", "model", "profile-shm-p2.json")
            done = run_sweep(["--gather", GATHER, "--mpirun", MPIEXEC, "--np", "2",
                              "--types", "mpi,ring", "--sizes", "3,40", "--repeats", "1",
                              "--iterations", "3", "--timeout", "60", "--csv", out,
                              "--markdown", md, "--profile", profile] + extra, timeout=240)
            self.assertEqual(done.returncode, 0, done.stderr)
            table = read_csv(out)
            header = COLUMNS + ["bound_ms", "bound_term", "finalize_hangs"]
            self.assertEqual(table[0], header)
            rows = [dict(zip(header, row)) for row in table[1:]]
            self.assertTrue(all(len(row) == len(header) for row in table))
            # One latency of 0.8085 us binds every cell: 3 or 40 elements place in
            # nanoseconds, and reduce-scatter's 3 elements on 2 processes still leave
            # blocks of one element to send.
            self.assertEqual({(r["bound_ms"], r["bound_term"]) for r in rows},
                             {("0.0008085", "depth")})
            self.assertEqual(sorted((r["operation"], r["type"], r["form"], r["elements"])
                                    for r in rows),
                             sorted((op, t, f, n) for op in ("gather", "reduce", "redscat")
                                    for t, f in (("mpi", "library"), ("ring", "non-blocking"),
                                                 ("ring", "blocking"))
                                    for n in ("3", "40")))
            library = {(r["operation"], r["elements"]): float(r["median_ms"])
                       for r in rows if r["type"] == "mpi"}
            for r in rows:
                with self.subTest(row=r):
                    self.assertEqual(r["processes"], "2")
                    self.assertEqual(int(r["bytes"]), 8 * int(r["elements"]))
                    self.assertEqual(r["runs"], "1")
                    median, low, high = (float(r[k]) for k in ("median_ms", "min_ms", "max_ms"))
                    self.assertTrue(0 < low <= median <= high, r)
                    self.assertAlmostEqual(float(r["ratio_to_library"]),
                                           median / library[(r["operation"], r["elements"])],
                                           delta=5e-3 * max(1.0, float(r["ratio_to_library"])))
            with open(md) as f:
                text = f.read()
            self.assertIn("#### All-reduce on 2 processes", text)
            self.assertIn("### Headroom: measured over the bound", text)
            self.assertIn("| **mpi** |", text)
            if extra:
                for op in ("gather", "reduce", "redscat"):
                    for kind in ("time", "ratio"):
                        with open(os.path.join(plots, f"{op}-p2-{kind}.png"), "rb") as f:
                            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertIn("plots/reduce-p2-time.png", text)
            # The same tables again from the CSV alone.
            again = run_sweep(["--from-csv", out])
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(again.stdout, done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
