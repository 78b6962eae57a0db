"""The tuner's measuring loop, choice, validation and report, on the fake launcher.

RuleTest decides on synthetic launches (the fake launcher's timing model, in-process): a
forced algorithm clearly faster than the default is decided faster, one tied with it is
decided not faster and no launch more is asked of it, a small difference in much noise
stays open, and a hand-written routine is room only where it beats every library algorithm.

LoopTest runs scripts/tune.py end to end on the fake launcher (tests/sweep/fake_mpirun.py),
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
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GATHER_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
SWEEP_TESTS = os.path.join(SOURCE, "tests", "sweep")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.path.insert(0, SWEEP_TESTS)
sys.path.insert(0, HERE)

import fake_mpirun as fake  # noqa: E402
import readers  # noqa: E402
from test_sweep import fixture_registry  # noqa: E402
from tuning import algorithms, harness, measuring, plan  # noqa: E402
from tuning.decisions import DEFAULT  # noqa: E402

TUNE = os.path.join(SOURCE, "scripts", "tune.py")
FAKE = os.path.join(SWEEP_TESTS, "fake_mpirun.py")
FAKE_PROGRAMS = os.path.join(HERE, "fake_programs.py")
FAKE_OMPI_INFO = os.path.join(SWEEP_TESTS, "fake_ompi_info.sh")
FAKE_CLUSTER = os.path.join(SWEEP_TESTS, "fake_cluster.sh")
CATALOGUE = algorithms.openmpi_catalogue(FAKE_OMPI_INFO)
# The fake library's algorithm numbers (fake_ompi_info.sh).
RABENSEIFNER, NONOVERLAPPING, RECURSIVE_DOUBLING, BRUCK = 6, 2, 3, 2


class RuleTest(unittest.TestCase):
    NOISE = 0.05

    def block(self, costs, hand=()):
        """An all-reduce block on 4 processes at 1000 elements: the default, every forced
        algorithm and hand-written routines; costs by label (mpi, mpi[NAME], TYPE)."""
        forced = {plan.forced_variant(a): a for a in CATALOGUE.candidates("reduce", 4, 1000)}
        hand_variants = [harness.Variant("reduce", t, "non-blocking") for t in hand]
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
        open_units = rule.update(samples, harness.stats.look_alpha(1))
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
        rule.update(samples, harness.stats.look_alpha(1))
        result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
        self.assertEqual(result.chosen, "rabenseifner")

    def test_a_decision_stands_and_nothing_is_chosen_without_one(self):
        block, costs = self.block({"mpi": 1.0, "mpi[rabenseifner]": 0.9})
        rule = measuring.TuneRule([block])
        # 10% faster in 30% noise: 6 launches decide nothing, so the default stays.
        samples = self.samples(block, costs, 6, noise=0.3)
        rule.update(samples, harness.stats.look_alpha(1))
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
                rule.update(samples, harness.stats.look_alpha(1))
                self.assertEqual(rule.verdict(("reduce", 4, 1000), block.hand[0]), verdict)
                result, = measuring.cells([block], samples, rule, lambda op, p, n: n * 8)
                self.assertEqual(result.room, verdict == measuring.ROOM)
                self.assertEqual(result.best_routine, routine)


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
    """tests/sweep/fake_cluster.sh, whose jobs go to fake_programs.py with its settings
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
        fakes.update({k: v for k, v in (env or {}).items() if k.startswith("FAKE_")})
        # The client runs from a clean shell: the fake reads its settings from a file.
        with open(self.config, "w") as f:
            json.dump(fakes, f)
        environment = dict(os.environ, **fakes)
        environment.update(env or {})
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
                                            "in the tuned cells: median 0.40, largest gain 0.4"),
                        lines[1])
        self.assertTrue(lines[2].startswith("tune: the file is in force"), lines[2])
        with open(os.path.join(self.out, "tuning.md")) as f:
            text = f.read()
        self.assertIn("| **rabenseifner** |", text)
        self.assertIn("## Room the library leaves", text)
        # Drawn again from tuning.csv and run.json (as the tuning report does), the same.
        again = os.path.join(self.tmp, "again.md")
        done = subprocess.run([sys.executable, "-m", "tuning.report", self.out, "--markdown",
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
        self.assertGreaterEqual(len(with_file), 4 * 6)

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

if __name__ == "__main__":
    unittest.main()
