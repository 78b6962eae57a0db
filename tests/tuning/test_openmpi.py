"""The collective probe and the rules file under a real Open MPI job.

ProbeTest: forced through coll tuned, every algorithm of the three collectives shows up in
the probe's records under its own name, on every rank, and the call still verifies.
RulesFileTest: a written rules file selects its choices on both sides of a boundary (sizes
picked here by the harness's own message-size rule, and choices other than the library's
default there, so only the file explains them); two_proc stays on 2 processes; corrupted or
missing files are reported as not in force.
PairedTest: gather_paired's launches under the library, judged by the tuner's in-launch
rule: a candidate that is clearly slower (segmented ring in 8-byte segments) is decided not
faster and is never the choice.
TuneRunTest: scripts/tune.py end to end under the library, small: it names what the default
runs as the probe sees it and writes a file the library reads.
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE

from program import harness as program  # launches under a timeout
from tuning import readers
from tuning.readers import harness_bytes
from gathertools.bench import stats
from gathertools.tuning import (algorithms, decisions, envfile,
                    inlaunch, outputs, probe, programs)

GATHER = program.GATHER
PROBE = os.environ.get("GATHER_COLLPROBE") or probe.default_library(GATHER)
CATALOGUE = algorithms.openmpi_catalogue()
OPERATIONS = ("gather", "reduce", "redscat")


def setUpModule():
    support.require_library("OPENMPI")
    support.require("GATHER_EXE", "GATHER_COLLPROBE")


def sizes_words(sizes):
    """-e/-t words for sizes in arithmetic progression."""
    words = [f"-e{sizes[0]}"]
    if len(sizes) > 1:
        words.append(f"-t{sizes[1] - sizes[0]}x{len(sizes)}")
    return words


class ProbedRun:
    """Launches the library's collective under the probe; records into a fresh directory."""

    def __init__(self, test):
        self.scratch = tempfile.mkdtemp(prefix="tuning-probe-")
        test.addCleanup(shutil.rmtree, self.scratch, True)
        self.test = test

    def run(self, processes, operation, sizes, environment=None, verify=False):
        directory = tempfile.mkdtemp(dir=self.scratch)
        words = ["-p", "-i2"] + sizes_words(sizes) + (["-v"] if verify else [])
        done = program.run(processes, probe.probe_words(PROBE, directory)[1:] + [GATHER] + words
                           + ["mpi", operation], exe="env", env=environment, timeout=60)
        self.test.assertEqual(done.returncode, 0, done.stderr)
        return probe.read_records(directory, ranks=processes)


def chosen_at(records, operation, processes, size):
    """{rank: the algorithms each MPI call chose} at one message size."""
    seen = {}
    for r in records:
        if r.entry == "mpi" and r.operation == operation and r.bytes == size:
            seen.setdefault(r.rank, set()).add(r.chosen)
    return seen


class ProbeTest(unittest.TestCase):
    def test_every_forced_algorithm_is_named(self):
        runs = ProbedRun(self)
        n = 100
        for op in OPERATIONS:
            names = CATALOGUE.names(op)
            self.assertGreaterEqual(len(names), 4, op)
            for name in names:
                algorithm = CATALOGUE.get(op, name)
                p = 4 if algorithm.admits(4, n) else 2
                with self.subTest(operation=op, algorithm=name, processes=p):
                    records = runs.run(p, op, [n], algorithm.environment(), verify=True)
                    self.assertEqual(chosen_at(records, op, p, harness_bytes(op, p, n)),
                                     {rank: {name} for rank in range(p)})

    def test_calls_in_which_no_algorithm_ran_are_counted(self):
        # Reduce-scatter of 1 element on 4 processes: every process receives 0 elements.
        records = ProbedRun(self).run(4, "redscat", [1])
        self.assertEqual(chosen_at(records, "redscat", 4, 0), {r: {None} for r in range(4)})
        calls = sum(r.calls for r in records if r.entry == "mpi" and r.operation == "redscat")
        self.assertEqual(calls, 4 * 2)


class RulesFileTest(unittest.TestCase):
    PROCESSES = 4
    MEASURED = (100, 1000)

    def setUp(self):
        self.runs = ProbedRun(self)
        self.out = tempfile.mkdtemp(prefix="tuning-out-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def table_and_sizes(self, operations):
        """A table per operation with two choices, each other than the library's own on its
        side of the boundary; the sizes just below and at the boundary; the records of the
        library's own choices there."""
        p = self.PROCESSES
        table = decisions.DecisionTable(algorithms.OPENMPI)
        sizes, baseline = {}, []
        for op in operations:
            low = decisions.boundary(*(harness_bytes(op, p, n) for n in self.MEASURED))
            below = max(n for n in range(1, 2000) if harness_bytes(op, p, n) < low)
            above = min(n for n in range(1, 2000) if harness_bytes(op, p, n) >= low)
            sizes[op] = (below, above)
            records = self.runs.run(p, op, [below, above])
            baseline += records
            own = {n: chosen_at(records, op, p, harness_bytes(op, p, n))[0] for n in (below, above)}
            usable = [a for a in CATALOGUE.names(op) if CATALOGUE.get(op, a).admits(p, below)]
            first = next(a for a in usable if {a} != own[below])
            second = next(a for a in usable if {a} != own[above] and a != first)
            table.set(op, p, self.MEASURED[0], first)
            table.set(op, p, self.MEASURED[1], second)
        return table, sizes, baseline

    def write(self, table):
        outputs.write_selection(self.out, table, CATALOGUE, ["tests/tuning"])
        return envfile.settings(self.out)

    def test_the_file_selects_its_choices_on_both_sides_of_the_boundary(self):
        table, sizes, baseline = self.table_and_sizes(OPERATIONS)
        settings = self.write(table)
        p = self.PROCESSES
        records = []
        for op in OPERATIONS:
            below, above = sizes[op]
            with self.subTest(operation=op, sizes=(below, above)):
                run = self.runs.run(p, op, [below, above], settings)
                records += run
                for n, measured in ((below, self.MEASURED[0]), (above, self.MEASURED[1])):
                    want = table.get(op, p, measured)
                    self.assertEqual(chosen_at(run, op, p, harness_bytes(op, p, n)),
                                     {rank: {want} for rank in range(p)})
        verdict = probe.check_in_force(table, CATALOGUE, records, baseline)
        self.assertTrue(verdict.in_force, verdict.summary())
        self.assertGreaterEqual(verdict.proving, 2 * len(OPERATIONS))
        self.assertTrue(verdict.summary().startswith("the file is in force"))

    def test_two_proc_stays_on_two_processes(self):
        table = decisions.DecisionTable(algorithms.OPENMPI)
        table.set("gather", 2, 1000, "two_proc")
        table.set("gather", 4, 1000, "ring")
        settings = self.write(table)
        on_two = self.runs.run(2, "gather", [1000], settings, verify=True)
        self.assertEqual(chosen_at(on_two, "gather", 2, 16000), {0: {"two_proc"}, 1: {"two_proc"}})
        on_three = self.runs.run(3, "gather", [1000], settings, verify=True)
        ran = set().union(*chosen_at(on_three, "gather", 3, 24000).values())
        self.assertEqual(len(ran), 1)
        self.assertNotIn("two_proc", ran)

    def test_a_file_the_library_drops_is_not_in_force(self):
        table, sizes, baseline = self.table_and_sizes(["reduce"])
        settings = self.write(table)
        path = settings["OMPI_MCA_coll_tuned_dynamic_rules_filename"]
        with open(path) as f:
            good = f.read()
        lines = good.splitlines(keepends=True)
        first_rule = next(i for i, line in enumerate(lines) if line.startswith("0 "))
        broken = {
            "truncated": "".join(lines[:-1]),
            "first rule not at 0": "".join(lines[:first_rule] + ["1" + lines[first_rule][1:]]
                                           + lines[first_rule + 1:]),
            "missing": None,
        }
        for what, text in broken.items():
            with self.subTest(what):
                if text is None:
                    os.remove(path)
                else:
                    self.assertNotEqual(text, good)
                    with open(path, "w") as f:
                        f.write(text)
                records = self.runs.run(self.PROCESSES, "reduce", list(sizes["reduce"]), settings)
                verdict = probe.check_in_force(table, CATALOGUE, records, baseline)
                self.assertFalse(verdict.in_force)
                self.assertTrue(verdict.summary().startswith("the file is not in force"),
                                verdict.summary())


class VerdictTest(unittest.TestCase):
    """What the probe's records of a file's calls prove, without a launch."""

    def record(self, algorithm, rank=0, elements=1000):
        return probe.Record(rank, "mpi", "reduce", 4, harness_bytes("reduce", 4, elements), 10,
                            (algorithm,))

    def test_a_rule_naming_the_library_s_own_choice_is_right_but_proves_nothing(self):
        table = decisions.DecisionTable(algorithms.OPENMPI)
        table.set("reduce", 4, 1000, "ring")
        baseline = [self.record("ring", r) for r in range(4)]
        cases = [("the library's own", "ring", "ring", False, True),
                 ("another algorithm", "ring", "recursive_doubling", False, False),
                 ("a real choice", "recursive_doubling", "ring", True, False)]
        for what, own, ran, in_force, indistinct in cases:
            with self.subTest(what):
                baseline = [self.record(own, r) for r in range(4)]
                verdict = probe.check_in_force(table, CATALOGUE,
                                               [self.record(ran, r) for r in range(4)], baseline)
                self.assertEqual((verdict.in_force, verdict.indistinct), (in_force, indistinct),
                                 verdict.summary())


class PairedTest(unittest.TestCase):
    def test_a_clearly_slower_algorithm_is_not_chosen(self):
        # Segments of one double make segmented ring dozens of times slower than ring.
        unit = programs.PairedUnit("reduce", 2, 2000, ("4", "5:8"))
        paired = programs.tool_path(GATHER, programs.PAIRED_NAME)
        launches = []
        for _ in range(inlaunch.INITIAL_ROUNDS):
            done = program.run(2, ["--calls", "20", "--algorithms", ",".join(unit.candidates),
                                   "reduce", "2000"], exe=paired, env=programs.DYNAMIC_RULES,
                               timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            launches.append(programs.paired_figures(done.stdout)[2000])
        rule = inlaunch.PairedRule([unit])
        rule.update({unit: launches}, stats.look_alpha(1))
        self.assertEqual(rule.verdict(unit, "5:8"), "not faster")
        self.assertGreater(inlaunch.compare_ratios(inlaunch.ratios(launches, "5:8")).low, 3)
        self.assertNotEqual(rule.choice(unit, launches), "5:8")


class TuneRunTest(unittest.TestCase):
    def test_a_small_run_names_the_default_and_writes_a_file_in_force(self):
        out = tempfile.mkdtemp(prefix="tuning-run-")
        self.addCleanup(shutil.rmtree, out, True)
        p, n = 2, 1000
        done = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "scripts", "tune.py"), "--np", str(p),
             "--sizes", str(n), "--operations", "reduce", "--routines", "none", "--budget", "30",
             "--timeout", "60", "--gather", GATHER, "--probe", PROBE, "--mpirun", program.MPIEXEC,
             "--out", out], capture_output=True, text=True, timeout=200, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("tune: 1 cell measured; "), lines)
        self.assertTrue(any(line.startswith("tune: the file ") for line in lines), lines)
        self.assertTrue(lines[-2].startswith("tune: settings taken: "), lines)
        with open(os.path.join(out, "tuning.csv"), newline="") as f:
            row, = csv.DictReader(f)
        own = chosen_at(ProbedRun(self).run(p, "reduce", [n]), "reduce", p, harness_bytes(
            "reduce", p, n))
        self.assertEqual({row["default_algorithm"]}, own[0])
        self.assertEqual(row["default_named_by"], "probe")
        with open(os.path.join(out, "openmpi-rules.conf")) as f:
            rules = readers.open_mpi_rules(f.read())
        chosen = readers.open_mpi_lookup(rules, "reduce", p, harness_bytes("reduce", p, n))
        # A choice the client's validation reverted (it may be, on a busy machine) leaves
        # the cell to the library in the file, its row still naming what was chosen.
        want = 0 if row["chosen_algorithm"] == "default" or row["reverted"] == "1" else \
            CATALOGUE.get("reduce", row["chosen_algorithm"]).number
        self.assertEqual(chosen, want)


if __name__ == "__main__":
    unittest.main()
