"""Tests of scripts/compare-builds.py: the --build argument, the routines planned on each
build's registry (the sweep tests' fixture registry, whose rules no real build has), each
build's MPI environment, and the side-by-side measurement on the fake launcher
(fake_mpirun.py), whose timings are known in advance. Building is left out: it is cmake on a
copy of a tree."""
import argparse
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
FAKE = os.path.join(HERE, "fake_mpirun.py")

from gathertools.bench import compare
from gathertools.bench.console import BenchError
from gathertools.bench.environment import MPI_ENVIRONMENT
from gathertools.bench.registry import Registry, Variant
from gathertools.model.bounds import Bounds

from bench.test_sweep import POW2, fixture_registry



def registry(drop=()):
    """The fixture registry without the routines of the TYPE words in drop."""
    data = fixture_registry()
    data["routines"] = [r for r in data["routines"] if r["type"] not in drop]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(data, f)
    try:
        return Registry(f.name)
    finally:
        os.unlink(f.name)


def build_with(text, registry_or_none):
    build = compare.Build(text)
    build.registry = registry_or_none
    return build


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
                with self.assertRaises(BenchError):
                    compare.Build(text)

    def test_builds_must_differ_ratios_name_them_and_routines_be_words(self):
        base = ["--sizes", "16"]
        two = ["--build", "a=.", "--build", "b=main"]
        for extra in (["--build", "a=.", "--routines", "ring:gather"],
                      ["--build", "a=.", "--build", "a=main", "--routines", "ring:gather"],
                      two + ["--ratio", "a/c", "--routines", "ring:gather"],
                      two + ["--routines", "ring"],
                      two + ["--routines", "ring:scatter"],
                      two + ["--routines", ":gather"],
                      two + ["--routines", "b_:gather"]):
            with self.subTest(extra=extra):
                with self.assertRaises(BenchError):
                    compare.parse_arguments(base + extra)


class PlanTest(unittest.TestCase):
    """The routines come from a build's registry: its TYPE words, forms and rules."""

    def test_words_name_the_registrys_routines_or_the_reason_they_cannot_run(self):
        V = Variant
        good = [
            ("ring:gather,b_ring:reduce,mpi:redscat,b_pipe2:gather", 3,
             [V("gather", "ring", "non-blocking"), V("reduce", "ring", "blocking"),
              V("redscat", "mpi", "library"), V("gather", "pipe2", "blocking")]),
            ("bidir:gather,b_ring:redscat", 4,
             [V("gather", "bidir", "non-blocking"), V("redscat", "ring", "blocking")]),
        ]
        for text, processes, variants in good:
            with self.subTest(text=text, processes=processes):
                words = [compare.routine(w) for w in text.split(",")]
                self.assertEqual(compare.plan_routines(words, registry(), processes), variants)
        bad = [
            ("buck:gather", 4, (), "buck:gather: unknown TYPE word 'buck' (choose from ring, "),
            ("b_mpi:gather", 4, (), "b_mpi:gather: mpi has only the library's form"),
            ("bidir:gather", 3, (), f"bidir gather needs {POW2}"),
            ("pipe2:gather", 6, (), f"pipe2 gather needs {POW2}"),
            # A rule only the fixture has: learnt from the file, not known in advance.
            ("b_ring:redscat", 3, (), "b_ring redscat needs at least 4 processes"),
            ("ring:gather,fan:gather", 4, ("fan",), "fan:gather: unknown TYPE word 'fan'"),
        ]
        for text, processes, drop, message in bad:
            with self.subTest(text=text, processes=processes):
                words = [compare.routine(w) for w in text.split(",")]
                with self.assertRaises(BenchError) as caught:
                    compare.plan_routines(words, registry(drop), processes)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))

    def test_a_form_the_registry_lacks_is_refused(self):
        data = registry()
        del data.routines[("fan", "gather", "blocking")]
        with self.assertRaises(BenchError) as caught:
            compare.plan_routines([compare.routine("b_fan:gather")], data, 4)
        self.assertEqual(str(caught.exception), "b_fan:gather: fan has no blocking all-gather")

    def arguments(self, routines):
        return compare.parse_arguments(["--build", "old=v1", "--build", "new=.", "--sizes", "16",
                                        "--np", "4", "--routines", routines])

    def test_every_build_with_a_registry_is_checked_against_its_own(self):
        args = self.arguments("ring:gather,pipe2:gather")
        self.assertIsNone(compare.check_build(args, build_with("old=v1", None)),
                          "a build without a registry plans nothing")
        self.assertEqual(compare.check_build(args, build_with("new=.", registry())),
                         [Variant("gather", "ring", "non-blocking"),
                          Variant("gather", "pipe2", "non-blocking")])
        with self.assertRaises(BenchError) as caught:
            compare.check_build(args, build_with("other=main", registry(drop=("pipe2",))))
        self.assertTrue(str(caught.exception).startswith(
            "build other: pipe2:gather: unknown TYPE word 'pipe2'"), str(caught.exception))

    def test_builds_without_a_registry_run_another_builds_plan_or_none_is_refused(self):
        args = self.arguments("ring:gather")
        args.build = [build_with("old=v1", None), build_with("new=.", registry())]
        planned = [compare.check_build(args, build) for build in args.build]
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            variants = compare.check_unregistered(args.build, planned)
        self.assertEqual(said.getvalue(), "sweep: build old: no registry.json (a revision from "
                                          "before it); runs the routines as build new's "
                                          "registry has them\n")
        self.assertEqual(variants, [Variant("gather", "ring", "non-blocking")])

        args = self.arguments("ring:gather")
        args.build = [build_with("old=v1", None), build_with("older=v0", None)]
        planned = [compare.check_build(args, build) for build in args.build]
        with self.assertRaises(BenchError) as caught:
            compare.check_unregistered(args.build, planned)
        self.assertIn("no build wrote registry.json", str(caught.exception))


class TreeEnvironmentTest(unittest.TestCase):
    def test_a_tree_launches_with_its_own_sweep_settings(self):
        # A tree of the package's time before bench.env: its settings in code that reads
        # its own mpi.env, as the bench package had them.
        old_environment = ("import os\n"
                           "HERE = os.path.dirname(os.path.abspath(__file__))\n"
                           "def mpi_environment():\n"
                           "    lines = open(os.path.join(HERE, '..', 'mpi.env')).read().split()\n"
                           "    return dict(l.split('=', 1) for l in lines if '=' in l)\n"
                           "BENCHMARK_ENVIRONMENT = {'OMPI_MCA_pml': 'ob1'}\n"
                           "MPI_ENVIRONMENT = {**mpi_environment(), **BENCHMARK_ENVIRONMENT}\n")
        tree_env = "# the tree's own\nOMPI_MCA_y=tree\n"
        cases = [
            # files of the tree, the environment its builds launch with
            ("settings written out in sweep.py",
             {"sweep.py": 'MPI_ENVIRONMENT = {"OMPI_MCA_x": "old"}\n'}, {"OMPI_MCA_x": "old"}),
            ("as now: the tree's mpi.env with its bench.env over it",
             {"mpi.env": tree_env, "bench.env": "OMPI_MCA_y=bench\nOMPI_MCA_z=1\n"},
             {"OMPI_MCA_y": "bench", "OMPI_MCA_z": "1"}),
            ("the bench package's bench/environment.py, before bench.env",
             {"bench/__init__.py": "", "bench/environment.py": old_environment,
              "sweep.py": "import no_such_module_here\n", "mpi.env": tree_env},
             {"OMPI_MCA_y": "tree", "OMPI_MCA_pml": "ob1"}),
            ("a sweep.py that read mpi.env at launch, with no benchmark settings",
             {"sweep.py": "def mpi_environment():\n    return {}\n", "mpi.env": tree_env},
             {"OMPI_MCA_y": "tree"}),
            ("a sweep.py that fails to load",
             {"sweep.py": "import no_such_module_here\n", "mpi.env": tree_env},
             {"OMPI_MCA_y": "tree"}),
            ("neither", {}, MPI_ENVIRONMENT),
        ]
        for what, files, environment in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tree:
                os.makedirs(os.path.join(tree, "scripts", "bench"))
                for name, text in files.items():
                    with open(os.path.join(tree, "scripts", name), "w") as f:
                        f.write(text)
                with contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(compare.tree_environment(tree, "t"), environment)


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
        planned = []
        for build in args.build:
            build.registry = registry()
            planned.append(compare.check_build(args, build))
            build.gather = FAKE
            build.mpi_environment = {"OMPI_MCA_btl_vader_eager_limit": "32768"}
            launchers[build.label] = compare.launcher_for(build, args)
        variants = compare.check_unregistered(args.build, planned)
        times, rows = compare.measure(args, launchers, variants)
        with open(self.log) as f:
            order = ["slow" if json.loads(line)["tuned"] else "plain" for line in f]
        self.assertEqual(order, ["plain", "slow", "slow", "plain", "plain", "slow"])
        with open(self.log) as f:
            eager = {json.loads(line)["btl"].get("OMPI_MCA_btl_vader_eager_limit") for line in f}
        self.assertEqual(eager, {"32768"}, "the tree's settings reach every launch")
        self.assertEqual(len(rows), 6)
        # Each build's three launches take 3, 1 and 2 times 0.5 * 17 us.
        lines = compare.table(args, times, variants).splitlines()
        self.assertEqual(lines[0], "| operation | routine | elements | plain us | slow us | "
                                   "slow/plain | plain/slow |")
        # Three rounds cannot tell two builds apart at 95%, not even 2 times apart.
        self.assertEqual(lines[2], "| all-gather | ring | 16 | 17.0 (8.5 to 25.5) | "
                                   "34.0 (17.0 to 51.0) | 2.00 undecided | 0.50 undecided |")
        # With a profile of the 4 processes, each cell's bound: 16 elements cost little to
        # place; 2 latencies of docs/model's 0.8143 us bind.
        bounds = Bounds(os.path.join(SOURCE, "docs", "model", "profile-shm-p4.json"))
        lines = compare.table(args, times, variants, bounds).splitlines()
        self.assertEqual(lines[0], "| operation | routine | elements | plain us | slow us | "
                                   "slow/plain | plain/slow | bound us (term) |")
        self.assertTrue(lines[2].endswith("| 0.50 undecided | 1.63 (depth) |"), lines[2])
        self.assertIn("under the costs of docs/model/profile-shm-p4.json", lines[-1])

    def test_each_ratio_says_whether_the_builds_differ_beyond_noise(self):
        args = compare.parse_arguments(["--build", "a=.", "--build", "b=.", "--routines",
                                        "ring:gather", "--sizes", "16", "--ratio", "a/b",
                                        "--threshold", "3"])
        variants = [Variant("gather", "ring", "non-blocking")]
        base = [1.00, 1.01, 0.99, 1.02, 0.98, 1.00]
        cases = [
            # a's launches, b's, the ratio cell
            ([2 * x for x in base], base, "2.00 slower"),      # apart, far beyond 3%
            ([0.5 * x for x in base], base, "0.50 faster"),
            ([x * 1.001 for x in base], base, "1.00 tied"),    # within 3% at 95%
            ([1.02 * x for x in base], base, "1.02 undecided"),  # its interval crosses 1.03
            ([2 * x for x in base[:3]], base[:3], "2.00 undecided"),  # 3 rounds decide nothing
        ]
        for a, b, cell in cases:
            with self.subTest(cell=cell):
                times = {("a", variants[0], 16): a, ("b", variants[0], 16): b}
                lines = compare.table(args, times, variants).splitlines()
                self.assertEqual(lines[2].split(" | ")[-1], cell + " |")
                self.assertIn("faster or slower where the 95% interval of the ratio", lines[-1])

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
