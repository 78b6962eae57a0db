"""The tuner's measuring loop, choice, validation and report, on the fake launcher.

RuleTest decides on synthetic launches (the fake launcher's timing model, in-process): a
forced algorithm clearly faster than the default is decided faster, one tied with it is
decided not faster and no launch more is asked of it, a small difference in much noise
stays open, and a hand-written routine is room only where it beats every library algorithm.

LoopTest runs scripts/tune.py end to end on the fake launcher (tests/bench/fake_mpirun.py),
whose library runs forced algorithms at costs set per algorithm, reads the written rules
file as Open MPI reads it and writes the collective probe's records: a clearly faster
algorithm is chosen and proven in force, a tied one is not chosen; a rule slower under the
file than forced is reverted and the file written again; a file the library drops is
reported not in force; across a (fake) test cluster the files record its link profile.
"""
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from types import SimpleNamespace

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
SWEEP_TESTS = os.path.join(SOURCE, "tests", "bench")

from bench import fake_mpirun as fake
from tuning import readers
from bench.test_sweep import fixture_registry
from gathertools.bench import stats
from gathertools.bench.environment import MPI_ENVIRONMENT
from gathertools.bench.registry import Variant
from gathertools.tuning import (algorithms, environment, inlaunch, measuring, plan,
                    programs, transport, tuner, validation)
from gathertools.tuning.decisions import DEFAULT

TUNE = os.path.join(SOURCE, "scripts", "tune.py")
FAKE = os.path.join(SWEEP_TESTS, "fake_mpirun.py")
FAKE_PROGRAMS = os.path.join(HERE, "fake_programs.py")
FAKE_OMPI_INFO = os.path.join(SWEEP_TESTS, "fake_ompi_info.sh")
FAKE_CLUSTER = os.path.join(SWEEP_TESTS, "fake_cluster.sh")
CATALOGUE = algorithms.openmpi_catalogue(FAKE_OMPI_INFO)
# The fake library's algorithm numbers (fake_ompi_info.sh).
RABENSEIFNER, NONOVERLAPPING, RECURSIVE_DOUBLING, BRUCK, NEIGHBOR = 6, 2, 3, 2, 5


class RuleTest(unittest.TestCase):
    NOISE = 0.05

    def block(self, costs, hand=()):
        """An all-reduce block on 4 processes at 1000 elements: the default, every forced
        algorithm and hand-written routines; costs by label (mpi, mpi[NAME], TYPE)."""
        forced = {plan.forced_variant(a): a for a in CATALOGUE.candidates("reduce", 4, 1000)}
        hand_variants = [Variant("reduce", t, "non-blocking") for t in hand]
        return plan.Block("reduce", 4, (1000,), plan.default_variant("reduce"), forced,
                          hand_variants), costs

    def samples(self, block, costs, launches, seed=1, noise=NOISE):
        found = {}
        for v in block.library + block.hand:
            cost = costs.get(v.label, 2.0)
            found[(v, 4, 1000)] = [fake.figure(cost, 1000, k, noise, seed, v.label)
                                   for k in range(launches)]
        return found

    def test_faster_tied_slower_and_undecided(self):
        block, costs = self.block({"mpi": 1.0, "mpi[rabenseifner]": 0.5,
                                   "mpi[recursive_doubling]": 1.0, "mpi[ring]": 0.97})
        rule = measuring.TuneRule([block])
        cell = ("reduce", 4, 1000)
        by_name = {a.name: v for v, a in block.forced.items()}
        # Before any decision every routine is open.
        self.assertEqual(rule.update(self.samples(block, costs, 3), None), set(block.units()))
        samples = self.samples(block, costs, 40, noise=0.03)
        open_units = rule.update(samples, stats.look_alpha(1))
        self.assertEqual(rule.verdict(cell, by_name["rabenseifner"]), measuring.FASTER)
        self.assertEqual(rule.verdict(cell, by_name["recursive_doubling"]), measuring.NOT_FASTER)
        self.assertEqual(rule.verdict(cell, by_name["basic_linear"]), measuring.NOT_FASTER)
        # 3% faster in 3% noise: 40 launches cannot tell, so ring and the default stay open.
        self.assertIsNone(rule.verdict(cell, by_name["ring"]))
        self.assertEqual({u.variant for u in open_units}, {block.default, by_name["ring"]})
        # The choice is the faster one; ring, undecided, is not chosen.
        result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
        self.assertEqual(result.chosen, "rabenseifner")
        self.assertTrue(result.gain.faster)
        self.assertAlmostEqual(result.gain.ratio, 0.5, delta=0.05)

    def test_the_fastest_of_the_faster_ones_is_chosen(self):
        block, costs = self.block({"mpi": 1.0, "mpi[rabenseifner]": 0.5,
                                   "mpi[nonoverlapping]": 0.7})
        rule = measuring.TuneRule([block])
        samples = self.samples(block, costs, 10)
        rule.update(samples, stats.look_alpha(1))
        result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
        self.assertEqual(result.chosen, "rabenseifner")

    def test_a_decision_stands_and_nothing_is_chosen_without_one(self):
        block, costs = self.block({"mpi": 1.0, "mpi[rabenseifner]": 0.9})
        rule = measuring.TuneRule([block])
        # 10% faster in 30% noise: 6 launches decide nothing, so the default stays.
        samples = self.samples(block, costs, 6, noise=0.3)
        rule.update(samples, stats.look_alpha(1))
        result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
        self.assertIs(result.chosen, DEFAULT)
        self.assertEqual(result.best_library, "rabenseifner")
        self.assertEqual(result.best_library_verdict, "")

    def test_room_only_where_a_routine_beats_every_library_algorithm(self):
        cases = [
            # costs, routine, verdict
            ({"mpi": 1.0, "rec": 0.25}, "rec", measuring.ROOM),
            ({"mpi": 1.0, "mpi[rabenseifner]": 0.5, "ring": 0.5}, "ring", measuring.NO_ROOM),
            ({"mpi": 1.0, "buck": 1.5}, "buck", measuring.NO_ROOM),
        ]
        for costs, routine, verdict in cases:
            with self.subTest(costs=costs):
                block, _ = self.block(costs, hand=[routine])
                rule = measuring.TuneRule([block])
                samples = self.samples(block, costs, 10, noise=0.01)
                rule.update(samples, stats.look_alpha(1))
                self.assertEqual(rule.verdict(("reduce", 4, 1000), block.hand[0]), verdict)
                result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
                self.assertEqual(result.room, verdict == measuring.ROOM)
                self.assertEqual(result.best_routine, routine)


class InLaunchTest(unittest.TestCase):
    """Comparisons inside one launch: every candidate shares the launch's placement."""

    @staticmethod
    def launches(costs, count, spread=1.0, noise=0.01, seed=5):
        """count gather_paired launches: per launch one factor for all (where the processes
        landed: up to e^(spread Z)), per figure its own noise."""
        found = []
        for k in range(count):
            placement = fake.figure(1.0, 999, k, spread, seed, "placement")
            found.append({c: cost * placement * fake.figure(1.0, 999, k, noise, seed, c)
                          for c, cost in costs.items()})
        return found

    def test_placement_cancels_and_the_clearly_faster_one_is_chosen(self):
        costs = {"0": 1.0, "6": 0.5, "4": 2.0, "3": 1.0}
        unit = programs.PairedUnit("reduce", 4, 1000, ("6", "4", "3"))
        rule = inlaunch.PairedRule([unit])
        samples = {unit: self.launches(costs, 10, noise=0.005)}
        # Before a decision may be taken, everything is open.
        self.assertEqual(rule.update(samples, None), {unit})
        self.assertEqual(rule.update(samples, stats.look_alpha(1)), set())
        self.assertEqual({c: rule.verdict(unit, c) for c in unit.candidates},
                         {"6": measuring.FASTER, "4": measuring.NOT_FASTER,
                          "3": measuring.NOT_FASTER})
        self.assertEqual(rule.choice(unit, samples[unit]), "6")
        ratio = inlaunch.compare_ratios(inlaunch.ratios(samples[unit], "6"))
        self.assertTrue(0.45 < ratio.low <= ratio.ratio <= ratio.high < 0.55, ratio)
        # The same figures compared launch against launch do not decide: placement's
        # spread (e^0.5 per launch) hides the 2x.
        apart = stats.compare(inlaunch.figures(samples[unit], "6"),
                                      inlaunch.figures(samples[unit], "0"), 0.03,
                                      stats.look_alpha(1))
        self.assertFalse(apart.differ, apart)

    def test_the_signed_rank_interval_covers_as_it_claims(self):
        # Symmetric noise around a known ratio: the 95% interval misses it in about 5% of
        # 400 samples (binomial: at most 35 misses but with a chance below 1e-6).
        misses = 0
        for seed in range(400):
            values = [0.8 * fake.figure(1.0, 999, k, 0.1, seed, "c") for k in range(8)]
            c = inlaunch.compare_ratios(values)
            misses += not c.low <= 0.8 <= c.high
        self.assertLess(misses, 35)
        self.assertGreater(misses, 0)
        # Too few launches for the level: no interval, nothing decided.
        c = inlaunch.compare_ratios([0.5] * 4, alpha=0.03)
        self.assertEqual((c.low, c.high, c.verdict), (0.0, float("inf"), stats.UNDECIDED))

    def test_only_values_the_library_names_are_asked_for(self):
        mpich = algorithms.mpich_catalogue()
        cases = [
            # catalogue, operation, what gather_paired --list printed, words
            (mpich, "reduce", "1 nb\n2 smp\n3 recursive_doubling\n",
             {"1": "nb", "2": "smp", "3": "recursive_doubling"}),
            (mpich, "gather", "1 brucks\n4 ring\nusage: noise\n", {"1": "brucks", "4": "ring"}),
            (CATALOGUE, "reduce", None, None),
        ]
        for catalogue, op, listed, words in cases:
            with self.subTest(library=catalogue.library, operation=op):
                candidates = catalogue.candidates(op, 4, 1000)
                if listed is None:
                    numbers = {a.name: a.number for a in candidates}
                    found = tuner.candidate_words(candidates, numbers)
                    # Segmented ring only with a segment size, each its own candidate.
                    self.assertEqual(found["5:16384"], "segmented_ring:16384")
                    self.assertNotIn("5", found)
                    self.assertEqual(found["6"], "rabenseifner")
                    continue
                self.assertEqual(tuner.candidate_words(candidates, tuner.listed_numbers(listed)),
                                 words)

    def test_the_first_look_goes_to_the_cells_it_fits(self):
        """On a machine too slow for every kind of launch to reach the first look within the
        share, the launches go on only for those that fit, the cheapest per comparison
        first; where all fit, all go on."""
        seven = tuple(str(k) for k in range(1, 8))

        def group(op, p, n, candidates, settings=()):
            return programs.PairedGroup(op, p, settings, (programs.PairedUnit(
                op, p, n, candidates, settings),))
        cheap = group("reduce", 4, 100, seven)
        dear = group("reduce", 8, 1000000, seven)
        few = group("gather", 4, 100, ("1", "2", "3"))
        seconds = {cheap: 1.0, dear: 10.0, few: 1.0}
        # share, the units kept, launches in the first round (which stops at the share)
        for share, kept, launched in ((40.0, [cheap, few], 3), (200.0, [cheap, dear, few], 3),
                                      (0.5, [], 1)):
            with self.subTest(share=share):
                now = [0.0]

                def launch(unit):
                    now[0] += seconds[unit]
                    return {unit.members[0].elements: {"0": 1.0}}
                said = []
                fake_tuner = SimpleNamespace(seed=1, elapsed=lambda: now[0], say=said.append)
                fake_tuner.one_round = lambda *a: tuner.Tuner.one_round(fake_tuner, *a)
                rounds = inlaunch.PairedRounds(launch, lambda: now[0])
                found = tuner.Tuner.first_round(fake_tuner, rounds, [cheap, dear, few], share)
                self.assertEqual(found, kept)
                self.assertEqual(sum(len(v) for v in rounds.samples.values()), launched)
                if len(kept) < 3:
                    self.assertEqual(len(said), 1)
                    self.assertIn(f"fit for {len(kept)} of 3 kinds of launch", said[0])
                else:
                    self.assertEqual(said, [])
                if share == 40.0:
                    self.assertIn("7 comparisons stay open", said[0])

    def test_no_round_is_started_that_cannot_end_before_the_budget(self):
        """settle always completes its first round: where that round of every unit (at its
        last launch's time) would run past the end, it is not started."""
        unit = programs.PairedUnit("reduce", 4, 100, ("1",))
        group, = programs.paired_groups([unit])
        for end, launches in ((3.0, 1), (100.0, 1 + 6)):
            with self.subTest(end=end):
                now = [0.0]

                def launch(u):
                    now[0] += 2.0
                    return {100: {"0": 1.0, "1": 0.5}}
                fake_tuner = SimpleNamespace(seed=1, elapsed=lambda: now[0])
                rounds = inlaunch.PairedRounds(launch, lambda: now[0])
                rounds.run(group)
                rule = inlaunch.PairedRule([unit])
                outcome = tuner.Tuner.settle_until(fake_tuner, rounds, [group],
                                                   inlaunch.GroupedRule(rule, [group]),
                                                   inlaunch.INITIAL_ROUNDS - 1, end, 1)
                self.assertEqual(rounds.launches, launches)
                self.assertLessEqual(now[0], end)
                # Decided at the first look where it came, open where it did not.
                self.assertEqual(rule.verdict(unit, "1"),
                                 None if end < 10 else measuring.FASTER)
                self.assertEqual(outcome.budget_spent, end < 10)


class ValidationRuleTest(unittest.TestCase):
    """The client's launches go on while a cell that env.sh changes is undecided: a cell the
    file chooses for, and with job-wide settings taken every cell."""

    def test_which_cells_stay_open(self):
        from gathertools.tuning import decisions, validation
        cell = ("reduce", 4, 1000)
        table = decisions.DecisionTable(algorithms.OPENMPI)
        table.set(*cell)       # the library's own choice
        pair, = validation.pairs([cell], table, CATALOGUE, False)

        def samples(ratio, noise, launches=8):
            return {(pair.untuned, 4, 1000): [fake.figure(1.0, 999, k, noise, 1, "u")
                                              for k in range(launches)],
                    (pair.tuned, 4, 1000): [ratio * fake.figure(1.0, 999, k, noise, 1, "t")
                                            for k in range(launches)]}

        cases = [
            # settings taken, ratio, noise, open after the look
            (False, 1.1, 0.3, False),     # nothing in env.sh touches the cell
            (True, 1.1, 0.3, True),       # the settings do: undecided, launched again
            (True, 1.0, 0.001, False),    # decided: cannot be slower by the threshold
            (True, 2.0, 0.01, False),     # decided: slower
        ]
        for settings, ratio, noise, still_open in cases:
            with self.subTest(settings=settings, ratio=ratio, noise=noise):
                rule = validation.ValidationRule([pair], table, every_cell=settings)
                found = rule.update(samples(ratio, noise), stats.look_alpha(1))
                self.assertEqual(found == set(pair.units()), still_open)
                self.assertEqual(bool(rule.open_cells()), still_open)

    def test_a_rule_stays_only_where_the_validation_decided(self):
        """Chosen cells: slower with the file reverts, and so does a validation left
        undecided (the rule unproven on the client keeps the library's own choice); faster
        or not slower by the threshold keeps the rule. A cell without a rule never reverts."""
        from gathertools.tuning import decisions, validation
        cases = [
            # chosen, ratio, noise, launches, reverted, why
            ("rabenseifner", 0.5, 0.01, 8, False, None),             # faster
            ("rabenseifner", 1.0, 0.001, 8, False, None),            # not slower by 3%
            ("rabenseifner", 2.0, 0.01, 8, True, validation.SLOWER),
            ("rabenseifner", 0.9, 0.3, 8, True, validation.UNDECIDED),
            ("rabenseifner", 0.5, 0.01, 0, True, validation.UNDECIDED),   # never launched
            (DEFAULT, 0.9, 0.3, 8, False, None),
        ]
        key = ("reduce", 4, 1000)
        for chosen, ratio, noise, launches, reverted, why in cases:
            with self.subTest(chosen=chosen, ratio=ratio, noise=noise, launches=launches):
                table = decisions.DecisionTable(algorithms.OPENMPI)
                table.set(*key, chosen)
                pair, = validation.pairs([key], table, CATALOGUE, False)
                samples = {} if not launches else {
                    (pair.untuned, 4, 1000): [fake.figure(1.0, 999, k, noise, 1, "u")
                                              for k in range(launches)],
                    (pair.tuned, 4, 1000): [ratio * fake.figure(1.0, 999, k, noise, 1, "t")
                                            for k in range(launches)]}
                cell = measuring.Cell(*key, 8000, None, chosen=chosen)
                found = validation.record({key: cell}, [pair], samples)
                self.assertEqual((cell.reverted, found == [cell]), (reverted, reverted))
                self.assertEqual(validation.revert_reason(cell), why)
                self.assertEqual(tuner.Tuner.table(SimpleNamespace(
                    cells=[cell], args=SimpleNamespace(mpi=algorithms.OPENMPI))).get(*key),
                    DEFAULT if reverted else chosen)


class TransportTest(unittest.TestCase):
    """A job-wide setting is taken only where no cell, with its best algorithm under it, is
    slower beyond noise, and it helps somewhere."""
    CELLS = {("reduce", 4, 100): ("6",), ("reduce", 4, 1000): ("6",)}
    BASE = ()
    VALUE = (("OMPI_MCA_btl_vader_eager_limit", "32768"),)

    def samples(self, factors, launches=12):
        """factors: per cell the setting's effect on the default, and on algorithm 6."""
        found = {}
        for i, (cell, (default, other)) in enumerate(factors.items()):
            for settings, scale in ((self.BASE, (1.0, 1.5)), (self.VALUE, (default, other))):
                unit = transport.inlaunch_unit(cell, self.CELLS[cell], settings)
                found[unit] = [{"0": scale[0] * fake.figure(1.0, 99, k, 0.02, i, f"{settings}0"),
                                "6": scale[1] * fake.figure(1.0, 99, k, 0.02, i, f"{settings}6")}
                               for k in range(launches)]
        return found

    def test_taken_only_where_it_slows_no_cell(self):
        small, large = self.CELLS
        cases = [
            # what, {cell: (default under it, algorithm 6 under it)}, verdict, taken
            ("helps both", {small: (0.5, 1.5), large: (0.6, 1.5)}, transport.ACCEPTABLE, True),
            ("helps one, hurts the other", {small: (0.5, 1.5), large: (1.3, 1.5)},
             transport.REJECTED, False),
            # Under it algorithm 6 is the best at 1000, and as fast as the default before:
            # judged by each cell's best algorithm, it does not hurt.
            ("another algorithm best under it", {small: (0.5, 1.5), large: (1.3, 1.0)},
             transport.ACCEPTABLE, True),
            ("changes nothing", {small: (1.0, 1.5), large: (1.0, 1.5)}, transport.USELESS, False),
        ]
        for what, factors, verdict, taken in cases:
            with self.subTest(what):
                rule = transport.SettingRule(self.CELLS, self.BASE, [self.VALUE])
                samples = self.samples(factors)
                self.assertEqual(rule.update(samples, stats.look_alpha(1)), set())
                self.assertEqual(rule.verdicts[self.VALUE], verdict)
                trial, = transport.choose(rule, samples, "eager limit",
                                          lambda cell, word: word)
                self.assertEqual(trial.taken, taken)
                if what == "another algorithm best under it":
                    self.assertEqual(trial.cells[large][3:], ("6", "0"))


def make_build(directory):
    """A fake build in directory: gather (the fake launcher's program), its registry and
    tools/gather_paired, tools/gather_client (fake_programs.py). Returns gather's path."""
    registry = fixture_registry()
    registry["library"] = "Open MPI v4.1.4 (fake)"
    with open(os.path.join(directory, "registry.json"), "w") as f:
        json.dump(registry, f)
    gather = os.path.join(directory, "gather")
    os.symlink(FAKE, gather)
    os.makedirs(os.path.join(directory, "tools"), exist_ok=True)
    for name in ("gather_paired", "gather_client"):
        os.symlink(FAKE_PROGRAMS, os.path.join(directory, "tools", name))
    return gather


def fake_cluster_script(directory, config):
    """tests/bench/fake_cluster.sh, whose jobs go to fake_programs.py with its settings
    file (a launch from a clean shell has no FAKE_* variables)."""
    path = os.path.join(directory, "fake_cluster.sh")
    with open(path, "w") as f:
        f.write(f"""#!/bin/sh
: "${{FAKE_CLUSTER_LOG:={directory}/cluster.log}}"
export FAKE_CLUSTER_LOG
if [ "$1" = run ]; then
  name=$3; shift 3; mpi=
  if [ "$1" = --mpi ]; then mpi=" $2"; shift 2; fi
  echo "run $name$mpi" >>"$FAKE_CLUSTER_LOG"
  exec {sys.executable} {FAKE_PROGRAMS} --config {config} "$@"
fi
exec {FAKE_CLUSTER} "$@"
""")
    os.chmod(path, 0o755)
    return path


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class LoopTest(unittest.TestCase):
    """tune.py on the fake launcher: an all-gather and an all-reduce on 4 processes at 100
    and 1000 elements, launches in 0.5% noise (every comparison decides at the first look)."""
    COSTS = f"mpi.{RABENSEIFNER}:0.4,mpi.{RECURSIVE_DOUBLING}:1.0,rec:0.25"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tune-loop-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        registry = fixture_registry()
        registry["library"] = "Open MPI v4.1.4 (fake)"
        with open(os.path.join(self.tmp, "registry.json"), "w") as f:
            json.dump(registry, f)
        self.gather = make_build(self.tmp)
        self.probe = os.path.join(self.tmp, "libgather_collprobe.so")
        open(self.probe, "w").close()
        self.out = os.path.join(self.tmp, "out")
        self.log = os.path.join(self.tmp, "calls.jsonl")
        self.config = os.path.join(self.tmp, "fake.json")
        self.cluster_script = fake_cluster_script(self.tmp, self.config)

    def tune(self, args, env=None, operations="gather,reduce", launcher=True, out=None,
             cwd=None):
        fakes = dict(FAKE_LOG=self.log, FAKE_NOISE="0.005", FAKE_COST=self.COSTS, FAKE_SEED="7")
        fakes.update({k: v for k, v in (env or {}).items() if k.startswith("FAKE_") and v})
        # The client runs from a clean shell: the fake reads its settings from a file.
        with open(self.config, "w") as f:
            json.dump(fakes, f)
        environment = dict(os.environ, **fakes)
        for name, value in (env or {}).items():
            # None: not in the caller's environment.
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        environment.pop("GATHER_REGISTRY", None)
        command = [sys.executable, TUNE, "--np", "4", "--sizes", "100,1000", "--operations",
                   operations, "--gather", self.gather,
                   "--probe", self.probe, "--ompi-info", FAKE_OMPI_INFO, "--out",
                   out or self.out, "--budget", "600", "--seed", "3", "--timeout", "60"] + args
        if launcher:
            command += ["--mpirun", self.launcher()]
        return subprocess.run(command, capture_output=True, text=True, env=environment,
                              timeout=240, stdin=subprocess.DEVNULL, cwd=cwd)

    def launcher(self):
        return f"{sys.executable} {FAKE_PROGRAMS} --config {self.config}"

    def rules(self):
        with open(os.path.join(self.out, "openmpi-rules.conf")) as f:
            return readers.open_mpi_rules(f.read())

    def cells(self):
        return {(r["operation"], int(r["elements"])): r
                for r in read_rows(os.path.join(self.out, "tuning.csv"))}

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_a_faster_algorithm_is_chosen_and_a_tied_one_is_not(self):
        done = self.tune(["--routines", "rec,ring"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rules = self.rules()
        for n in (100, 1000):
            size = readers.harness_bytes("reduce", 4, n)
            self.assertEqual(readers.open_mpi_lookup(rules, "reduce", 4, size), RABENSEIFNER)
            # All-gather's recursive doubling only ties with the default: algorithm 0 stays.
            size = readers.harness_bytes("gather", 4, n)
            self.assertEqual(readers.open_mpi_lookup(rules, "gather", 4, size), 0)
        cells = self.cells()
        self.assertEqual(len(cells), 4)
        for (op, n), row in cells.items():
            with self.subTest(operation=op, elements=n):
                # The probe named what the default ran (the fake's algorithm 1).
                self.assertEqual(row["default_algorithm"], {"gather": "linear",
                                                            "reduce": "basic_linear"}[op])
                self.assertEqual(row["default_named_by"], "probe")
                self.assertEqual(row["reverted"], "0")
                if op == "reduce":
                    self.assertEqual(row["chosen_algorithm"], "rabenseifner")
                    self.assertEqual(row["validation"], "faster")
                    self.assertAlmostEqual(float(row["gain"]), 0.4, delta=0.02)
                    self.assertAlmostEqual(float(row["validated_gain"]), 0.4, delta=0.02)
                else:
                    self.assertEqual(row["chosen_algorithm"], "default")
                    self.assertEqual(row["fastest_forced"], "recursive_doubling")
                    self.assertEqual(row["fastest_forced_verdict"], "not faster")
                    self.assertNotEqual(row["validation"], "slower")
                # rec (0.25) beats every library algorithm; ring (0.5) is behind it.
                self.assertEqual((row["best_routine"], row["room"]), ("rec", "1"))
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "tune: 4 cells measured; 2 tuned (a library algorithm faster "
                                   "than the default beyond noise); 0 reverted after validation")
        self.assertTrue(lines[1].startswith("tune: validated time with the file over without, "
                                            "in the tuned cells: 2 decided: median 0.40, largest gain "
                                            "0.4"),
                        lines[1])
        self.assertTrue(lines[2].startswith("tune: the file is in force"), lines[2])
        with open(os.path.join(self.out, "tuning.md")) as f:
            text = f.read()
        self.assertIn("| **rabenseifner** |", text)
        self.assertIn("## Room the library leaves", text)
        # Drawn again from tuning.csv and run.json (as the tuning report does), the same.
        again = os.path.join(self.tmp, "again.md")
        done = subprocess.run([sys.executable, "-m", "gathertools.tuning.report", self.out, "--markdown",
                               again], cwd=os.path.join(SOURCE, "scripts"), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(again) as f:
            self.assertEqual(f.read(), text)
        # The validation timed the library's call with the file's settings and without.
        env_file = os.path.join(self.out, "env.sh")
        done = subprocess.run(["sh", "-c", f". {env_file}; env"], capture_output=True, text=True)
        self.assertIn("OMPI_MCA_coll_tuned_use_dynamic_rules=1", done.stdout)
        with_file = [c for c in self.calls() if c.get("program") == "gather_client"
                     and "OMPI_MCA_coll_tuned_dynamic_rules_filename" in c["seen"]]
        # Per operation one launch times both sizes, each way.
        self.assertGreaterEqual(len(with_file), 2 * validation.VALIDATION_ROUNDS)
        for c in with_file:
            self.assertEqual(c["words"][-2:], ["100", "1000"], c["words"])

    def test_a_decided_candidate_is_not_launched_again(self):
        """Once a candidate is decided against the default, the cell's launches time only
        those still open, and the decision stands: Rabenseifner,
        clearly faster, is chosen though recursive doubling (2.9% faster in 2% noise: at the
        threshold, which no look of a few launches can decide either way, whatever the
        noise's draws) keeps the cell's launches going."""
        done = self.tune(["--routines", "none", "--sizes", "1000", "--budget", "40"],
                         {"FAKE_NOISE": "0.02",
                          "FAKE_COST": f"mpi.{RABENSEIFNER}:0.4,mpi.{RECURSIVE_DOUBLING}:0.971"},
                         operations="reduce")
        self.assertEqual(done.returncode, 0, done.stderr)
        launches = []
        for c in self.calls():
            if c["program"] == "gather_paired" and "--list" not in c["words"]:
                size, = [w for w in c["words"] if "=" in w]
                launches.append(size.partition("=")[2].split(","))
        with open(os.path.join(self.out, "run.json")) as f:
            transport = json.load(f)["launches"].get("transport", 0)
        # The transport's launches come first; the measuring's time every candidate up to
        # its first look, after 7 launches.
        everyone = launches[0]
        measuring = launches[transport:]
        first, later = measuring[:inlaunch.INITIAL_ROUNDS], measuring[inlaunch.INITIAL_ROUNDS:]
        self.assertTrue(all(words == everyone for words in first), first)
        self.assertTrue(later, "recursive doubling was decided at the first look")
        self.assertEqual({tuple(words) for words in later}, {(str(RECURSIVE_DOUBLING),)})
        rules = self.rules()
        self.assertEqual(readers.open_mpi_lookup(rules, "reduce", 4,
                                                 readers.harness_bytes("reduce", 4, 1000)),
                         RABENSEIFNER)

    def test_a_rule_slower_under_the_file_reverts(self):
        # Forced, all-gather's bruck and all-reduce's Rabenseifner are faster; selected by
        # the file Rabenseifner is slower than the default.
        costs = f"mpi.{BRUCK}:0.5,mpi.{RABENSEIFNER}:0.4"
        done = self.tune(["--routines", "none"], {"FAKE_COST": costs,
                                                  "FAKE_RULES_COST": f"{RABENSEIFNER}:1.5"})
        self.assertEqual(done.returncode, 0, done.stderr)
        rules = self.rules()
        for n in (100, 1000):
            self.assertEqual(readers.open_mpi_lookup(
                rules, "reduce", 4, readers.harness_bytes("reduce", 4, n)), 0)
            self.assertEqual(readers.open_mpi_lookup(
                rules, "gather", 4, readers.harness_bytes("gather", 4, n)), BRUCK)
        cells = self.cells()
        for n in (100, 1000):
            self.assertEqual((cells[("reduce", n)]["reverted"], cells[("reduce", n)]["validation"]),
                             ("1", "slower"))
            self.assertEqual(cells[("gather", n)]["reverted"], "0")
        self.assertIn("2 tuned (a library algorithm faster than the default beyond noise); "
                      "2 reverted after validation", done.stdout)
        self.assertIn("rules under which the client is slower beyond noise revert to the "
                      "default", done.stderr)
        self.assertIn("the file is in force", done.stdout)

    def test_the_application_environment_and_env_sh_reproduces_it(self):
        # The caller's own settings, and none of the benchmark's (which CTest's may hold).
        env = {name: None for name in MPI_ENVIRONMENT}
        env.update({"OMPI_MCA_btl_vader_fbox_max": "16", "FAKE_SEEN_CALLER": "kept",
                    "OMPI_MCA_coll_tuned_allreduce_algorithm": "4",
                    # The 64 KiB eager limit halves every call; 32 KiB does nothing.
                    "FAKE_SETTING": "OMPI_MCA_btl_vader_eager_limit=65536@0.5"})
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        # A relative --out from a working directory of its own.
        done = self.tune(["--routines", "none"], env, operations="reduce", out="tuned", cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("settings taken: OMPI_MCA_btl_vader_eager_limit=65536 "
                      "OMPI_MCA_btl_vader_max_send_size=65536", done.stdout)
        calls = self.calls()
        # The values the transport search tries are its own launches' settings.
        searched = {name for _, values in transport.SHARED_MEMORY_AXES for v in values
                    for name in v}
        benchmark = {k: v for k, v in MPI_ENVIRONMENT.items()
                     if k not in environment.START_ONLY | searched}
        self.assertIn("OMPI_MCA_mpi_yield_when_idle", benchmark)
        cores = len(os.sched_getaffinity(0))
        eager = "OMPI_MCA_btl_vader_eager_limit"
        # The pilot (gather), and the search's own launches under the defaults.
        self.assertTrue(all(eager not in c["btl"] for c in calls if "btl" in c))
        self.assertIn(None, {c["seen"].get(eager) for c in calls
                             if c.get("program") == "gather_paired"})
        for c in calls:
            seen = c.get("seen")
            if seen is None:
                continue
            with self.subTest(program=c["program"], words=c["words"]):
                for name, value in benchmark.items():
                    self.assertNotEqual(seen.get(name), value, name)
                self.assertEqual(environment.OVERSUBSCRIBE in seen, 4 > cores)
                self.assertEqual("OMPI_ALLOW_RUN_AS_ROOT" in seen, os.geteuid() == 0)
                self.assertNotEqual(seen.get("OMPI_MCA_coll_tuned_allreduce_algorithm"), "4")
        measured = [c["seen"] for c in calls if c.get("program") == "gather_paired"
                    and c["seen"].get("OMPI_MCA_btl_vader_eager_limit") == "65536"]
        self.assertTrue(measured)
        for seen in measured:
            self.assertEqual((seen["OMPI_MCA_btl_vader_fbox_max"], seen["FAKE_SEEN_CALLER"]),
                             ("16", "kept"))
        # A clean shell elsewhere sources env.sh and launches a program: it sees what the
        # tuner measured under, and the rules file.
        env_file = os.path.join(work, "tuned", "env.sh")
        program = os.path.join(self.tmp, "tools", "gather_client")
        done = subprocess.run(
            ["env", "-i", f"PATH={os.environ['PATH']}", "sh", "-c",
             f'. {env_file} && test -f "$OMPI_MCA_coll_tuned_dynamic_rules_filename" && '
             f'{self.launcher()} -np 4 {program} reduce 1000'],
            cwd="/", capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, "the rules file env.sh names is not there: "
                                             + done.stderr)
        seen = self.calls()[-1]["seen"]

        def library(settings):
            return {k: v for k, v in settings.items()
                    if k.startswith(environment.LIBRARY_PREFIXES)
                    and k not in environment.START_ONLY
                    and k != "OMPI_MCA_btl_vader_backing_directory"}

        self.assertEqual(library(seen), dict(
            library(measured[0]),
            OMPI_MCA_coll_tuned_dynamic_rules_filename=os.path.join(work, "tuned",
                                                                   "openmpi-rules.conf")))

    def test_validation_stops_once_the_files_call_ties_with_the_default(self):
        # Forced, Rabenseifner is faster; chosen by the file the client's call costs what
        # the default's does: validated as not slower at the first look, not at the budget.
        done = self.tune(["--routines", "none", "--budget", "200"],
                         {"FAKE_RULES_COST": f"{RABENSEIFNER}:1.0"}, operations="reduce")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.out, "run.json")) as f:
            run = json.load(f)
        cells = self.cells()
        self.assertEqual({n: (r["chosen_algorithm"], r["reverted"]) for (_, n), r in cells.items()},
                         {100: ("rabenseifner", "0"), 1000: ("rabenseifner", "0")})
        # 2 cells, the client with and without env.sh: the first look, after the first round
        # and VALIDATION_ROUNDS more, decides; a validation that ran on would have spent
        # its 50 s.
        units = 2 * 2
        self.assertLessEqual(run["launches"]["validating"],
                             units * (1 + validation.VALIDATION_ROUNDS))
        self.assertFalse(run["budget_spent"])

    def test_settings_that_slow_the_client_revert_with_the_rules_chosen_under_them(self):
        # The 64 KiB eager limit halves gather_paired's calls; the client's all-reduce of
        # 100 elements, which keeps the default, is twice as slow under it: the setting
        # goes, and with it the rule chosen under it.
        done = self.tune(["--routines", "none"], {
            "FAKE_SETTING": "OMPI_MCA_btl_vader_eager_limit=65536@0.5",
            "FAKE_CLIENT_SETTING": "OMPI_MCA_btl_vader_eager_limit=65536@4@reduce.100",
            # Neighbor all-gather is faster; no all-reduce algorithm is (segmented ring's
            # candidates are 5:SEGSIZE).
            "FAKE_COST": f"mpi.{NEIGHBOR}:0.5,mpi.{NEIGHBOR}:16384:1.0,"
                         f"mpi.{NEIGHBOR}:131072:1.0"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("the client is slower beyond noise under the settings taken (all-reduce "
                      "of 100 elements on 4 processes)", done.stderr)
        self.assertIn("settings taken: the defaults;", done.stdout)
        with open(os.path.join(self.out, "env.sh")) as f:
            self.assertNotIn("eager_limit", f.read())
        cells = self.cells()
        for n in (100, 1000):
            self.assertEqual((cells[("gather", n)]["chosen_algorithm"],
                              cells[("gather", n)]["reverted"]), ("neighbor", "1"))
            self.assertEqual(readers.open_mpi_lookup(
                self.rules(), "gather", 4, readers.harness_bytes("gather", 4, n)), 0)
        with open(os.path.join(self.out, "run.json")) as f:
            self.assertTrue(json.load(f)["settings_reverted"])

    def test_a_budget_too_small_for_a_round_leaves_open_what_it_cannot_reach(self):
        """On a machine where a paired launch takes 2 s, a 12 s budget holds no round of the
        transport search's 3 launches (its share: 2.5 s) and no 7 launches of the
        measuring: no setting is taken, every comparison stays open, the cells keep the
        default and the run says why. Slower launches (a loaded machine) only fit less."""
        done = self.tune(["--routines", "none", "--budget", "12"], {"FAKE_PAIRED_SLEEP": "2"},
                         operations="reduce")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("one round of its 3 launches takes more than", done.stderr)
        self.assertIn("not searched, the settings taken stay", done.stderr)
        self.assertIn("fit for 0 of 1 kinds of launch", done.stderr)
        self.assertNotIn("settings taken: OMPI", done.stdout)
        with open(os.path.join(self.out, "env.sh")) as f:
            self.assertNotIn("btl_vader_eager_limit", f.read())
        rules = self.rules()
        for n, row in self.cells().items():
            self.assertEqual(row["chosen_algorithm"], "default", n)
            self.assertEqual(readers.open_mpi_lookup(
                rules, "reduce", 4, readers.harness_bytes("reduce", 4, n[1])), 0)
        with open(os.path.join(self.out, "run.json")) as f:
            run = json.load(f)
        self.assertTrue(run["budget_spent"])
        self.assertEqual(run["launches"]["measuring"], 1)

    def test_a_cell_the_validation_cannot_reach_keeps_the_default(self):
        """Rabenseifner is chosen, but the client takes 6 s a launch: after its proof, the
        budget's end comes before the client has run both ways, so the cell is not
        validated and its rule goes back to the default."""
        done = self.tune(["--routines", "none", "--budget", "12", "--sizes", "1000"],
                         {"FAKE_CLIENT_SLEEP": "6"}, operations="reduce")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("validating: one round of 2 launches takes more than the budget left; "
                      "1 cell not validated", done.stderr)
        row, = self.cells().values()
        self.assertEqual((row["chosen_algorithm"], row["reverted"]), ("rabenseifner", "1"))
        self.assertEqual(readers.open_mpi_lookup(
            self.rules(), "reduce", 4, readers.harness_bytes("reduce", 4, 1000)), 0)

    def test_a_file_the_library_drops_is_an_error(self):
        done = self.tune(["--routines", "none"], {"FAKE_IGNORE_RULES": "1"}, operations="reduce")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        last = done.stderr.splitlines()[-1]
        self.assertTrue(last.startswith("tune: the file is not in force: no cell ran the "
                                        "algorithm it chose (all-reduce of "), last)
        self.assertIn("ran basic_linear x", last)
        self.assertIn("not rabenseifner", last)

    def test_across_a_cluster_the_files_record_its_link_profile(self):
        hostfile = os.path.join(self.tmp, "hostfile")
        with open(hostfile, "w") as f:
            f.write("10.73.0.1 slots=2\n")
        # Through the cluster's own agent, and through a launcher named with a hostfile
        # from the cluster's first host.
        cases = [([], False, "run h18fake", "cluster.sh run", None),
                 (["--hostfile", hostfile], True, "shell h18fake",
                  f"{os.path.basename(sys.executable)} --hostfile",
                  ["--hostfile", hostfile])]
        for words, launcher, logged, path, launcher_words in cases:
            with self.subTest(path=path):
                cluster_log = os.path.join(self.tmp, "cluster.log")
                for name in (cluster_log, self.log):
                    if os.path.exists(name):
                        os.remove(name)
                done = self.tune(["--routines", "none", "--cluster", "h18fake",
                                  "--cluster-script", self.cluster_script] + words,
                                 {"FAKE_CLUSTER_LOG": cluster_log, "MPIEXEC": "mpirun"},
                                 operations="reduce", launcher=launcher)
                self.assertEqual(done.returncode, 0, done.stderr)
                profile = ("across 4 hosts, 1 rank per host, delay 1 ms per host link, "
                           "bandwidth 100 Mbit/s")
                for name in ("openmpi-rules.conf", "env.sh", "tuning.md"):
                    with open(os.path.join(self.out, name)) as f:
                        self.assertIn(profile, f.read(), name)
                with open(os.path.join(self.out, "tuning.md")) as f:
                    transport = "btl tcp,self" if not launcher_words else "tcp between hosts"
                    self.assertIn(transport, f.read())
                row = read_rows(os.path.join(self.out, "tuning.csv"))[0]
                self.assertEqual((row["hosts"], row["ranks_per_host"], row["delay_ms"],
                                  row["launcher"]), ("4", "1", "1", path))
                with open(cluster_log) as f:
                    self.assertEqual(set(f.read().splitlines()), {logged})
                calls = self.calls()
                if launcher_words:
                    # The hostfile, then the placement round-robin over the hosts.
                    self.assertEqual({tuple(c["launcher"]) for c in calls
                                      if c.get("program") != "gather_paired" or
                                      "--list" not in c["words"]},
                                     {tuple(launcher_words + ["--map-by", "node"])})
                # The probe's words reached the program through the cluster's launcher.
                self.assertTrue(any("GATHER_COLLPROBE_DIR" in c["env"] for c in calls))

class SignalTest(unittest.TestCase):
    """SIGTERM or SIGINT to the tuner while a launch runs: the launch goes with it, the
    launcher and its ranks (each in a process group of its own, as Open MPI's mpirun puts
    them), and the tuner exits with one line and the signal's status."""

    LAUNCHER = """import os, signal, sys, time
ranks = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        time.sleep(300)
        os._exit(0)
    ranks.append(pid)
with open(sys.argv[1] + ".partial", "w") as f:
    f.write(" ".join(map(str, [os.getpid()] + ranks)))
os.rename(sys.argv[1] + ".partial", sys.argv[1])
time.sleep(300)
"""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tune-signal-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.gather = make_build(self.tmp)
        self.launcher = os.path.join(self.tmp, "launcher.py")
        with open(self.launcher, "w") as f:
            f.write(self.LAUNCHER)

    @staticmethod
    def running(pid):
        """Whether pid is a process that has not ended (a zombie has)."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def test_a_signal_stops_the_running_launch(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                record = os.path.join(self.tmp, f"pids.{signum.name}")
                probe = os.path.join(self.tmp, "probe.so")
                open(probe, "w").close()
                command = [sys.executable, TUNE, "--np", "4", "--sizes", "100",
                           "--operations", "reduce", "--gather", self.gather, "--probe", probe,
                           "--ompi-info", FAKE_OMPI_INFO, "--out", os.path.join(self.tmp, "out"),
                           "--timeout", "200",
                           "--mpirun", f"{sys.executable} {self.launcher} {record}"]
                tune = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                pids = []
                try:
                    deadline = time.monotonic() + 120
                    while not os.path.exists(record) and tune.poll() is None \
                            and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(record), "the launch never started")
                    with open(record) as f:
                        pids = [int(w) for w in f.read().split()]
                    tune.send_signal(signum)
                    out, err = tune.communicate(timeout=60)
                finally:
                    if tune.poll() is None:
                        tune.kill()
                        tune.communicate()
                    for pid in pids:
                        if self.running(pid):
                            os.kill(pid, signal.SIGKILL)
                self.assertEqual(tune.returncode, 128 + signum, err)
                lines = [line for line in err.splitlines() if " elapsed, " not in line]
                self.assertEqual(len(lines), 1, err)
                self.assertRegex(lines[0], r"^tune: (interrupted|terminated): the running "
                                           r"launch was stopped")
                # Stopped before the tuner exited: none of them runs any more.
                self.assertEqual([p for p in pids if self.running(p)], [])


if __name__ == "__main__":
    unittest.main()
