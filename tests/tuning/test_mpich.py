"""The written MPICH selection tree under a real MPICH job: every operation runs under it on
2 to 5 processes at sizes on both sides of every boundary, without an assertion, although
its choices include algorithms that fail one off their conditions (recursive doubling
all-gather and the noncommutative reduce-scatter on 3 and 5 processes, Rabenseifner's
all-reduce below P elements). The same choices without their guards do fail: so the
library reads the file, and the guards are what keep its calls whole.
NumbersTest: the values the tuner asks gather_paired for are the ones the library names
(gather_paired --list): every catalogue algorithm by its own number, and no other value.
TuneRunTest: scripts/tune.py end to end under MPICH, small: the default named by timing
against the forced CVARs, a complete tree written.
"""
import csv
import dataclasses
import json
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
from gathertools.tuning import (algorithms, decisions, envfile, mpich_json, outputs, programs,
                    tuner)
from gathertools.tuning.decisions import DEFAULT

GATHER = program.GATHER
CATALOGUE = algorithms.mpich_catalogue()


def setUpModule():
    support.require_library("MPICH")
    support.require("GATHER_EXE")
# Choices on 2 and 4 processes; 3 gets 2's, 5 gets 4's.
CHOICES = {
    "gather": {2: {1: "ring", 100: "recursive_doubling", 1000: "brucks"},
               4: {1: "recursive_doubling", 100: "nb", 1000: "recursive_doubling"}},
    "reduce": {2: {1: "nb", 100: "reduce_scatter_allgather", 1000: "smp"},
               4: {1: "reduce_scatter_allgather", 100: DEFAULT, 1000: "recursive_doubling"}},
    "redscat": {2: {1: "noncommutative", 100: "pairwise", 1000: "recursive_halving"},
                4: {1: "nb", 100: "noncommutative", 1000: "recursive_doubling"}},
}
# Sizes from 1 to 1201 in steps of 40: both sides of every boundary above.
SIZE_WORDS = ["-e1", "-t40x31"]


def choices_table():
    table = decisions.DecisionTable(algorithms.MPICH)
    for op, by_count in CHOICES.items():
        for p, cells in by_count.items():
            for n, name in cells.items():
                table.set(op, p, n, name)
    return table


def unguarded_catalogue():
    """MPICH's algorithms as if none of them had conditions."""
    return algorithms.Catalogue(algorithms.MPICH, [
        dataclasses.replace(CATALOGUE.get(op, name), conditions=())
        for op in CHOICES for name in CATALOGUE.names(op)])


class MpichTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tuning-mpich-")
        library = mpich_json.find_library(GATHER)
        cls.own = mpich_json.library_tree(library)
        outputs.write_selection(cls.out, choices_table(), CATALOGUE, own_tree=cls.own)
        cls.settings = envfile.settings(cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def launch(self, processes, operation, settings):
        return program.run(processes, ["-p", "-i2", "-v"] + SIZE_WORDS + ["mpi", operation],
                           env=settings, timeout=90)

    def test_every_operation_runs_under_the_file(self):
        self.assertEqual(list(self.settings), ["MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE"])
        for op in CHOICES:
            for p in (2, 3, 4, 5):
                with self.subTest(operation=op, processes=p):
                    done = self.launch(p, op, self.settings)
                    self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                    self.assertNotIn("Assertion", done.stderr)
                    self.assertEqual(len(done.stdout.split("\n")) - 1, 31, done.stdout)

    def test_without_the_guards_the_same_choices_fail(self):
        bare = tempfile.mkdtemp(dir=self.out)
        outputs.write_selection(bare, choices_table(), unguarded_catalogue(), own_tree=self.own)
        done = self.launch(3, "gather", envfile.settings(bare))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Assertion failed", done.stderr + done.stdout)


class NumbersTest(unittest.TestCase):
    def test_only_named_values_are_asked_for(self):
        paired = programs.tool_path(GATHER, programs.PAIRED_NAME)
        for op in CHOICES:
            with self.subTest(operation=op):
                done = program.run(1, ["--list", op], exe=paired, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                numbers = tuner.listed_numbers(done.stdout)
                # Every algorithm the tuner knows is named by the library, and nothing else.
                self.assertEqual(set(numbers), set(CATALOGUE.names(op)))
                words = tuner.candidate_words(CATALOGUE.by_operation[op].values(), numbers)
                self.assertEqual(sorted(map(int, words)), sorted(numbers.values()))
                # An unnamed value (all-reduce's 5 aborts the job) is refused before any call.
                top = max(numbers.values()) + 1
                done = program.run(2, ["--algorithms", str(top), op, "100"], exe=paired,
                                   timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)


class TuneRunTest(unittest.TestCase):
    def test_a_small_run_writes_a_complete_tree(self):
        out = tempfile.mkdtemp(prefix="tuning-mpich-run-")
        self.addCleanup(shutil.rmtree, out, True)
        done = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "scripts", "tune.py"), "--mpi", "mpich",
             "--np", "2", "--sizes", "1000", "--operations", "gather", "--routines", "none",
             "--budget", "30", "--timeout", "60", "--gather", GATHER, "--mpirun",
             program.MPIEXEC, "--out", out],
            capture_output=True, text=True, timeout=200, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        self.assertTrue(done.stdout.startswith("tune: 1 cell measured; "), done.stdout)
        with open(os.path.join(out, "mpich-tuning.json")) as f:
            tree = json.load(f)
        own = mpich_json.library_tree(mpich_json.find_library(GATHER))
        self.assertEqual(set(tree), set(own))
        with open(os.path.join(out, "tuning.csv"), newline="") as f:
            row, = csv.DictReader(f)
        self.assertEqual(row["default_named_by"], "timing")
        names = row["default_algorithm"].split(" or ")
        self.assertTrue(names == ["-"] or set(names) <= set(CATALOGUE.names("gather")), names)


if __name__ == "__main__":
    unittest.main()
