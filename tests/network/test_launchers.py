"""Tests of the real launchers on the test cluster: ssh, Slurm and MPICH across hosts.

Run one group at a time: python3 -m network.test_launchers GROUP (from tests/), with GROUP
one of
  cli    bad input: --ssh or --slurm without their programs, --slots, --mpi, shell
         on a cluster that is not up; a failed up --ssh or --ssh --slurm leaves
         nothing; up waits for a slow slurmd, down ends the sshd of a host whose
         namespace is gone; the finalize guard on jobs that hang after or before
         their results, and on a command line
  ssh    4 hosts with sshd: Open MPI over an ordinary hostfile from `cluster.sh shell`
  slurm  4 Slurm nodes: srun with Open MPI's ranks (PMIx), and mpirun under salloc
  mpich  MPICH across 4 hosts (cluster.sh run --mpi mpich; MPICH builds only)
For each path: ranks placed two per host on the hosts their names say, every
routine in both forms verified, a killed rank ending the job within seconds and
leaving no rank behind, a small sweep through it (scripts/sweep.py --cluster
with --hostfile, --launcher srun, --mpi mpich) recording the cluster's profile,
and down leaving no daemon, key, namespace or file (nor any file naming the
cluster in the machine's ssh, Slurm or MUNGE configuration, or root's ~/.ssh).
Every launch fails at once when it still runs a grace after its results. Through the
hostfile also a sweep whose launches hang after their results: ended, counted,
and no process left on the hosts.
Each group brings up clusters named PREFIX-lGROUP ($GATHER_NETWORK_PREFIX) and
always takes them down; the CTest fixture cleanup does the same after a kill.
Exits 77 (skipped) when not root or without network namespaces.
"""
import csv
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import support

from network.test_network import (CLUSTER, GATHER, PREFIX, SOURCE, STATE_ROOT, VERIFY, comm, down,
                          group_suite, kill_a_rank, leftovers, namespaces, ns_pids, run_group,
                          started, status, unavailable, up)

from gathertools.lab import finalize_guard

HOSTS = 4
NP = 8
SWEEP = os.path.join(SOURCE, "scripts", "sweep.py")
# Below and above the TCP eager limits of both libraries (64 KiB and UCX's).
SIZES = "100,20000"
# The machine's own configuration that the launchers must leave as it is.
WATCHED = ["/etc/ssh", "/etc/slurm", "/etc/munge", os.path.expanduser("~/.ssh")]
# Prints "RANK HOST NETNS" from a rank, whichever launcher started it.
WHERE = ['sh', '-c', 'echo "${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-$SLURM_PROCID}} '
         '$(hostname) $(readlink /proc/self/ns/net)"']
# When the output of a launch holds all it was run for: a job of WHERE's, gtest's closing
# line (rank 0 prints it) and the program's last line, its time (-p) or the verified one's.
def WHERE_RESULTS(out):
    return len(out.splitlines()) >= NP


GTEST_RESULTS = r"^\[==========\] \d+ tests? from \d+ test suites? ran"
GATHER_RESULTS = r"^(\d+ [0-9.]+|Time taken for \d+ elements is .*)$"


def snapshot(paths):
    """Every file and directory under PATHS with its size and modification time."""
    found = {}
    for top in paths:
        for root, dirs, files in os.walk(top):
            for entry in [root] + [os.path.join(root, f) for f in files]:
                try:
                    info = os.lstat(entry)
                except OSError:
                    continue
                found[entry] = (info.st_size, info.st_mtime_ns)
    return found


def markers(name):
    """What names a cluster in a file it writes: its name, its state directory, and
    the keys it made (its ssh key and MUNGE key, which carry no name)."""
    state = os.path.join(STATE_ROOT, name)
    found = [name.encode(), state.encode()]
    for key in ("ssh/id_ed25519", "ssh/id_ed25519.pub", "munge/munge.key"):
        try:
            with open(os.path.join(state, key), "rb") as f:
                found.append(f.read().strip())
        except OSError:
            pass
    return [m for m in found if m]


def written_by(name, before, marks):
    """Files under WATCHED made or changed since the snapshot BEFORE that hold one of the
    cluster's MARKS: what this cluster wrote into the machine's configuration. Others may
    change those directories meanwhile (a package installed beside the tests), and
    another suite's clusters have names of their own."""
    found = []
    for entry, seen in snapshot(WATCHED).items():
        if before.get(entry) == seen or not os.path.isfile(entry):
            continue
        try:
            with open(entry, "rb") as f:
                content = f.read()
        except OSError:
            continue
        if any(mark in content for mark in marks):
            found.append(entry)
    return found


def running(pid):
    """Whether process PID runs (not as a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def hierarchy_of(name):
    """Whether the named cgroup hierarchy that cluster NAME's slurmds mount is there (every
    process's /proc/self/cgroup lists the hierarchies of the machine, another suite's
    clusters' too: only this cluster's counts)."""
    with open("/proc/self/cgroup") as f:
        return any(line.split(":")[1] == f"name=gather-{name}" for line in f)


def netns_of(ns):
    return subprocess.run(["ip", "netns", "exec", ns, "readlink", "/proc/self/ns/net"],
                          capture_output=True, text=True, timeout=30, check=True).stdout.strip()


def without_programs(names):
    """A PATH directory with every program of the usual PATH but NAMES."""
    work = tempfile.mkdtemp(prefix="gather-path-")
    for top in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(top):
            continue
        for entry in os.listdir(top):
            target = os.path.join(work, entry)
            if entry not in names and not os.path.lexists(target):
                os.symlink(os.path.join(top, entry), target)
    return work


def one_line(test, done, message):
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    test.assertNotEqual(done.returncode, 0, "accepted")
    test.assertEqual(len(lines), 1, f"not one line: {done.stderr!r}")
    test.assertRegex(lines[0], r"^cluster\.sh: " + message)


# ----------------------------------------------------------------------------- cli

class BadInput(unittest.TestCase):
    name = f"{PREFIX}-lcli"

    def tearDown(self):
        down(self.name)

    def run_cluster(self, *args, path=None, timeout=120):
        env = dict(os.environ)
        if path:
            env["PATH"] = path
        return subprocess.run([CLUSTER, *args], capture_output=True, text=True, timeout=timeout,
                              env=env, stdin=subprocess.DEVNULL)

    def test_refusals_say_one_line_and_leave_nothing(self):
        n = self.name
        cases = [
            (["up", "--name", n, "--slots", "0"], "--slots '0': give a whole number"),
            (["up", "--name", n, "--slots", "2x"], "--slots '2x'"),
            (["up", "--name", n, "--slots"], "--slots needs a value"),
            (["run", "--name", n, "--mpi", "lam", "-np", "2", "true"], "--mpi 'lam': give openmpi or mpich"),
            (["run", "--name", n, "--mpi", "mpich", "-np", "2", "true"], f"cluster '{n}' is not up"),
            (["shell", "--name", n, "--", "true"], f"cluster '{n}' is not up"),
            (["shell", "--name", n, "--ssh"], "unknown option '--ssh' for shell"),
            (["run", "--name", n, "--ssh", "-np", "2", "true"], "unknown option '--ssh' for run"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                one_line(self, self.run_cluster(*args), re.escape(message))
                self.assertEqual(leftovers(n), [])

    def test_launchers_without_their_programs_are_named_in_one_line(self):
        cases = [
            (["--slurm"], {"slurmd", "slurmctld", "srun", "munged"},
             "--slurm needs slurmctld, slurmd, srun and munged (Debian: apt-get install "
             "slurmctld slurmd slurm-client munge)"),
            (["--slurm"], {"munged"},
             "--slurm needs slurmctld, slurmd, srun and munged (Debian: apt-get install munge)"),
            (["--ssh"], {"sshd"},
             "--ssh needs sshd, ssh and ssh-keygen (Debian: apt-get install openssh-server)"),
        ]
        for options, missing, message in cases:
            with self.subTest(missing=sorted(missing)):
                path = without_programs(missing)
                try:
                    done = self.run_cluster("up", "--name", self.name, *options, path=path)
                finally:
                    shutil.rmtree(path)
                one_line(self, done, re.escape(message) + "$")
                self.assertEqual(leftovers(self.name), [])

    def test_a_failed_up_removes_every_daemon_it_started(self):
        # A daemon that fails to start, first on PATH: host 1's sshd (nothing of ssh
        # is up yet), and host 1's slurmd once sshd, munged and slurmctld are up.
        cases = [
            ("sshd", ["--ssh"], "ssh"),
            ("slurmd", ["--ssh", "--slurm"], "Slurm"),
        ]
        for program, options, what in cases:
            with self.subTest(failing=program):
                down(self.name)
                work = tempfile.mkdtemp(prefix="gather-fake-")
                try:
                    fake = os.path.join(work, program)
                    with open(fake, "w") as f:
                        f.write(f"#!/bin/sh\necho '{program}: fatal: a failure made by the test' >&2\n"
                                "exit 1\n")
                    os.chmod(fake, 0o755)
                    before = snapshot(WATCHED)
                    done = self.run_cluster("up", "--name", self.name, "--hosts", "2", *options,
                                            path=f"{work}:{os.environ['PATH']}")
                finally:
                    shutil.rmtree(work)
                one_line(self, done, re.escape(
                    f"up failed: cannot start {what} on the hosts ({program} on {self.name}-h1 "
                    f"did not start: {program}: fatal: a failure made by the test); removed what "
                    "it had made"))
                self.assertEqual(leftovers(self.name), [])
                self.assertFalse(hierarchy_of(self.name))
                self.assertEqual(written_by(self.name, before, markers(self.name)), [])


class Daemons(unittest.TestCase):
    """The launchers' daemons on a small cluster: up waits for all of them, down ends all."""
    name = f"{PREFIX}-lcli"

    def setUp(self):
        down(self.name)
        self.addCleanup(down, self.name)

    def test_up_returns_once_every_slurm_node_is_idle(self):
        # Host 2's slurmd starts 4 s late (after its pid file is there, as a slurmd
        # that registers slowly): up waits for it too.
        real = shutil.which("slurmd", path=os.environ["PATH"] + ":/usr/sbin:/sbin")
        self.assertIsNotNone(real, "slurmd not found")
        late = f"{self.name}-h2"
        pidfile = os.path.join(STATE_ROOT, self.name, "slurm", late, "slurmd.pid")
        with tempfile.TemporaryDirectory(prefix="gather-slow-") as work:
            with open(os.path.join(work, "slurmd"), "w") as f:
                f.write(f"""#!/bin/sh
case " $* " in
  *" {late} "*)
    sh -c 'sleep 4; exec "$0" -D "$@"' {shlex.quote(real)} "$@" </dev/null >/dev/null 2>&1 &
    echo $! >{shlex.quote(pidfile)} ;;
  *) exec {shlex.quote(real)} "$@" ;;
esac
""")
            os.chmod(os.path.join(work, "slurmd"), 0o755)
            env = dict(os.environ, PATH=f"{work}:{os.environ['PATH']}")
            done = subprocess.run([CLUSTER, "up", "--name", self.name, "--hosts", "3", "--slurm"],
                                  capture_output=True, text=True, timeout=120, env=env,
                                  stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stderr)
            nodes = subprocess.run([CLUSTER, "shell", "--name", self.name, "--", "sinfo",
                                    "--noheader", "--format=%N %D %T"], capture_output=True,
                                   text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(nodes.stdout.split(), [f"{self.name}-h[1-3]", "3", "idle"],
                         nodes.stderr)

    def test_down_ends_the_sshd_of_a_host_whose_namespace_is_gone(self):
        up(self.name, "--hosts", "2", "--ssh")
        with open(os.path.join(STATE_ROOT, self.name, "ssh", "h2", "sshd.pid")) as f:
            sshd = int(f.read())
        since = started(sshd)
        self.assertIsNotNone(since, "host 2's sshd does not run")
        subprocess.run(["ip", "netns", "delete", f"{self.name}-h2"], check=True, timeout=30)
        try:
            done = down(self.name)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertNotEqual(started(sshd), since, "host 2's sshd still runs after down")
            self.assertEqual(leftovers(self.name), [])
        finally:
            if started(sshd) == since:
                os.kill(sshd, signal.SIGKILL)


class FinalizeGuard(unittest.TestCase):
    """The guard on stand-in jobs: each leaves a child that ignores TERM, as a rank
    spinning in MPI_Finalize under a launcher that was told to stop would."""

    JOB = ("trap '' TERM; sh -c 'trap \"\" TERM; echo $$ >{pidfile}; sleep 60' & "
           "{before}; wait")

    def guarded(self, before, **options):
        with tempfile.TemporaryDirectory() as work:
            pidfile = os.path.join(work, "child")
            job = ["sh", "-c", self.JOB.format(pidfile=pidfile, before=before)]
            launch = finalize_guard.run(job, results_in=lambda out: out.count("result") >= 2,
                                        kill_after=1, **options)
            with open(pidfile) as f:
                child = int(f.read())
        return launch, child

    def assert_gone(self, pid):
        deadline = time.monotonic() + 5
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(running(pid), f"process {pid} of the job still runs")

    def test_a_job_that_hangs_after_its_results_is_ended_and_its_results_kept(self):
        launch, child = self.guarded("sleep 0.2; echo result 1; echo result 2", grace=1, timeout=30)
        self.assertEqual(launch.outcome, finalize_guard.FINALIZE_HANG)
        self.assertEqual(launch.stdout.split(), ["result", "1", "result", "2"])
        self.assertGreaterEqual(launch.results_seconds, 0.2)
        # Ended after the grace, well before the timeout.
        self.assertLess(launch.seconds, 15)
        self.assert_gone(child)

    def test_a_job_that_hangs_before_its_results_is_a_timeout(self):
        launch, child = self.guarded("echo result 1", grace=0, timeout=2)
        self.assertEqual(launch.outcome, finalize_guard.TIMEOUT)
        self.assertIsNone(launch.results_seconds)
        self.assertEqual(launch.stdout.strip(), "result 1")
        self.assert_gone(child)

    def test_a_job_that_ends_keeps_its_status(self):
        launch = finalize_guard.run(["sh", "-c", "echo result; echo result; echo oops >&2; exit 3"],
                                    results_in=lambda out: out.count("result") >= 2, timeout=30)
        self.assertEqual((launch.outcome, launch.returncode), (finalize_guard.EXITED, 3))
        self.assertEqual(launch.stderr.strip(), "oops")

    def test_a_job_that_ends_within_the_grace_of_late_results_keeps_its_status(self):
        # The results come 4 s after the start and the job ends by itself 0.5 s later:
        # within a grace of 3 s counted from the results, though not from the start.
        launch = finalize_guard.run(
            ["sh", "-c", "sleep 4; echo result 1; echo result 2; sleep 0.5; exit 3"],
            results_in=lambda out: out.count("result") >= 2, grace=3, timeout=60)
        self.assertEqual((launch.outcome, launch.returncode), (finalize_guard.EXITED, 3))
        self.assertGreaterEqual(launch.results_seconds, 4)

    def test_the_command_keeps_the_results_of_a_job_that_hangs_after_them(self):
        with tempfile.TemporaryDirectory() as work:
            pidfile = os.path.join(work, "child")
            job = self.JOB.format(pidfile=pidfile, before="echo result 1; echo result 2")
            done = subprocess.run(
                [sys.executable, "-m", "gathertools.lab.finalize_guard", "--results", "^result", "--count", "2",
                 "--grace", "1", "--timeout", "60", "--", "sh", "-c", job],
                capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
            with open(pidfile) as f:
                child = int(f.read())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["result", "1", "result", "2"])
        self.assertRegex(done.stderr, r"^finalize_guard\.py: results in after [0-9.]+ s, still "
                         r"running 1 s later \(a hang in MPI_Finalize\): ended it, results kept\n$")
        self.assert_gone(child)


# --------------------------------------------------------------------------- paths

class LaunchPath:
    """One way of launching across HOSTS hosts, two ranks each. A subclass names
    the cluster's options, launches with `launch` and says where rank r runs."""
    name = None
    options = ()
    # Whether the hosts have names of their own (through ssh and Slurm they do;
    # cluster.sh run's agent leaves them the machine's).
    named_hosts = True

    # Seconds a launch may take to end once its results are in (MPI_Finalize and the
    # launcher's teardown, on a busy machine); one that runs on hung after them.
    GRACE = 15

    @classmethod
    def setUpClass(cls):
        down(cls.name)
        cls.watched = snapshot(WATCHED)
        up(cls.name, "--hosts", str(HOSTS), *cls.options)
        # What names this cluster in a file; whether its slurmds' cgroup hierarchy is there.
        cls.marks = markers(cls.name)
        cls.hierarchy_while_up = hierarchy_of(cls.name)
        _, cls.hosts = status(cls.name)
        cls.netns = {ns: netns_of(ns) for ns, _ in cls.hosts}

    @classmethod
    def tearDownClass(cls):
        down(cls.name)

    def launch_command(self, program, np, timeout, env):
        """The command that launches PROGRAM on NP ranks, ENV passed on to them."""
        raise NotImplementedError

    def launch(self, program, results, np=NP, timeout=120, env=None):
        """PROGRAM on NP ranks under a timeout: (status, stdout, stderr), as guarded does."""
        return self.guarded(self.launch_command(program, np, timeout, env), results, timeout, env)

    def guarded(self, command, results, timeout, env=None):
        """COMMAND, a launch, under the finalize guard: (status, stdout, stderr). RESULTS (a
        regular expression of one line, or a function of the output) says when its output
        holds all it was run for; a launch that still runs GRACE s later fails the test
        there and then, naming it, instead of waiting out the timeout."""
        if isinstance(results, str):
            pattern = re.compile(results, re.M)

            def results(out):
                return pattern.search(out) is not None
        launch = finalize_guard.run(command, results_in=results, grace=self.GRACE,
                                    timeout=timeout + 30, env=dict(os.environ, **(env or {})))
        if launch.outcome == finalize_guard.FINALIZE_HANG:
            self.fail(f"a launch still ran {self.GRACE} s after its results were in (at "
                      f"{launch.results_seconds:.1f} s), ended: {shlex.join(command)}")
        return launch.returncode, launch.stdout, launch.stderr

    def host_of(self, rank):
        """The host (1 to HOSTS) this path places rank RANK of NP on."""
        raise NotImplementedError

    def shell_command(self, *command, timeout=120):
        return ["timeout", "-k", "5", str(timeout), CLUSTER, "shell", "--name", self.name, "--",
                *command]

    def shell(self, *command, timeout=120, env=None):
        """COMMAND in `cluster.sh shell` under a timeout: (status, stdout, stderr)."""
        done = subprocess.run(self.shell_command(*command, timeout=timeout), capture_output=True,
                              text=True, timeout=timeout + 30, env=dict(os.environ, **(env or {})),
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    def test_ranks_two_per_host_on_the_hosts_they_name(self):
        code, out, err = self.launch(WHERE, WHERE_RESULTS)
        self.assertEqual(code, 0, err[-2000:])
        placed = {}
        for line in out.splitlines():
            rank, host, net = line.split()
            placed[int(rank)] = (host, net)
        self.assertEqual(sorted(placed), list(range(NP)), out)
        for rank, (host, net) in placed.items():
            expected = f"{self.name}-h{self.host_of(rank)}"
            if self.named_hosts:
                self.assertEqual(host, expected, f"rank {rank}")
            # The rank runs in that host's namespace.
            self.assertEqual(net, self.netns[expected], f"rank {rank} is not on {expected}")

    def test_every_routine_verifies(self):
        code, out, err = self.launch([VERIFY, "--gtest_color=no", "--gtest_filter=Table/*"],
                                     GTEST_RESULTS, timeout=240,
                                     env={"GATHER_NETWORK_SIZES": SIZES})
        self.assertEqual(code, 0, out[-3000:] + err[-2000:])
        # 8 processes admit every routine: 6 algorithms x 3 operations x 2 forms, and
        # pipe2 beside pipe.
        self.assertRegex(out, r"\[  PASSED  \] 42 tests")
        self.assertNotIn("FAILED", out)

    def test_y_a_killed_rank_ends_the_job_and_no_rank_stays(self):
        job, ended = kill_a_rank(self, self.launch_command(
            [GATHER, "-p", "-e1000", "-i100000000", "ring", "reduce"], NP, 120, None),
            f"{self.name}-h3")
        self.assertNotIn(job.returncode, (0, 124), job.stderr.read()[-2000:])
        self.assertLess(ended, 20, "the job took too long to end")
        # No rank lingers on any host (over ssh nothing ends them but the launcher).
        deadline = time.monotonic() + 15
        while True:
            left = [(ns, p) for ns, _ in self.hosts for p in ns_pids(ns) if comm(p) == "gather"]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(left, [], "ranks stayed after the job ended")

    def sweep(self, *options, gather=GATHER, timeout=240):
        """A small sweep of ring and the library across the cluster, verified, with OPTIONS:
        (status, its rows, its standard error)."""
        with tempfile.TemporaryDirectory(prefix="gather-sweep-") as work:
            table = os.path.join(work, "sweep.csv")
            done = subprocess.run(
                [sys.executable, SWEEP, "--cluster", self.name, "--np", str(NP), "--types",
                 "ring,mpi", "--operations", "reduce", "--forms", "non-blocking", "--sizes",
                 "100,20000", "--repeats", "1", "--verify", "--timeout", "120", "--quiet",
                 "--gather", gather, "--csv", table, *options], capture_output=True, text=True,
                timeout=timeout, stdin=subprocess.DEVNULL)
            with open(table, newline="") as f:
                rows = list(csv.DictReader(f))
        return done.returncode, rows, done.stderr

    def assert_swept(self, rows, launcher, err, hangs="0"):
        """Both routines at both sizes, each from one launch, with the cluster's profile;
        ERR, the sweep's standard error, names launches that hung after their results."""
        self.assertEqual(sorted((r["type"], r["elements"]) for r in rows),
                         [(t, n) for t in ("mpi", "ring") for n in ("100", "20000")])
        for r in rows:
            self.assertEqual((r["launches"], r["hosts"], r["ranks_per_host"], r["launcher"],
                              r["finalize_hangs"]), ("1", str(HOSTS), "2", launcher, hangs),
                             f"{r}\n{err[-2000:]}")
            self.assertGreater(float(r["median_ms"]), 0)

    def test_z_down_leaves_nothing(self):
        # Named to run last: it takes the cluster down itself.
        self.assertEqual(down(self.name).returncode, 0)
        self.assertEqual(leftovers(self.name), [])
        self.assertFalse([ns for ns in namespaces() if ns.startswith(self.name + "-")])
        # The slurmds' hierarchy was there while the cluster was up, and went with it.
        self.assertEqual(self.hierarchy_while_up, "--slurm" in self.options)
        self.assertFalse(hierarchy_of(self.name))
        self.assertEqual(written_by(self.name, self.watched, self.marks), [])


class SshHostfile(LaunchPath, unittest.TestCase):
    """mpirun --hostfile "$GATHER_HOSTFILE" from cluster.sh shell, over the cluster's sshd."""
    name = f"{PREFIX}-lssh"
    options = ("--ssh",)

    def launch_command(self, program, np, timeout, env):
        # Over ssh Open MPI passes on only its own variables: the others by name.
        passed = [arg for key in (env or {}) for arg in ("-x", key)]
        return ["timeout", "-k", "5", str(timeout), CLUSTER, "shell", "--name", self.name, "--",
                "sh", "-c", 'exec mpirun --hostfile "$GATHER_HOSTFILE" "$@"', "sh",
                "-np", str(np), *passed, *program]

    def host_of(self, rank):
        return rank // 2 + 1   # by slot: the hostfile gives each host 2

    def test_the_hostfile_is_ordinary_and_ssh_reaches_every_host_by_name(self):
        values, hosts = status(self.name)
        self.assertEqual(values["ssh"], "yes")
        with open(values["hostfile"]) as f:
            self.assertEqual(f.read().splitlines(), [f"{ip} slots=2" for _, ip in hosts])
        with open(values["hostfile_mpich"]) as f:
            self.assertEqual(f.read().splitlines(), [f"{ip}:2" for _, ip in hosts])
        script = " ".join(f"ssh {ns} hostname;" for ns, _ in hosts)
        code, out, err = self.shell("sh", "-c", f'echo "$GATHER_HOSTFILE $GATHER_HOSTFILE_MPICH"; {script}')
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split(), [values["hostfile"], values["hostfile_mpich"]] +
                         [ns for ns, _ in hosts])

    def test_a_sweep_through_the_hostfile(self):
        code, rows, err = self.sweep("--hostfile", status(self.name)[0]["hostfile"],
                                     "--launcher", "mpirun")
        self.assertEqual(code, 0, err[-2000:])
        self.assert_swept(rows, "mpirun --hostfile", err)

    def test_a_sweep_whose_launches_hang_after_their_results(self):
        # Rank 0 stays after the program, as a rank hung in MPI_Finalize would: each
        # launch is ended after the grace, its figures kept and counted, and the
        # launcher takes every process on the hosts with it.
        with tempfile.TemporaryDirectory(prefix="gather-hang-") as work:
            stays = os.path.join(work, "gather")
            with open(stays, "w") as f:
                f.write(f'#!/bin/sh\n{shlex.quote(GATHER)} "$@" || exit\n'
                        '[ "${OMPI_COMM_WORLD_RANK:-0}" = 0 ] && exec sleep 60\n')
            os.chmod(stays, 0o755)
            shutil.copy(os.path.join(os.path.dirname(GATHER), "registry.json"), work)
            code, rows, err = self.sweep("--hostfile", status(self.name)[0]["hostfile"],
                                         "--launcher", "mpirun", "--grace", "2", gather=stays)
        self.assertEqual(code, 0, err[-2000:])
        self.assert_swept(rows, "mpirun --hostfile", err, hangs="1")
        self.assertIn("sweep: 2 of 2 launches still ran 2 s after their results were in", err)
        deadline = time.monotonic() + 15
        while True:
            left = [(ns, p) for ns, _ in self.hosts for p in ns_pids(ns)
                    if comm(p) in ("sleep", "gather", "orted")]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(left, [], "processes of the ended launches stayed")

    def test_each_sshd_listens_on_its_host_address_only(self):
        for ns, ip in self.hosts:
            listening = subprocess.run(["ip", "netns", "exec", ns, "ss", "-ltnpH"],
                                       capture_output=True, text=True, timeout=30,
                                       check=True).stdout.splitlines()
            sshd = [line.split()[3] for line in listening if '"sshd"' in line]
            self.assertEqual(sshd, [f"{ip}:22"], ns)


class SlurmNodes(LaunchPath, unittest.TestCase):
    """srun -N 4 -n 8 from cluster.sh shell: Open MPI's ranks started by slurmd (PMIx)."""
    name = f"{PREFIX}-lslurm"
    options = ("--slurm",)

    def launch_command(self, program, np, timeout, env):
        # srun passes the whole environment on.
        return ["timeout", "-k", "5", str(timeout), CLUSTER, "shell", "--name", self.name, "--",
                "srun", "-N", str(HOSTS), "-n", str(np), *program]

    def host_of(self, rank):
        return rank // 2 + 1   # Slurm's block distribution

    def test_every_node_is_idle_after_up(self):
        code, out, err = self.shell("sinfo", "--noheader", "--format=%N %D %T")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split(), [f"{self.name}-h[1-{HOSTS}]", str(HOSTS), "idle"])

    def test_a_sweep_through_srun(self):
        code, rows, err = self.sweep("--launcher", "srun")
        self.assertEqual(code, 0, err[-2000:])
        self.assert_swept(rows, "srun", err)

    def test_mpirun_under_salloc_places_and_verifies(self):
        code, out, err = self.guarded(self.shell_command(
            "salloc", "-N", str(HOSTS), "-n", str(NP), "mpirun", *WHERE), WHERE_RESULTS, 120)
        self.assertEqual(code, 0, err[-2000:])
        hosts = sorted(line.split()[1] for line in out.splitlines())
        self.assertEqual(hosts, sorted(f"{self.name}-h{self.host_of(r)}" for r in range(NP)), out)
        code, out, err = self.guarded(self.shell_command(
            "salloc", "-N", str(HOSTS), "-n", str(NP), "mpirun", GATHER, "-v", "bidir", "reduce"),
            GATHER_RESULTS, 120)
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("Subroutine verified correct!", out)


class MpichAcrossHosts(LaunchPath, unittest.TestCase):
    """cluster.sh run --mpi mpich: hydra through the namespace agent, UCX over TCP; and
    hydra over the cluster's sshd from cluster.sh shell."""
    name = f"{PREFIX}-lmpich"
    options = ("--ssh",)
    named_hosts = False

    def launch_command(self, program, np, timeout, env):
        # Hydra passes the whole environment on.
        return ["timeout", "-k", "5", str(timeout), CLUSTER, "run", "--name", self.name,
                "--mpi", "mpich", "-np", str(np), "--", *program]

    def host_of(self, rank):
        return rank % HOSTS + 1   # round-robin, as cluster.sh run places Open MPI's

    def test_mpiexec_over_ssh_places_and_verifies(self):
        # $MPIEXEC: MPICH's mpiexec with the build's shim.
        launcher = os.environ.get("MPIEXEC", "mpiexec.mpich")

        def mpiexec(program):
            return self.shell_command("sh", "-c", f'exec {launcher} -f "$GATHER_HOSTFILE_MPICH" '
                                      f'-n {NP} {shlex.join(program)}')

        code, out, err = self.guarded(mpiexec(WHERE), WHERE_RESULTS, 120)
        self.assertEqual(code, 0, err[-2000:])
        placed = sorted((int(rank), host) for rank, host, _ in map(str.split, out.splitlines()))
        # By slot, as the hostfile gives each host 2, under the hosts' own names.
        self.assertEqual(placed, [(r, f"{self.name}-h{r // 2 + 1}") for r in range(NP)], out)
        code, out, err = self.guarded(mpiexec([GATHER, "-v", "bidir", "reduce"]), GATHER_RESULTS,
                                      120)
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("Subroutine verified correct!", out)

    def test_a_sweep_across_the_cluster(self):
        # The program's registry names MPICH: cluster.sh run --mpi mpich unasked.
        code, rows, err = self.sweep()
        self.assertEqual(code, 0, err[-2000:])
        self.assert_swept(rows, "cluster.sh run --mpi mpich", err)

    def test_the_data_crosses_the_host_links_over_tcp(self):
        def received():
            """Per host: bytes in through its link, TCP segments in."""
            found = {}
            for ns, _ in self.hosts:
                counters = subprocess.run(
                    ["ip", "netns", "exec", ns, "sh", "-c",
                     "cat /sys/class/net/eth0/statistics/rx_bytes; grep '^Tcp:' /proc/net/snmp"],
                    capture_output=True, text=True, timeout=30, check=True).stdout.splitlines()
                names, values = counters[1].split(), counters[2].split()
                found[ns] = (int(counters[0]), int(dict(zip(names, values))["InSegs"]))
            return found

        n = 100000
        before = received()
        code, out, err = self.launch([GATHER, "-p", "-i1", f"-e{n}", "ring", "gather"],
                                     GATHER_RESULTS)
        self.assertEqual(code, 0, err[-2000:])
        after = received()
        # Each host runs 2 of the 8 ranks; each rank needs the 6 blocks of the ranks on
        # other hosts, so at least 2 * 6 blocks of n doubles arrive through its link.
        needed = 2 * 6 * n * 8
        for ns, _ in self.hosts:
            self.assertGreaterEqual(after[ns][0] - before[ns][0], needed, f"{ns} received too little")
            self.assertGreaterEqual(after[ns][1] - before[ns][1], needed // 65536, f"{ns}: not over TCP")

    def test_launches_end_by_themselves(self):
        # MPI_Finalize over UCX's TCP transport used to hang in a good part of such
        # launches, after every result was printed; none may now.
        for k in range(10):
            # The first that hangs fails the test, named (guarded).
            code, _, err = self.launch([GATHER, "-v", "-p", "ring", "reduce"], r"^1000 [0-9.]+$",
                                       timeout=60)
            self.assertEqual(code, 0, f"launch {k + 1} of 10: {err[-2000:]}")


GROUPS = {"cli": [BadInput, Daemons, FinalizeGuard], "ssh": [SshHostfile], "slurm": [SlurmNodes],
          "mpich": [MpichAcrossHosts]}


def load_tests(loader, tests, pattern):
    """Run by unittest (discover) rather than by group: the groups of this build."""
    return group_suite(loader, GROUPS, "GATHER_LAUNCHER_GROUPS", tests)


def setUpModule():
    support.require("GATHER_EXE", "GATHER_NETWORK_VERIFY")
    reason = unavailable(f"{PREFIX}-lprobe")
    if reason:
        raise unittest.SkipTest(reason)


def main():
    return run_group(GROUPS, "test_launchers.py", f"{PREFIX}-lprobe")

if __name__ == "__main__":
    # A TERM from a timeout still runs tearDownClass and so takes the cluster down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
