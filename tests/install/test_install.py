"""Tests of the installed copy: cmake --install of the build into a scratch prefix, then the
tools run from that prefix, in another directory, with no variable that names the source
tree or the build (PYTHONPATH, GATHER_*) and none of the MPI settings the installed
scripts/mpi.env and bench.env give, so that what they need they find in the prefix: the
package and its paths, the program with its registry beside it, the settings, the profiles
of the bounds."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("GATHER_BUILD_DIR", "")
LIBRARY = os.environ.get("GATHER_LIBRARY", "openmpi")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# Where the installed copy keeps what the tools read, under the prefix.
ROOT = os.path.join("share", "gather")
PROGRAM_DIRECTORY = os.path.join("libexec", "gather", LIBRARY)
PROGRAM_LINK = {"openmpi": "gather", "mpich": "gather.mpich"}


def settings(path):
    with open(path) as f:
        return [line.split("=", 1)[0] for line in f if "=" in line and not line.startswith("#")]


@unittest.skipUnless(BUILD, "needs GATHER_BUILD_DIR, the build to install (CTest sets it)")
class InstalledCopyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="gather-install.")
        cls.elsewhere = tempfile.mkdtemp(prefix="gather-elsewhere.")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            shutil.rmtree(cls.elsewhere, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
        cls.root = os.path.join(cls.prefix, ROOT)
        cls.scripts = os.path.join(cls.root, "scripts")
        cls.programs = os.path.join(cls.prefix, PROGRAM_DIRECTORY)
        given = set(settings(os.path.join(cls.scripts, "mpi.env"))
                    + settings(os.path.join(cls.scripts, "bench.env")))
        cls.env = {k: v for k, v in os.environ.items()
                   if k != "PYTHONPATH" and not k.startswith("GATHER_") and k not in given
                   and k not in ("MPIEXEC", "CMAKE_COMMAND")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)
        shutil.rmtree(cls.elsewhere, ignore_errors=True)

    def run_installed(self, words, timeout):
        return subprocess.run([sys.executable] + words, capture_output=True, text=True,
                              cwd=self.elsewhere, env=self.env, timeout=timeout)

    def test_the_package_finds_the_installed_build_and_files(self):
        # The package's paths, asked from the installed copy: its own ROOT, the installed
        # build of each library, and every file they name present.
        question = ("import sys; sys.path.insert(0, sys.argv[1]); from gathertools import paths; "
                    "print(paths.ROOT); print(paths.build_directory('openmpi')); "
                    "print(paths.build_directory('mpich')); "
                    "print(paths.MPI_ENVIRONMENT_FILE, paths.BENCHMARK_ENVIRONMENT_FILE, "
                    "paths.CLUSTER_SCRIPT, paths.PIN_SCRIPT, paths.PROFILE_DIRECTORY)")
        done = self.run_installed(["-c", question, self.scripts], 60)
        self.assertEqual(done.returncode, 0, done.stderr)
        root, openmpi, mpich, files = done.stdout.splitlines()
        self.assertEqual(root, self.root)
        builds = os.path.join(self.prefix, "libexec", "gather")
        self.assertEqual((openmpi, mpich),
                         (os.path.join(builds, "openmpi"), os.path.join(builds, "mpich")))
        for path in files.split():
            self.assertTrue(path.startswith(self.root + os.sep) and os.path.exists(path), path)
        for name in ("gather", "registry.json", os.path.join("tools", "gather_paired"),
                     os.path.join("tools", "gather_client"),
                     os.path.join("tools", "libgather_trace.so"),
                     os.path.join("tools", "model", "gather_predict"),
                     os.path.join("tools", "calibrate", "gather_calibrate")):
            self.assertTrue(os.path.isfile(os.path.join(self.programs, name)), name)
        link = os.path.join(self.prefix, "bin", PROGRAM_LINK[LIBRARY])
        self.assertEqual(os.path.realpath(link),
                         os.path.realpath(os.path.join(self.programs, "gather")))

    def test_tune_help_runs_from_the_prefix(self):
        done = self.run_installed([os.path.join(self.scripts, "tune.py"), "--help"], 60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("usage: tune.py "), done.stdout[:200])

    def test_main_job_first_round_runs_from_the_prefix(self):
        # The main job at its smallest: a budget spent at once stops it after its first
        # round, in which every routine is verified and timed once on 2 processes; the
        # program is the one the installed tools find by default. The launcher: this build's, and for MPICH the installed one with the yield shim.
        launcher = os.path.join(self.programs, "mpiexec-yield") if LIBRARY == "mpich" \
            else os.environ["MPIEXEC"]
        csv_file = os.path.join(self.elsewhere, "main-job.csv")
        done = self.run_installed(
            [os.path.join(self.scripts, "main_job.py"), "--np", "2", "--repeats", "1",
             "--budget", "0.01", "--timeout", "120", "--mpi", LIBRARY,
             "--launcher", launcher, "--csv", csv_file], 360)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(self.programs, "registry.json")) as f:
            registry = json.load(f)
        out = done.stdout
        self.assertTrue(out.startswith(f"Every routine on 2 processes ({registry['library']}): "
                                       f"verified against the library"), out[:300])
        # The tables' rows: the place right-aligned in three columns, then the routine.
        ranked = [line for line in out.splitlines()
                  if line[:3].strip().isdigit() and line[2].isdigit() and line[3:4] == " "]
        summary = [line for line in out.splitlines() if " routines verified and timed in " in line]
        self.assertEqual(len(summary), 1, out)
        count = int(summary[0].split()[0])
        self.assertEqual(len(ranked), count, "each routine has its row in its table")
        self.assertIn(f"{count} routines verified and timed in {count} launches (1 round, ", out)
        with open(csv_file, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 2 * count, "a row per routine and size in the CSV")
        self.assertEqual({r["operation"] for r in rows}, set(registry["operations"]))
        if LIBRARY == "openmpi":
            # The profiles of the bounds, from the prefix's docs/model: a bound for each size
            # of each operation's table.
            bounds = [line for line in out.splitlines() if line.startswith("    bound at ")]
            self.assertEqual(len(bounds), 2 * len(registry["operations"]), out)


if __name__ == "__main__":
    unittest.main()
