"""The tuner's writers against tables of decisions, without MPI: the decision table's ranges
and boundaries, Open MPI's rules file and MPICH's selection tree read back by independent
readers (readers.py) as the libraries read them, and env.sh sourced by a shell.

The message sizes are computed here from the harness's calls (n doubles per process), not
by the tuner's own rule, so a wrong rule puts a boundary where these lookups see it.
"""
import copy
import json
import math
import os
import subprocess
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
FAKE_OMPI_INFO = os.path.join(SOURCE, "tests", "bench", "fake_ompi_info.sh")

from tuning import readers
from tuning.readers import harness_bytes
from gathertools.bench import stats
from gathertools.tuning import algorithms, decisions, envfile, harness, mpich_json, openmpi_rules
from gathertools.tuning import outputs, report_csv, report_markdown
from gathertools.tuning.measuring import Cell, Figure
from gathertools.tuning.decisions import DEFAULT

OPEN_MPI = algorithms.openmpi_catalogue(FAKE_OMPI_INFO)
MPICH = algorithms.mpich_catalogue()
SIZES = (1, 10, 100, 1000, 10000, 100000, 1000000)


def table_of(library, cells):
    """cells: {(operation, processes): {elements: algorithm or DEFAULT}}."""
    table = decisions.DecisionTable(library)
    for (op, p), choices in cells.items():
        for n, algorithm in choices.items():
            table.set(op, p, n, algorithm)
    return table


def number(operation, name):
    return 0 if name is DEFAULT else OPEN_MPI.get(operation, name).number


# The table every writer test starts from: a range inside others, a choice from the
# smallest size, the default at the top, and several process counts of one operation.
CELLS = {
    ("reduce", 4): {1: DEFAULT, 10: DEFAULT, 100: "rabenseifner", 1000: "rabenseifner",
                    10000: DEFAULT, 100000: DEFAULT, 1000000: "ring"},
    ("reduce", 8): {n: ("segmented_ring" if n >= 100000 else DEFAULT) for n in SIZES},
    ("reduce", 2): {n: ("nonoverlapping" if n <= 10 else DEFAULT) for n in SIZES},
    ("gather", 4): {1: "bruck", 10: "bruck", 100: "neighbor", 1000: "ring", 10000: "ring",
                    100000: DEFAULT, 1000000: DEFAULT},
    ("redscat", 4): {1: "butterfly", 10: "butterfly", 100: DEFAULT, 1000: "ring",
                     10000: "ring", 100000: "recursive_halving", 1000000: DEFAULT},
}


class AlgorithmsTest(unittest.TestCase):
    def test_what_may_be_forced_in_a_cell(self):
        # (catalogue, operation, processes, elements, algorithm, may it be forced there)
        cases = [
            (OPEN_MPI, "gather", 2, 100, "two_proc", True),
            (OPEN_MPI, "gather", 4, 100, "two_proc", False),
            (OPEN_MPI, "gather", 3, 100, "recursive_doubling", True),
            (MPICH, "gather", 4, 100, "recursive_doubling", True),
            (MPICH, "gather", 6, 100, "recursive_doubling", False),
            (MPICH, "reduce", 4, 4, "reduce_scatter_allgather", True),
            (MPICH, "reduce", 4, 3, "reduce_scatter_allgather", False),
            (MPICH, "reduce", 6, 3, "reduce_scatter_allgather", False),
            (MPICH, "reduce", 1, 1, "reduce_scatter_allgather", True),
            (MPICH, "redscat", 8, 100, "noncommutative", True),
            (MPICH, "redscat", 5, 100, "noncommutative", False),
            (MPICH, "redscat", 5, 100, "pairwise", True),
        ]
        for catalogue, op, p, n, name, forced in cases:
            with self.subTest(library=catalogue.library, operation=op, processes=p, elements=n,
                              algorithm=name):
                names = [a.name for a in catalogue.candidates(op, p, n)]
                self.assertEqual(name in names, forced)
                refusal = catalogue.get(op, name).refusal(p, n)
                self.assertEqual(refusal is None, forced)

    def test_forcing_settings(self):
        self.assertEqual(OPEN_MPI.get("reduce", "rabenseifner").environment(),
                         {"OMPI_MCA_coll_tuned_use_dynamic_rules": "1",
                          "OMPI_MCA_coll_tuned_allreduce_algorithm": "6"})
        self.assertEqual(MPICH.get("redscat", "pairwise").environment(),
                         {"MPIR_CVAR_REDUCE_SCATTER_INTRA_ALGORITHM": "pairwise"})


class DecisionTableTest(unittest.TestCase):
    def test_ranges_merge_neighbours_and_fall_between_measured_sizes(self):
        table = table_of("openmpi", CELLS)
        for (op, p), choices in CELLS.items():
            with self.subTest(operation=op, processes=p):
                ranges = table.ranges(op, p)
                self.assertEqual(ranges[0].low, 0)
                # One range per run of equal choices, holding exactly those sizes.
                runs = []
                for n in sorted(choices):
                    if runs and runs[-1][0] == choices[n]:
                        runs[-1][1].append(n)
                    else:
                        runs.append((choices[n], [n]))
                self.assertEqual([(r.algorithm, list(r.elements)) for r in ranges], runs)
                for before, after in zip(ranges, ranges[1:]):
                    below = harness_bytes(op, p, before.elements[-1])
                    above = harness_bytes(op, p, after.elements[0])
                    self.assertLess(below, after.low)
                    self.assertLessEqual(after.low, above)
                    self.assertEqual(after.low, math.ceil(math.sqrt(below * above)))

    def test_boundaries_worked_by_hand(self):
        table = table_of("openmpi", CELLS)
        # sqrt(80 x 800) = 252.98, sqrt(8000 x 80000) = 25298.2, sqrt(8e5 x 8e6) = 2529822.1
        self.assertEqual([r.low for r in table.ranges("reduce", 4)], [0, 253, 25299, 2529823])
        # all-gather on 4 processes: 32 x n bytes; sqrt(320 x 3200) = 1011.9, ...
        self.assertEqual([r.low for r in table.ranges("gather", 4)], [0, 1012, 10120, 1011929])

    def test_sizes_of_one_message_size_keep_the_default_where_they_disagree(self):
        # Reduce-scatter on 4 processes: 1 to 3 elements are 0 bytes, 4 to 7 are 32.
        table = table_of("openmpi", {("redscat", 4): {1: "ring", 2: "butterfly", 3: "ring",
                                                      4: "ring", 7: "ring", 8: "butterfly"}})
        ranges = table.ranges("redscat", 4)
        self.assertEqual([(r.low, r.algorithm, r.bytes) for r in ranges],
                         [(0, DEFAULT, (0,)), (1, "ring", (32,)), (46, "butterfly", (64,))])

    def test_boundary_next_to_an_empty_message_is_above_it(self):
        self.assertEqual(decisions.boundary(0, 32), 1)
        self.assertEqual(decisions.boundary(8, 9), 9)
        with self.assertRaises(ValueError):
            decisions.boundary(32, 32)

    def test_lookup_serves_counts_up_to_the_next_measured_one(self):
        table = table_of("openmpi", CELLS)
        cases = [(1, 8, "nonoverlapping"), (2, 80, "nonoverlapping"), (3, 80, "nonoverlapping"),
                 (3, 8000, DEFAULT), (4, 800, "rabenseifner"), (7, 800, "rabenseifner"),
                 (8, 800000, "segmented_ring"), (64, 800000, "segmented_ring"),
                 (4, 8 * 10 ** 6, "ring")]
        for p, size, want in cases:
            with self.subTest(processes=p, bytes=size):
                self.assertEqual(table.lookup("reduce", p, size), want)
        self.assertIs(table.lookup("gather", 2, 100), "bruck")


class OpenMpiRulesTest(unittest.TestCase):
    def written(self, cells, heading=("tuned for the tests",)):
        text = openmpi_rules.rules_text(table_of("openmpi", cells), OPEN_MPI, heading)
        return text, readers.open_mpi_rules(text)

    def test_every_measured_cell_and_both_sides_of_every_boundary(self):
        text, rules = self.written(CELLS)
        table = table_of("openmpi", CELLS)
        for (op, p), choices in CELLS.items():
            for n, name in choices.items():
                with self.subTest(operation=op, processes=p, elements=n):
                    self.assertEqual(readers.open_mpi_lookup(rules, op, p, harness_bytes(op, p, n)),
                                     number(op, name))
            for before, after in zip(table.ranges(op, p), table.ranges(op, p)[1:]):
                with self.subTest(operation=op, processes=p, boundary=after.low):
                    self.assertEqual(readers.open_mpi_lookup(rules, op, p, after.low - 1),
                                     number(op, before.algorithm))
                    self.assertEqual(readers.open_mpi_lookup(rules, op, p, after.low),
                                     number(op, after.algorithm))

    def test_collectives_and_communicator_sizes_ascend(self):
        text, rules = self.written(CELLS)
        self.assertEqual(list(rules), [0, 2, 12])
        self.assertEqual([size for size, _ in rules[2]], [2, 4, 8])
        self.assertTrue(text.startswith("# tuned for the tests\n"))

    def test_counts_between_and_outside_the_measured_ones(self):
        _, rules = self.written(CELLS)
        cases = [(3, 80, number("reduce", "nonoverlapping")), (7, 800, 6), (5, 8000, 6),
                 (16, 8 * 10 ** 6, number("reduce", "segmented_ring")), (1, 80, 2)]
        for p, size, want in cases:
            with self.subTest(processes=p, bytes=size):
                self.assertEqual(readers.open_mpi_lookup(rules, "reduce", p, size), want)

    def test_two_proc_is_kept_off_every_other_count(self):
        two = number("gather", "two_proc")
        cases = [  # measured counts, (processes, expected algorithm at 1000 elements)
            ((2,), [(2, two), (3, 0), (4, 0), (64, 0)]),
            ((2, 8), [(2, two), (3, 0), (7, 0), (8, number("gather", "ring"))]),
            ((2, 3), [(2, two), (3, number("gather", "ring"))]),
        ]
        for counts, expectations in cases:
            cells = {("gather", p): {1000: "two_proc" if p == 2 else "ring"} for p in counts}
            _, rules = self.written(cells)
            for p, want in expectations:
                with self.subTest(counts=counts, processes=p):
                    self.assertEqual(readers.open_mpi_lookup(rules, "gather", p, 8000 * p), want)

    def test_a_default_table_is_still_a_file_the_library_reads(self):
        _, rules = self.written({("redscat", 4): {n: DEFAULT for n in SIZES}})
        self.assertEqual(rules, {12: [(4, [(0, 0)])]})

    def test_no_leading_zeros_and_one_comment_per_number_line(self):
        text, _ = self.written(CELLS)
        for line in text.splitlines():
            numbers = line.split("#", 1)[0].split()
            self.assertTrue(all(readers.NUMBER.fullmatch(w) for w in numbers), line)

    def test_an_algorithm_the_library_lacks_is_an_error(self):
        with self.assertRaisesRegex(harness.TuneError, "no all-reduce algorithm 'fastest'"):
            self.written({("reduce", 4): {1: "fastest"}})

    def test_the_reader_refuses_what_the_library_drops(self):
        good, _ = self.written({("reduce", 4): {1: "ring", 1000: "rabenseifner"}})
        self.assertIn("\n253 6 0 0", good)
        broken = {"leading zero": good.replace("\n253 6", "\n0253 6"),
                  "first rule not at 0": good.replace("\n0 4 0 0", "\n1 4 0 0"),
                  "truncated": good.rsplit("\n", 2)[0],
                  "negative": good.replace("\n253 6", "\n-253 6")}
        for what, text in broken.items():
            self.assertNotEqual(text, good)
            with self.subTest(what), self.assertRaises(readers.Refused):
                readers.open_mpi_rules(text)


def fixture_own_tree():
    """A small tree of MPICH's shape: the three tuned collectives and two others."""
    inter = {"algorithm=MPIR_Allreduce_inter_reduce_exchange_bcast": {}}
    return {
        "collective=bcast": {"comm_type=intra": {"algorithm=MPIR_Bcast_intra_binomial": {}}},
        "collective=allreduce": {
            "comm_type=intra": {
                "avg_msg_size<=8": {"algorithm=MPIR_Allreduce_intra_recursive_doubling": {}},
                "avg_msg_size=any": {
                    "count<pow2": {"algorithm=MPIR_Allreduce_intra_recursive_doubling": {}},
                    "count=any": {"algorithm=MPIR_Allreduce_intra_reduce_scatter_allgather": {}}}},
            "comm_type=inter": inter},
        "collective=allgather": {
            "comm_type=intra": {
                "comm_size=pow2": {
                    "total_msg_size<524288": {"algorithm=MPIR_Allgather_intra_recursive_doubling": {}},
                    "total_msg_size=any": {"algorithm=MPIR_Allgather_intra_ring": {}}},
                "comm_size=any": {"algorithm=MPIR_Allgather_intra_brucks": {}}},
            "comm_type=inter": {"algorithm=MPIR_Allgather_inter_local_gather_remote_bcast": {}}},
        "collective=reduce_scatter": {
            "comm_type=intra": {
                "is_commutative=yes": {
                    "total_msg_size<524288": {"algorithm=MPIR_Reduce_scatter_intra_recursive_halving": {}},
                    "total_msg_size=any": {"algorithm=MPIR_Reduce_scatter_intra_pairwise": {}}},
                "is_commutative=no": {"algorithm=MPIR_Reduce_scatter_intra_recursive_doubling": {}}},
            "comm_type=inter": {"algorithm=MPIR_Reduce_scatter_inter_remote_reduce_local_scatter": {}}},
        "collective=barrier": {"comm_type=intra": {"algorithm=MPIR_Barrier_intra_dissemination": {}}},
    }


def real_own_tree():
    try:
        return mpich_json.library_tree(mpich_json.find_library())
    except harness.TuneError:
        return None


def call(operation, processes, n, commutative=True):
    return {"comm_size": processes, "msg_size": harness_bytes(operation, processes, n),
            "count": n, "commutative": commutative, "parent": True, "regular": True,
            "builtin": True}


MPICH_CELLS = {
    ("reduce", 2): {1: "nb", 10: DEFAULT, 100: "smp", 1000: "reduce_scatter_allgather"},
    ("reduce", 4): {1: "reduce_scatter_allgather", 10: "recursive_doubling", 100: DEFAULT,
                    1000: "reduce_scatter_allgather"},
    ("gather", 4): {1: "ring", 10: "recursive_doubling", 100: "recursive_doubling",
                    1000: DEFAULT},
    ("redscat", 4): {1: "pairwise", 10: "noncommutative", 100: "recursive_halving",
                     1000: DEFAULT},
    ("redscat", 8): {1: "nb", 100: "recursive_doubling", 1000: "noncommutative"},
}


class MpichTreeTest(unittest.TestCase):
    def trees(self):
        trees = {"fixture": fixture_own_tree()}
        real = real_own_tree()
        if real is not None:
            trees["the library's own"] = real
        return trees

    def test_the_tree_is_complete(self):
        table = table_of("mpich", MPICH_CELLS)
        for label, own in self.trees().items():
            with self.subTest(tree=label):
                tuned = mpich_json.tuned_tree(table, MPICH, copy.deepcopy(own))
                self.assertEqual(list(tuned), list(own))
                for key in own:
                    if key in ("collective=allreduce", "collective=allgather",
                               "collective=reduce_scatter"):
                        self.assertEqual(
                            {k: v for k, v in tuned[key].items() if k != "comm_type=intra"},
                            {k: v for k, v in own[key].items() if k != "comm_type=intra"})
                    else:
                        self.assertEqual(tuned[key], own[key], key)
                # What is written is what was built, and valid JSON.
                self.assertEqual(json.loads(mpich_json.tree_text(tuned)), tuned)

    def expected(self, own, operation, processes, n, commutative=True):
        """The table's choice for the call, after the conditions it needs; else own's."""
        counts = sorted(p for op, p in MPICH_CELLS if op == operation)
        measured = max([p for p in counts if p <= processes] or counts[:1])
        choices = MPICH_CELLS[(operation, measured)]
        size = harness_bytes(operation, processes, n)
        chosen = DEFAULT
        for m in sorted(choices):
            ms = harness_bytes(operation, measured, m)
            previous = [k for k in sorted(choices) if k < m]
            below = harness_bytes(operation, measured, previous[-1]) if previous else None
            low = 0 if below is None else max(below + 1, math.ceil(math.sqrt(below * ms)))
            if low <= size:
                chosen = choices[m]
        attributes = call(operation, processes, n, commutative)
        fallback = readers.mpich_choice(own[mpich_json.collective_key(operation)], attributes)
        if chosen is DEFAULT:
            return fallback
        algorithm = MPICH.get(operation, chosen)
        pof2 = 1 << (processes.bit_length() - 1)
        needs = {"a power-of-two number of processes": processes == pof2,
                 "a commutative operation": commutative,
                 "at least as many elements as the largest power of two <= processes": n >= pof2}
        if all(needs.get(c.text, True) for c in algorithm.conditions):
            return f"algorithm={algorithm.selector}"
        return fallback

    def test_every_call_gets_the_choice_or_the_librarys_own(self):
        table = table_of("mpich", MPICH_CELLS)
        for label, own in self.trees().items():
            tuned = mpich_json.tuned_tree(table, MPICH, copy.deepcopy(own))
            for op in ("gather", "reduce", "redscat"):
                for p in (1, 2, 3, 4, 5, 7, 8, 12, 16):
                    for n in (1, 2, 3, 4, 7, 10, 31, 100, 316, 317, 1000, 5000):
                        for commutative in (True, False):
                            with self.subTest(tree=label, operation=op, processes=p,
                                              elements=n, commutative=commutative):
                                got = readers.mpich_choice(
                                    tuned[mpich_json.collective_key(op)],
                                    call(op, p, n, commutative))
                                self.assertEqual(got, self.expected(own, op, p, n, commutative))

    def test_the_guards_matter(self):
        # Chosen on 4 processes, recursive doubling would reach 5 and 6 too: there the tree
        # hands the call to the library's own choice instead.
        table = table_of("mpich", {("gather", 4): {100: "recursive_doubling"}})
        tuned = mpich_json.tuned_tree(table, MPICH, fixture_own_tree())
        got = {p: readers.mpich_choice(tuned["collective=allgather"], call("gather", p, 100))
               for p in (4, 5, 6, 8)}
        self.assertEqual(got, {4: "algorithm=MPIR_Allgather_intra_recursive_doubling",
                               5: "algorithm=MPIR_Allgather_intra_brucks",
                               6: "algorithm=MPIR_Allgather_intra_brucks",
                               8: "algorithm=MPIR_Allgather_intra_recursive_doubling"})

    def test_a_library_without_a_tree_is_one_clear_error(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"\x7fELF not MPICH {\"collective=bcast\": broken")
            f.flush()
            with self.assertRaisesRegex(harness.TuneError, "0 MPIR-level selection trees"):
                mpich_json.library_tree(f.name)

    @unittest.skipIf(real_own_tree() is None, "MPICH's library is not installed")
    def test_the_librarys_own_tree_has_every_collective(self):
        own = real_own_tree()
        for key in ("collective=bcast", "collective=barrier", "collective=allreduce",
                    "collective=allgather", "collective=reduce_scatter", "collective=alltoall"):
            self.assertIn(key, own)


class OutputsTest(unittest.TestCase):
    def test_env_sh_names_the_files_written_and_a_shell_reads_it(self):
        with tempfile.TemporaryDirectory(prefix="tune out ") as directory:
            table = table_of("openmpi", {("reduce", 4): {1: "ring"}})
            outputs.write_selection(directory, table, OPEN_MPI, ["shared memory, 4 processes"])
            self.assertEqual(sorted(os.listdir(directory)),
                             [envfile.FILE_NAME, openmpi_rules.FILE_NAME])
            first = self.sourced(directory)
            self.assertEqual(first["OMPI_MCA_coll_tuned_use_dynamic_rules"], "1")
            self.assertEqual(first["OMPI_MCA_coll_tuned_dynamic_rules_filename"],
                             os.path.join(directory, openmpi_rules.FILE_NAME))
            self.assertNotIn("MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE", first)
            # MPICH tuned into the same directory: env.sh then puts both in force.
            outputs.write_selection(directory, table_of("mpich", {("reduce", 4): {1: "nb"}}),
                                    MPICH, own_tree=fixture_own_tree())
            both = self.sourced(directory)
            self.assertEqual(both["MPIR_CVAR_COLL_SELECTION_TUNING_JSON_FILE"],
                             os.path.join(directory, mpich_json.FILE_NAME))
            self.assertEqual(both["OMPI_MCA_coll_tuned_dynamic_rules_filename"],
                             first["OMPI_MCA_coll_tuned_dynamic_rules_filename"])
            self.assertFalse([n for n in os.listdir(directory) if n.endswith(".partial")])

    @staticmethod
    def sourced(directory):
        done = subprocess.run(["sh", "-c", '. "$1" && env', "sh",
                               os.path.join(directory, envfile.FILE_NAME)],
                              capture_output=True, text=True, check=True, env={})
        return dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)


class ValidationSummaryTest(unittest.TestCase):
    """The printed summary and the profiles' table keep the cells whose validation decided
    apart from those it left undecided: an undecided ratio is an estimate whose interval
    crosses the threshold, and mixed into one median it passes for a validated gain."""

    # (elements, chosen, validated ratio, its 95% interval, verdict, reverted): the tuner
    # reverts a chosen cell slower with the file, and one whose validation stayed undecided.
    CASES = [(10, "ring", 0.5, (0.45, 0.55), stats.FASTER, False),
             (100, "ring", 0.98, (0.975, 1.01), stats.TIED, False),
             # Not slower by the threshold: decided, the rule stays.
             (1000, "ring", 0.8, (0.6, 1.02), stats.UNDECIDED, False),
             (10000, "ring", 1.1, (0.9, 1.3), stats.UNDECIDED, True),
             (100000, "ring", 1.3, (1.2, 1.4), stats.SLOWER, True),
             (1000000, DEFAULT, 0.6, (0.3, 1.2), stats.UNDECIDED, False)]

    def cells(self):
        found = []
        for n, chosen, ratio, (low, high), verdict, reverted in self.CASES:
            cell = Cell("reduce", 4, n, 8 * n, None, chosen=chosen, reverted=reverted)
            cell.validated = stats.Comparison(ratio, low, high, 0.05, 0.03, verdict)
            found.append(cell)
        return found

    def test_decided_and_undecided_apart(self):
        lines = report_markdown.summary_lines(self.cells(), {"btl_vader_eager_limit": "65536"})
        self.assertEqual(lines[0], "6 cells measured; 3 tuned (a library algorithm faster than "
                                   "the default beyond noise); 2 reverted after validation (1 "
                                   "slower with the file, 1 left undecided, so the library's "
                                   "own kept)")
        self.assertEqual(lines[1], "validated time with the file over without, in the tuned "
                                   "cells: 3 decided: median 0.80, largest gain 0.50 (all-reduce "
                                   "of 10 elements on 4 processes)")
        # Every cell, the default's and the reverted ones' too.
        self.assertEqual(lines[2], "with the settings taken (`btl_vader_eager_limit=65536`), "
                                   "validated time with env.sh over without in every cell: "
                                   "4 decided: median 0.89 (0.50-1.30); 2 undecided: median "
                                   "0.85 (0.60-1.10)")
        context = report_csv.Context("openmpi", "Open MPI", "shared memory", {})
        table = report_markdown.profiles_summary([("shm4", context, self.cells())])
        self.assertIn("| 3 decided: median 0.80 (0.50-0.98) |", table[2])
        # The CSV keeps the word of each: read back, the split is the same.
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, report_csv.CSV_NAME)
            report_csv.write_csv(path, self.cells())
            again = report_csv.read_csv(path)
        self.assertEqual([c.validated.verdict for c in again],
                         ["faster", "tied", "not slower", "undecided", "slower", "undecided"])
        self.assertEqual(report_markdown.summary_lines(again, {"btl_vader_eager_limit": "65536"}),
                         lines)

    def test_the_profiles_table_lists_what_env_sh_changes(self):
        """With settings taken, a cell without a rule that the client showed faster under
        env.sh is listed (settings only) beside the tuned ones, each with the client's
        medians with and without env.sh; without settings only the tuned cells are."""
        cells = self.cells()
        extra = Cell("reduce", 4, 5, 40, None)
        extra.validated = stats.Comparison(0.4, 0.35, 0.45, 0.05, 0.03, stats.FASTER)
        extra.untuned = Figure(0.018, 0.017, 0.019, 9)
        extra.tuned = Figure(0.0072, 0.007, 0.0075, 9)
        cells.append(extra)
        for settings, reverted, listed in (({"btl_vader_eager_limit": "65536"}, False,
                                            [10, 100, 1000, 5]),
                                           ({"btl_vader_eager_limit": "65536"}, True,
                                            [10, 100, 1000]),
                                           ({}, False, [10, 100, 1000])):
            with self.subTest(settings=settings, reverted=reverted):
                context = report_csv.Context("openmpi", "Open MPI", "shared memory", {},
                                             settings=settings, settings_reverted=reverted)
                table = report_markdown.profiles_summary([("shm4", context, cells)])
                words = "`btl_vader_eager_limit=65536`" if settings else "none"
                self.assertIn(f"| {words}{' (reverted)' if reverted else ''} |", table[2])
                start = table.index("") + 3
                rows = [line.rstrip(" |").split(" | ") for line in table[start:]]
                self.assertEqual([int(r[3]) for r in rows], listed)
                if 5 in listed:
                    self.assertEqual(rows[-1][5:10], ["default (settings only)", "-", "0.018",
                                                      "0.0072", "0.40 (0.35-0.45)"])

    def test_only_one_kind(self):
        for verdict, word in ((stats.FASTER, "decided"),
                              (stats.UNDECIDED, "undecided")):
            with self.subTest(verdict=verdict):
                cells = self.cells()[:2]
                for c in cells:
                    c.validated = stats.Comparison(c.validated.ratio, 0, 9, 0.05, 0.03,
                                                           verdict)
                line = report_markdown.summary_lines(cells)[1]
                self.assertIn(f"in the tuned cells: 2 {word}: median 0.74", line)
                other = "undecided" if word == "decided" else " decided"
                self.assertNotIn(other, line)


if __name__ == "__main__":
    unittest.main()
