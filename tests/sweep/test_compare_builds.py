"""Tests of scripts/compare-builds.py: the --build argument, each build's MPI environment,
and the side-by-side measurement on the fake launcher (fake_mpirun.py), whose timings are
known in advance. Building is left out: it is cmake on a copy of a tree."""
import argparse
import json
import os
import runpy
import shutil
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GATHER_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
FAKE = os.path.join(HERE, "fake_mpirun.py")

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import sweep  # noqa: E402

compare = types.SimpleNamespace(
    **runpy.run_path(os.path.join(SOURCE, "scripts", "compare-builds.py")))


class BuildArgumentTest(unittest.TestCase):
    def test_build_arguments(self):
        patch = os.path.abspath("p.patch")
        good = [
            ("after=.", (".", None, {})),
            ("before=main", ("main", None, {})),
            ("n=.+p.patch,A=1,B=", (".", patch, {"A": "1", "B": ""})),
            ("x=v1.0,K=a=b", ("v1.0", None, {"K": "a=b"})),
        ]
        for text, (tree, patch_path, env) in good:
            with self.subTest(text=text):
                build = compare.Build(text)
                self.assertEqual((build.tree, build.patch, build.environment),
                                 (tree, patch_path, env))
        for text in ("after", "=.", "after=", "after=.,NOVALUE", "after=.,=1"):
            with self.subTest(text=text):
                with self.assertRaises(sweep.SweepError):
                    compare.Build(text)

    def test_builds_must_differ_and_ratios_name_them(self):
        base = ["--routines", "ring:gather", "--sizes", "16"]
        for extra in (["--build", "a=."],
                      ["--build", "a=.", "--build", "a=main"],
                      ["--build", "a=.", "--build", "b=main", "--ratio", "a/c"],
                      ["--build", "a=.", "--build", "b=main", "--np", "3",
                       "--routines", "bidir:gather"]):
            with self.subTest(extra=extra):
                with self.assertRaises(sweep.SweepError):
                    compare.parse_arguments(base + extra)


class TreeEnvironmentTest(unittest.TestCase):
    def test_a_tree_launches_with_its_own_sweep_settings(self):
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, "scripts"))
            with open(os.path.join(tree, "scripts", "sweep.py"), "w") as f:
                f.write('MPI_ENVIRONMENT = {"OMPI_MCA_x": "old"}\n')
            self.assertEqual(compare.tree_environment(tree), {"OMPI_MCA_x": "old"})
        with tempfile.TemporaryDirectory() as tree:
            self.assertEqual(compare.tree_environment(tree), sweep.MPI_ENVIRONMENT)


class MeasureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="compare-test-")
        self.log = os.path.join(self.tmp, "calls.jsonl")
        os.environ["FAKE_LOG"] = self.log

    def tearDown(self):
        os.environ.pop("FAKE_LOG", None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_builds_alternate_and_the_table_holds_medians_spread_and_ratios(self):
        # The fake doubles the time of a launch with coll tuned settings: build "slow"
        # carries one, build "plain" none, so the two builds are told apart in the log.
        args = compare.parse_arguments([
            "--build", "plain=.", "--build", "slow=.,OMPI_MCA_coll_tuned_use_dynamic_rules=1",
            "--routines", "ring:gather", "--sizes", "16", "--rounds", "3",
            "--mpirun", f"{sys.executable} {FAKE}", "--ratio", "slow/plain",
            "--ratio", "plain/slow", "--timeout", "60"])
        launchers = {}
        for build in args.build:
            build.gather = FAKE
            build.mpi_environment = {"OMPI_MCA_btl_vader_eager_limit": "32768"}
            launchers[build.label] = compare.launcher_for(build, args)
        times, rows = compare.measure(args, launchers)
        with open(self.log) as f:
            order = ["slow" if json.loads(line)["tuned"] else "plain" for line in f]
        self.assertEqual(order, ["plain", "slow", "slow", "plain", "plain", "slow"])
        with open(self.log) as f:
            eager = {json.loads(line)["btl"].get("OMPI_MCA_btl_vader_eager_limit") for line in f}
        self.assertEqual(eager, {"32768"}, "the tree's settings reach every launch")
        self.assertEqual(len(rows), 6)
        # Each build's three launches take 3, 1 and 2 times 0.5 * 17 us.
        lines = compare.table(args, times).splitlines()
        self.assertEqual(lines[0], "| operation | routine | elements | plain us | slow us | "
                                   "slow/plain | plain/slow |")
        self.assertEqual(lines[2], "| all-gather | ring | 16 | 17.0 (8.5 to 25.5) | "
                                   "34.0 (17.0 to 51.0) | 2.00 | 0.50 |")

    def test_an_empty_setting_removes_it_from_the_launch(self):
        args = argparse.Namespace(cores=None, mpirun="mpirun", timeout=60)
        build = compare.Build("b=.,OMPI_MCA_btl_vader_eager_limit=,EXTRA=1")
        build.gather = FAKE
        build.mpi_environment = {"OMPI_MCA_btl_vader_eager_limit": "32768", "KEPT": "yes"}
        environment = compare.launcher_for(build, args).environment
        self.assertNotIn("OMPI_MCA_btl_vader_eager_limit", environment)
        self.assertEqual((environment.get("KEPT"), environment.get("EXTRA")), ("yes", "1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
