"""Tests of how the sweep and the main job launch (scripts/gathertools/bench/launching.py): the launch
paths their launcher options give (srun, a hostfile, MPICH, each beside a test cluster or
not), their refusals, the launches ended as hung in MPI_Finalize after their results, and
timing lines that a launcher's forwarding would split, all on fake launchers (fake_mpirun.py
under its own name or as srun, fake_cluster.sh, fake_pty_mpirun.py)."""
import csv
import json
import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
from bench.test_sweep import FAKE, FAKE_CLUSTER, SOURCE, FakeLauncherCase, fixture_registry

from gathertools.bench import cli, main_job
from gathertools.bench.environment import BENCHMARK_ENVIRONMENT, benchmark_environment
from gathertools.bench.launching import (MPICH, RANK0_STDOUT, ClusterState, LaunchConfig,
                                         Launcher, timing_lines)
from gathertools.bench.registry import LIBRARY_FORM, Variant
from gathertools.bench.rows import read_rows
from gathertools.lab.stepcost.campaign import Configuration
from gathertools.paths import CLUSTER_SCRIPT, PIN_SCRIPT
from gathertools.tuning import programs

PTY_MPIRUN = os.path.join(HERE, "fake_pty_mpirun.py")
MAIN_JOB = os.path.join(SOURCE, "scripts", "main_job.py")
FAKE_LAUNCHER = f"{sys.executable} {FAKE}"
# How a launch path names a launcher it was given as words: by its program.
PYTHON = os.path.basename(sys.executable)


class LaunchCase(FakeLauncherCase):
    """Sweeps whose launcher may be a fake srun (a link of that name to the fake launcher,
    first on PATH), across the fake test cluster or not."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        os.symlink(FAKE, os.path.join(self.bin, "srun"))
        self.hostfile = os.path.join(self.tmp, "hosts")
        with open(self.hostfile, "w") as f:
            f.write("node1 slots=2\nnode2 slots=2\n")
        self.cluster_log = os.path.join(self.tmp, "cluster.log")

    def environment(self, env=None):
        return dict(env or {}, PATH=f"{self.bin}:{os.environ['PATH']}",
                    FAKE_CLUSTER_LOG=self.cluster_log)

    def launch(self, args, env=None, launcher=FAKE_LAUNCHER):
        return self.fake_sweep(["--cluster-script", FAKE_CLUSTER] + args, self.environment(env),
                               launcher)

    def cluster_calls(self):
        if not os.path.exists(self.cluster_log):
            return []
        with open(self.cluster_log) as f:
            return f.read().splitlines()

    def reset(self):
        for path in (self.log, self.cluster_log, self.csv):
            if os.path.exists(path):
                os.remove(path)

    def registry_naming(self, library):
        data = fixture_registry()
        data["library"] = library
        with open(self.registry, "w") as f:
            json.dump(data, f)


class LaunchPathTest(LaunchCase):
    SWEEP = ["--types", "ring", "--forms", "non-blocking", "--operations", "reduce",
             "--sizes", "5", "--repeats", "1"]

    def test_each_launcher_gets_the_count_placement_and_hostfile_it_takes(self):
        h, fake, cyclic = "HOSTFILE", FAKE_LAUNCHER, "--distribution=cyclic"
        block, slot = "--distribution=block", ["--map-by", "slot"]
        cases = [
            # options, the launcher named (srun: the fake srun on PATH), process counts, the
            # cluster script's calls, per count what the fake was called as (its name, the
            # words before the count, the count's flag), and the launch path in the CSV
            (["--launcher", "srun"], None, [2, 8], [],
             {2: ("srun", [], "-n"), 8: ("srun", [], "-n")}, None),
            (["--hostfile", h], fake, [4], [], {4: ("fake_mpirun.py", ["--hostfile", h], "-np")},
             None),
            (["--hostfile", h, "--mpi", "mpich"], fake, [4], [],
             {4: ("fake_mpirun.py", ["-f", h], "-n")}, None),
            # From the test cluster's first host, the ranks round-robin over its 4 hosts of
            # 2 slots, as cluster.sh run places them; srun overcommits beyond 8.
            (["--cluster", "lab", "--launcher", "srun"], None, [2, 8, 12], ["shell lab"] * 3,
             {2: ("srun", ["-N", "2", cyclic], "-n"), 8: ("srun", ["-N", "4", cyclic], "-n"),
              12: ("srun", ["-N", "4", cyclic, "--overcommit"], "-n")}, "srun"),
            (["--cluster", "lab", "--hostfile", h], fake, [4], ["shell lab"],
             {4: ("fake_mpirun.py", ["--hostfile", h, "--map-by", "node"], "-np")},
             f"{PYTHON} --hostfile"),
            (["--cluster", "lab", "--hostfile", h, "--mpi", "mpich"], fake, [4], ["shell lab"],
             {4: ("fake_mpirun.py", ["-f", h, "-ppn", "1"], "-n")}, f"{PYTHON} -f"),
            # In blocks of the hosts' 2 slots, as cluster.sh run --map-by slot places them:
            # srun on as few nodes as hold them.
            (["--cluster", "lab", "--launcher", "srun"] + slot, None, [2, 8, 12],
             ["shell lab"] * 3,
             {2: ("srun", ["-N", "1", block], "-n"), 8: ("srun", ["-N", "4", block], "-n"),
              12: ("srun", ["-N", "4", block, "--overcommit"], "-n")}, "srun"),
            (["--cluster", "lab", "--hostfile", h] + slot, fake, [4], ["shell lab"],
             {4: ("fake_mpirun.py", ["--hostfile", h, "--map-by", "slot"], "-np")},
             f"{PYTHON} --hostfile"),
            (["--cluster", "lab", "--hostfile", h, "--mpi", "mpich"] + slot, fake, [4],
             ["shell lab"], {4: ("fake_mpirun.py", ["-f", h, "-ppn", "2"], "-n")},
             f"{PYTHON} -f"),
            (["--cluster", "lab"] + slot, None, [4], ["run lab slot"],
             {4: ("fake_mpirun.py", [], "-np")}, "cluster.sh run"),
            # No launcher named: the cluster's own agent, with MPICH's for an MPICH program.
            (["--cluster", "lab"], None, [4], ["run lab"], {4: ("fake_mpirun.py", [], "-np")},
             "cluster.sh run"),
            (["--cluster", "lab", "--mpi", "mpich"], None, [4], ["run lab mpich"],
             {4: ("fake_mpirun.py", [], "-np")}, "cluster.sh run --mpi mpich"),
        ]
        for options, launcher, counts, through, expected, recorded in cases:
            def real(words):
                return [self.hostfile if w == h else w for w in words]
            with self.subTest(options=options):
                self.reset()
                done = self.launch(self.SWEEP + ["--np", ",".join(map(str, counts))]
                                   + real(options), launcher=launcher)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.cluster_calls(), through)
                calls = {c["np"]: c for c in self.calls()}
                self.assertEqual(sorted(calls), counts)
                for p, (name, words, flag) in expected.items():
                    call = calls[p]
                    self.assertEqual((call["name"], call["launcher"], call["count_flag"]),
                                     (name, real(words), flag), p)
                    self.assertTrue(call["rank0_stdout"], "only rank 0's output is read")
                    self.assertEqual(call["program"], FAKE)
                with open(self.csv, newline="") as f:
                    rows = list(csv.DictReader(f))
                # Across the cluster its profile, with the path that reached the hosts.
                mapping = "slot" if "slot" in options else "node"
                self.assertEqual({(r.get("hosts"), r.get("launcher"), r.get("map_by"))
                                  for r in rows},
                                 {("4", recorded, mapping) if recorded else (None, None, None)})
                through_text = f", launched through {recorded}\n"
                self.assertEqual(through_text in done.stdout,
                                 recorded not in (None, "cluster.sh run"), done.stdout[:400])

    def test_a_launch_path_that_cannot_work_is_refused_before_any_launch(self):
        fake = FAKE_LAUNCHER
        cases = [
            # options, the launcher named, exit status, the one line
            (["--launcher", "srun", "--hostfile", "HOSTFILE"], None, 2,
             "--hostfile names the hosts of mpirun or mpiexec: srun takes its nodes from Slurm"),
            (["--hostfile", "/nonexistent/hosts"], fake, 1,
             "hostfile '/nonexistent/hosts' not found"),
            (["--launcher", "/nonexistent/srun"], None, 1,
             "MPI launcher '/nonexistent/srun' not found"),
            (["--cluster", "bare", "--launcher", "srun"], None, 1,
             "cluster 'bare' runs no Slurm: srun needs a cluster brought up with --slurm"),
            (["--cluster", "bare", "--hostfile", "HOSTFILE"], fake, 1,
             f"cluster 'bare' runs no sshd: {PYTHON} --hostfile needs a cluster brought up "
             "with --ssh"),
            (["--cluster", "down", "--launcher", "srun"], None, 1, "cluster 'down' is not up"),
            (["--mpi", "lam"], fake, 2, "invalid choice: 'lam'"),
            (["--cluster", "lab", "--map-by", "cyclic"], None, 2,
             "argument --map-by: invalid choice: 'cyclic' (choose from 'node', 'slot')"),
            (["--mpi", "mpich", "--mpi-algorithms", "ring"], fake, 1,
             "--mpi-algorithms forces Open MPI's algorithms: not with MPICH"),
            (["--grace", "0"], fake, 2, "'0' is not a number of seconds above 0"),
        ]
        for options, launcher, status, message in cases:
            options = [self.hostfile if word == "HOSTFILE" else word for word in options]
            with self.subTest(options=options):
                done = self.launch(self.SWEEP + ["--np", "2"] + options, launcher=launcher)
                self.assert_refused(done, status, "sweep: ", message)

    def test_a_program_of_the_other_library_is_refused(self):
        for library, mpi, other in (("Open MPI v4.1.4", "mpich", "MPICH"),
                                    ("MPICH 4.0.2", "openmpi", "Open MPI")):
            with self.subTest(library=library):
                self.registry_naming(library)
                done = self.launch(self.SWEEP + ["--np", "2", "--mpi", mpi])
                self.assert_refused(done, 1, "sweep: ",
                                    f"{FAKE} links {library}, not {other}: name a {mpi} build "
                                    "with --gather")

    def test_the_library_the_registry_names_picks_the_launch_path(self):
        # An MPICH program across a test cluster goes to cluster.sh run --mpi mpich unasked.
        self.registry_naming("MPICH 4.0.2")
        done = self.launch(self.SWEEP + ["--np", "2", "--cluster", "lab"], launcher=None)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.cluster_calls(), ["run lab mpich"])


class OneLaunchLayerTest(LaunchCase):
    """Every tool's launches come from one launch configuration (LaunchConfig.command): the
    sweep's, the tuner's, the step costs' and the shell scripts' words alike, each with the
    rank-0 output filter."""

    def expected(self, words, pin=()):
        wrap = ["timeout", "-k", "5", "600"] if shutil.which("timeout") else []
        return wrap + words + RANK0_STDOUT + list(pin)

    def test_every_tool_launches_with_the_configurations_words(self):
        lab = ClusterState("lab", {"hosts": "4", "slots": "2"})
        cases = [
            # the configuration, processes, the launch path's words before the program
            (LaunchConfig(gather=FAKE, launcher="mpirun"), 4, ["mpirun", "-np", "4"], ()),
            (LaunchConfig(gather=FAKE, launcher="mpirun", pin="4-7"), 2,
             ["mpirun", "-np", "2"], (PIN_SCRIPT, "4-7")),
            (LaunchConfig(gather=FAKE, mpi=MPICH, launcher="mpiexec.mpich", hostfile="H"), 4,
             ["mpiexec.mpich", "-f", "H", "-n", "4"], ()),
            (LaunchConfig(gather=FAKE, launcher="srun", launcher_given=True, cluster=lab,
                          map_by="slot"), 12,
             [CLUSTER_SCRIPT, "shell", "--name", "lab", "--", "srun", "-N", "4",
              "--distribution=block", "--overcommit", "-n", "12"], ()),
            (LaunchConfig(gather=FAKE, mpi=MPICH, cluster=lab, rank_cpus="0-3"), 4,
             [CLUSTER_SCRIPT, "run", "--name", "lab", "--map-by", "node", "--mpi", "mpich",
              "--rank-cpus", "0-3", "-np", "4"], ()),
        ]
        plain = Variant("reduce", "mpi", LIBRARY_FORM)
        for config, processes, words, pin in cases:
            with self.subTest(words=words):
                start = self.expected(words, pin)
                self.assertEqual(Launcher(config).command(plain, processes, (10,), "5"),
                                 start + [FAKE, "-p", "-e10", "-i5", "mpi", "reduce"])
                tuner = programs.TunerLauncher(programs.application_launches(config))
                self.assertEqual(tuner.program_command(processes, ["paired", "--calls", "3"]),
                                 start + ["paired", "--calls", "3"])
        # The step costs: one rank per host through the cluster's own agent.
        costs = Configuration("c", [8], "1", "0", "any", "any", "yield", ["ring"], 1, 5, "sc",
                              600, FAKE)
        self.assertEqual(costs.launch_config().command(8, [FAKE, "-p"]),
                         self.expected([CLUSTER_SCRIPT, "run", "--name", "sc", "--map-by",
                                        "node", "-np", "8"]) + [FAKE, "-p"])
        # The shell scripts' launches (calibrate.sh, trace.sh).
        done = subprocess.run(
            [sys.executable, "-m", "gathertools.bench.launch_command", "--np", "4", "--launcher",
             FAKE_LAUNCHER, "--pin", "4-7", "--", FAKE, "--raw", "r.json"],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "scripts")))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split("\0"),
                         self.expected([sys.executable, FAKE, "-np", "4"], (PIN_SCRIPT, "4-7"))
                         + [FAKE, "--raw", "r.json", ""])

    def test_the_tuner_launches_in_the_applications_environment(self):
        selection = "OMPI_MCA_coll_tuned_allreduce_algorithm"
        caller = {selection: "3", "APPLICATION_SETTING": "kept"}
        with mock.patch.dict(os.environ, caller):
            for name in BENCHMARK_ENVIRONMENT:
                os.environ.pop(name, None)
            config = LaunchConfig(gather=FAKE, environment=benchmark_environment())
            tuner = programs.TunerLauncher(programs.application_launches(config))
        bench = Launcher(config).environment_for(2)
        tuned = tuner.environment_for(2)
        for name, value in BENCHMARK_ENVIRONMENT.items():
            self.assertEqual(bench.get(name), value, name)
            self.assertNotIn(name, tuned, "the benchmark's settings stay out of the tuner's")
        self.assertEqual(tuned.get("APPLICATION_SETTING"), "kept")
        self.assertNotIn(selection, tuned, "the tuner makes the selection itself")

    def test_the_main_job_configures_its_launches_as_the_sweep_does(self):
        options = ["--gather", FAKE, "--launcher", FAKE_LAUNCHER, "--hostfile", self.hostfile,
                   "--mpi", "openmpi", "--grace", "3", "--timeout", "50", "--profile", "none"]
        with mock.patch.dict(os.environ, GATHER_REGISTRY=self.registry):
            sweep, _ = cli.prepare_launches(cli.parse_arguments(options))
            main = main_job.settings_of(main_job.arguments(options), 20.0, 7)
        self.assertEqual(main.launch, sweep)
        self.assertEqual((main.launch.grace, main.launch.timeout, main.launch.hostfile),
                         (3.0, 50, self.hostfile))
        self.assertEqual((main.sizes, main.verify, main.until_settled, main.budget, main.seed),
                         ((main_job.SMALL, main_job.LARGE), True, True, 20.0, 7))


class FinalizeHangTest(LaunchCase):
    """Launches whose results are in and that then go on running (fake_mpirun.py
    FAKE_HANG_ON_CALL sleeps a minute after its timing lines)."""
    SWEEP = ["--types", "ring,mpi", "--forms", "non-blocking", "--operations", "reduce",
             "--sizes", "10,20", "--np", "2", "--repeats", "2", "--grace", "0.5",
             "--timeout", "30"]

    def test_a_launch_hung_after_its_results_is_ended_kept_and_counted(self):
        done = self.launch(self.SWEEP, {"FAKE_HANG_ON_CALL": "3"})
        # Every launch's figures are in, the hung one's too; a wait for its end would
        # have run into the 30 s timeout and failed the sweep.
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 4)
        hung = calls[2]["words"][-2]
        rows = self.rows()
        self.assertEqual(sorted((r["type"], r["elements"], r["launches"], r["finalize_hangs"])
                                for r in rows),
                         sorted((t, n, "2", "1" if t == hung else "0")
                                for t in ("ring", "mpi") for n in ("10", "20")))
        self.assertEqual(done.stderr.splitlines()[-1],
                         "sweep: 1 of 4 launches still ran 0.5 s after their results were in "
                         "(hung in MPI_Finalize) and was ended, its results kept (CSV column "
                         "finalize_hangs)")
        # The tables read back from the CSV keep the count.
        self.assertEqual({r.finalize_hangs for r in read_rows(self.csv)
                          if r.type == hung}, {1})

    def test_a_launch_that_hangs_before_its_results_fails_the_sweep(self):
        done = self.launch(self.SWEEP + ["--timeout", "2"], {"FAKE_SLEEP": "60"})
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr.splitlines()[-1], r"^sweep: run timed out after 2 s: ")
        self.assertEqual(len(self.calls()), 1, "the sweep stops at the first")

    def test_the_main_job_takes_the_launcher_options_and_counts_the_hangs(self):
        # Across the test cluster through srun: every launch from host 1, 4 ranks on 4
        # hosts; every launch hangs after its results.
        environment = dict(os.environ, **self.environment(
            {"FAKE_LOG": self.log, "GATHER_REGISTRY": self.registry, "FAKE_HANG_ON_CALL": "all"}))
        done = subprocess.run(
            [sys.executable, MAIN_JOB, "--np", "4", "--gather", FAKE, "--csv", self.csv,
             "--cluster", "lab", "--cluster-script", FAKE_CLUSTER, "--launcher", "srun",
             "--grace", "0.3", "--budget", "0.001", "--seed", "1"],
            capture_output=True, text=True, env=environment, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 35, "the fixture's 35 routines at 4 processes, once each")
        self.assertEqual({(c["name"], tuple(c["launcher"]), c["count_flag"], c["np"])
                          for c in calls},
                         {("srun", ("-N", "4", "--distribution=cyclic"), "-n", 4)})
        self.assertEqual(self.cluster_calls(), ["shell lab"] * 35)
        self.assertIn("Across the test cluster lab: 4 hosts, 1 rank per host, delay 1 ms per "
                      "host link, bandwidth 100 Mbit/s, loss 0 %, measured round trip 4.62 ms, "
                      "launched through srun\n", done.stdout)
        self.assertEqual(done.stdout.splitlines()[-1],
                         "35 of 35 launches still ran 0.3 s after their results were in (hung "
                         "in MPI_Finalize) and were ended, their results kept (CSV column "
                         "finalize_hangs).")


class SplitOutputTest(LaunchCase):
    """A launcher that passes on its ranks' output a few bytes at a time, rank after rank
    (fake_pty_mpirun.py), with pipe2's reduce-scatter, whose other ranks print progress
    lines."""
    WORDS = ["-p", "-e10", "-i3", "-t10x2", "pipe2", "redscat"]

    def test_the_fake_launcher_splits_the_timing_lines_of_rank_0(self):
        # The fixture itself: rank 0's lines come out broken by the others' output.
        done = subprocess.run([sys.executable, PTY_MPIRUN, "-np", "4", sys.executable, FAKE]
                              + self.WORDS, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, FAKE_LOG=self.log))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(timing_lines(done.stdout), {}, done.stdout[:300])

    def test_the_sweep_reads_rank_0_whole_through_such_a_launcher(self):
        done = self.launch(["--np", "4", "--types", "pipe2,mpi", "--forms", "non-blocking",
                            "--operations", "redscat", "--sizes", "10,20", "--repeats", "3",
                            "--iterations", "3", "--quiet"],
                           launcher=f"{sys.executable} {PTY_MPIRUN}")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = self.rows()
        self.assertEqual(len(rows), 4)
        cost = {"pipe2": 3.0, "mpi": 1.0}
        for r in rows:
            with self.subTest(type=r["type"], elements=r["elements"]):
                unit = cost[r["type"]] * (int(r["elements"]) + 1) / 1000
                # The fake's three launches: 3, 1 and 2 times the unit.
                self.assertAlmostEqual(float(r["median_ms"]), 2 * unit, places=5)
                self.assertEqual(r["launches"], "3")
                self.assertEqual(r["processes"], "4")


if __name__ == "__main__":
    unittest.main(verbosity=2)
