"""Tests of scripts/cluster.sh and of the routines across its namespaced hosts.

Run one group at a time: python3 -m network.test_network GROUP (from tests/), with GROUP
one of
  cli     bad input, refusals and a failed up: one line, non-zero exit, nothing left
  hosts   4 hosts, 2 ranks each: placement and TCP, every routine verified (also
          under the synchronous-send shim), a killed rank ends the job, down is clean;
          down during a job ends every process inside the cluster
  loss    2 % packet loss on every link: every routine still verifies
  delay   a few ms per link: the links' latency is their delay's, and a 1-element
          all-reduce takes about as many of it as its schedule has steps on the
          critical path; a link's rate bounds a transfer
  metered the calibration finds the links' token bucket
  scale   100 hosts up, a job on every one of them, and down leaving nothing; the
          shaper never lets a frame through before its delay; waiting ranks sleep
Each group brings up clusters named PREFIX-GROUP... ($GATHER_NETWORK_PREFIX) and
always takes them down; the CTest fixture cleanup does the same after a kill.
Exits 77 (skipped) when not root or without network namespaces.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
CLUSTER = os.path.join(SOURCE, "scripts", "cluster.sh")
CALIBRATE = os.path.join(SOURCE, "scripts", "calibrate.sh")
GATHER = os.environ.get("GATHER_EXE", "")
VERIFY = os.environ.get("GATHER_NETWORK_VERIFY", "")
SSEND = os.environ.get("GATHER_SSEND_LIB", "")
PREFIX = os.environ.get("GATHER_NETWORK_PREFIX", "tnet")
STATE_ROOT = "/run/gather-cluster"
SKIP = 77


def cluster(*args, timeout=120):
    return subprocess.run([CLUSTER, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def status(name):
    done = cluster("status", "--name", name)
    if done.returncode != 0:
        raise AssertionError(f"status of {name} failed: {done.stderr}")
    values, hosts = {}, []
    for line in done.stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "host":
            hosts.append(value.split())
        else:
            values[key] = value
    return values, hosts


def namespaces():
    done = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    return {line.split()[0] for line in done.stdout.splitlines() if line.strip()}


def leftovers(name):
    """What a cluster of this name still has on the machine: namespaces, state, processes."""
    found = sorted(ns for ns in namespaces() if ns.startswith(name + "-"))
    state = os.path.join(STATE_ROOT, name)
    if os.path.exists(state):
        found.append(state)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if state + "/" in cmdline and not zombie:
            found.append(f"process {pid}: {cmdline.strip()}")
    return found


def up(name, *options, timeout=120):
    done = cluster("up", "--name", name, *options, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"up {name} failed: {done.stderr}")
    return done


def down(name):
    return cluster("down", "--name", name, timeout=120)


def run(name, np, program, timeout=120, env=None, options=()):
    """cluster.sh run under a timeout: (exit status, stdout, stderr)."""
    command = ["timeout", "-k", "5", str(timeout), CLUSTER, "run", "--name", name, *options,
               "-np", str(np), "--", *program]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 30,
                          env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def ns_pids(ns):
    done = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=30)
    return [int(p) for p in done.stdout.split()]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class ClusterCase(unittest.TestCase):
    """Brings up NAME with OPTIONS for the whole class; always takes it down."""
    name = None
    options = ()

    @classmethod
    def setUpClass(cls):
        down(cls.name)
        up(cls.name, *cls.options)

    @classmethod
    def tearDownClass(cls):
        down(cls.name)


# ----------------------------------------------------------------------------- cli

class BadInput(unittest.TestCase):
    name = f"{PREFIX}-cli"

    def tearDown(self):
        down(self.name)

    def assert_refused(self, args, message, user=None, status=None):
        command = [CLUSTER, *args]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        lines = [line for line in done.stderr.splitlines() if line.strip()]
        self.assertNotEqual(done.returncode, 0, f"{args}: accepted")
        if status is not None:
            self.assertEqual(done.returncode, status, args)
        self.assertEqual(len(lines), 1, f"{args}: not one line: {done.stderr!r}")
        self.assertRegex(lines[0], r"^cluster\.sh: " + message)
        self.assertEqual(leftovers(self.name), [], f"{args}: left behind")

    def test_refusals_say_one_line_and_leave_nothing(self):
        n = self.name
        cases = [
            (["up", "--name", n, "--bogus"], "unknown option '--bogus' for up"),
            (["up", "--name", n, "--hosts", "0"], "--hosts '0': give a whole number from 1 to 250"),
            (["up", "--name", n, "--hosts", "251"], "--hosts '251': give a whole number from 1 to 250"),
            (["up", "--name", n, "--hosts", "x4"], "--hosts 'x4'"),
            (["up", "--name", n, "--hosts"], "--hosts needs a value"),
            (["up", "--name", n, "--delay", "-1"], "--delay '-1': give a non-negative number"),
            (["up", "--name", n, "--jitter", "1ms"], "--jitter '1ms'"),
            (["up", "--name", n, "--bandwidth", "0"], "--bandwidth '0': give a positive"),
            (["up", "--name", n, "--loss", "101"], "--loss '101': give a percentage"),
            (["up", "--name", n, "--shaper-cpus", "99999"], "--shaper-cpus '99999'"),
            (["up", "--name", n, "--rank-cpus", "0-x"], "--rank-cpus '0-x': give cores"),
            (["run", "--name", n, "-np", "2", "--rank-cpus", "99999", "true"], "--rank-cpus '99999'"),
            (["up", "--name", n, "--waiting", "spin"], "--waiting 'spin': give yield or sleep"),
            (["up", "--name", "Bad_Name"], "--name 'Bad_Name'"),
            (["run", "--name", n, "-np", "2", "--", "true"], f"cluster '{n}' is not up"),
            (["run", "--name", n, "--", "true"], "unknown option '--' for run"),
            (["run", "--name", n, "-np", "0", "true"], "-np '0'"),
            (["run", "--name", n, "-np", "2"], "run needs a program"),
            (["status", "--name", n], f"cluster '{n}' is not up"),
            (["start", "--name", n], "unknown command 'start'"),
            ([], "no command given"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(args, re.escape(message))
        # A placement it does not know is a usage error, as in the sweep.
        self.assert_refused(["run", "--name", n, "--map-by", "cyclic", "-np", "2", "true"],
                            re.escape("--map-by 'cyclic': give node (round-robin over the "
                                      "hosts) or slot (blocks of --slots per host)"), status=2)

    @unittest.skipUnless(shutil.which("setpriv"), "setpriv (util-linux) not found")
    def test_not_root_is_refused(self):
        readable = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "test", "-r", CLUSTER], timeout=30).returncode == 0
        if not readable:
            self.skipTest(f"{CLUSTER} is not readable for an unprivileged user")
        self.assert_refused(["up", "--name", self.name], "must be run as root", user=65534)

    def test_second_up_is_refused_and_the_first_cluster_stays(self):
        up(self.name, "--hosts", "2")
        before, hosts = status(self.name)
        self.assertEqual(len(hosts), 2)
        done = cluster("up", "--name", self.name, "--hosts", "3")
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr.strip(), rf"^cluster\.sh: cluster '{self.name}' is already up")
        self.assertEqual(len(done.stderr.strip().splitlines()), 1)
        self.assertEqual(status(self.name), (before, hosts))
        self.assertEqual(down(self.name).returncode, 0)
        self.assertEqual(leftovers(self.name), [])

    def test_failed_up_removes_its_own_and_only_its_own(self):
        # A namespace of the name up needs for host 3, made by someone else.
        foreign = f"{self.name}-h3"
        subprocess.run(["ip", "netns", "add", foreign], check=True, timeout=30)
        try:
            done = cluster("up", "--name", self.name, "--hosts", "4", "--delay", "1")
            lines = [line for line in done.stderr.splitlines() if line.strip()]
            self.assertNotEqual(done.returncode, 0)
            self.assertEqual(len(lines), 1, done.stderr)
            self.assertIn(f"cannot make host {foreign}", lines[0])
            self.assertEqual(leftovers(self.name), [foreign])
        finally:
            subprocess.run(["ip", "netns", "delete", foreign], timeout=30)


# --------------------------------------------------------------------------- hosts

class FourHosts(ClusterCase):
    name = f"{PREFIX}-hosts"
    options = ("--hosts", "4")

    def test_ranks_round_robin_or_in_blocks_over_different_hosts(self):
        _, hosts = status(self.name)
        inode = {}
        for ns, _ in hosts:
            done = subprocess.run(["ip", "netns", "exec", ns, "readlink", "/proc/self/ns/net"],
                                  capture_output=True, text=True, timeout=30, check=True)
            inode[done.stdout.strip()] = ns
        self.assertEqual(len(inode), 4, "hosts share a network namespace")
        # The hosts of ranks 0-7 on 4 hosts of 2 slots (numbered from 1).
        cases = [((), [1, 2, 3, 4, 1, 2, 3, 4]),
                 (("--map-by", "node"), [1, 2, 3, 4, 1, 2, 3, 4]),
                 (("--map-by", "slot"), [1, 1, 2, 2, 3, 3, 4, 4])]
        for options, expected in cases:
            with self.subTest(options=options):
                code, out, err = run(self.name, 8, ["sh", "-c", 'echo "$OMPI_COMM_WORLD_RANK '
                                                    '$(readlink /proc/self/ns/net)"'],
                                     options=options)
                self.assertEqual(code, 0, err)
                placed = dict(line.split() for line in out.splitlines() if line.strip())
                self.assertEqual(sorted(map(int, placed)), list(range(8)))
                self.assertEqual([inode.get(placed[str(r)]) for r in range(8)],
                                 [f"{self.name}-h{h}" for h in expected])

    def test_the_data_crosses_the_host_links_over_tcp(self):
        _, hosts = status(self.name)

        def counters():
            found = {}
            for ns, _ in hosts:
                link = json.loads(subprocess.run(
                    ["ip", "-n", ns, "-s", "-j", "link", "show", "eth0"], capture_output=True,
                    text=True, timeout=30, check=True).stdout)[0]
                snmp = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"],
                                      capture_output=True, text=True, timeout=30,
                                      check=True).stdout.splitlines()
                tcp = [line.split() for line in snmp if line.startswith("Tcp:")]
                segments = int(dict(zip(tcp[0], tcp[1]))["InSegs"])
                found[ns] = (link["stats64"]["rx"]["bytes"], segments)
            return found

        n = 100000
        before = counters()
        code, out, err = run(self.name, 8, [GATHER, "-p", "-i1", f"-e{n}", "ring", "gather"])
        self.assertEqual(code, 0, err)
        after = counters()
        # Each host runs 2 of the 8 ranks; each rank needs the 6 blocks of the ranks on
        # other hosts, so at least 2 * 6 blocks of n doubles arrive through its link.
        needed = 2 * 6 * n * 8
        for ns, _ in hosts:
            received = after[ns][0] - before[ns][0]
            segments = after[ns][1] - before[ns][1]
            self.assertGreaterEqual(received, needed, f"{ns} received too little")
            # A TCP segment carries at most 64 KiB, even merged on receipt.
            self.assertGreaterEqual(segments, needed // 65536, f"{ns}: not over TCP")

    def test_every_routine_verifies(self):
        code, out, err = run(self.name, 8, [VERIFY, "--gtest_color=no", "--gtest_filter=Table/*"], timeout=200,
                             env={"GATHER_NETWORK_SIZES": "100,100000"})
        self.assertEqual(code, 0, out[-3000:] + err[-2000:])
        # 8 processes admit every routine: 6 algorithms x 3 operations x 2 forms, and
        # pipe2 beside pipe.
        self.assertRegex(out, r"\[  PASSED  \] 42 tests")
        self.assertNotIn("SKIPPED", out)

    def test_every_blocking_form_verifies_with_synchronous_sends(self):
        code, out, err = run(self.name, 8, [
            "env", f"LD_PRELOAD={SSEND}", "GATHER_EXPECT_SSEND=1", "GATHER_NETWORK_SIZES=100,100000",
            VERIFY, "--gtest_color=no", "--gtest_filter=SsendShim.*:Table/AcrossHosts.*/b_*"], timeout=200)
        self.assertEqual(code, 0, out[-3000:] + err[-2000:])
        passed = re.search(r"\[  PASSED  \] (\d+) tests", out)
        self.assertIsNotNone(passed, out[-2000:])
        # The shim check and the 21 blocking routines (pipe2 counted apart).
        self.assertEqual(int(passed.group(1)), 1 + 21, out[-2000:])

    def test_z_a_killed_rank_ends_the_job_and_down_leaves_nothing(self):
        # Named to run last: it takes the cluster down itself.
        command = ["timeout", "-k", "5", "120", CLUSTER, "run", "--name", self.name, "-np", "8",
                   "--", GATHER, "-p", "-e1000", "-i100000000", "ring", "reduce"]
        job, ended = kill_a_rank(self, command, f"{self.name}-h3")
        # 124 would be the timeout's; a rank ended by a signal makes mpirun exit 128 + 9.
        self.assertNotIn(job.returncode, (0, 124), job.stderr.read()[-2000:])
        self.assertLess(ended, 20, "the job took too long to end")
        self.assertEqual(down(self.name).returncode, 0)
        self.assertEqual(leftovers(self.name), [])


def kill_a_rank(test, command, victim_host):
    """Starts the job of command, with 2 ranks on victim_host, kills one of them once both
    run, and waits for the job to end: (the ended job, seconds from the kill to its end)."""
    job = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        victims = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(victims) < 2:
            victims = [p for p in ns_pids(victim_host) if comm(p) == "gather"]
            time.sleep(0.2)
        test.assertEqual(len(victims), 2, f"the ranks of {victim_host} did not start")
        time.sleep(1)
        test.assertIsNone(job.poll(), "the job ended before a rank was killed")
        os.kill(victims[0], signal.SIGKILL)
        killed = time.monotonic()
        job.wait(timeout=60)
        return job, time.monotonic() - killed
    finally:
        # The whole job, not only its first process, if it did not end by itself.
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()


def started(pid):
    """The start time of process pid (clock ticks after boot), None if it is gone or a
    zombie: with the pid, it names one process even if the pid is used again."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[19])


class DownDuringAJob(ClusterCase):
    """down while a job runs across the hosts: every process that was inside the
    cluster's namespaces (launcher, daemons, ranks, the links' shapers) ends with it."""
    name = f"{PREFIX}-hosts"
    options = ("--hosts", "3", "--delay", "1")

    def test_down_ends_every_process_inside_the_cluster(self):
        _, hosts = status(self.name)
        spaces = [ns for ns, _ in hosts] + [f"{self.name}-sw"]
        command = ["timeout", "-k", "5", "120", CLUSTER, "run", "--name", self.name, "-np", "6",
                   "--", GATHER, "-p", "-e1000", "-i100000000", "ring", "reduce"]
        job = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True)
        inside = {}

        def left():
            return {pid: seen for pid, seen in inside.items()
                    if seen[0] is not None and started(pid) == seen[0]}

        try:
            ranks = {}
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and sorted(ranks.values()) != [2] * len(hosts):
                ranks = {ns: sum(comm(p) == "gather" for p in ns_pids(ns)) for ns, _ in hosts}
                time.sleep(0.2)
            self.assertEqual(sorted(ranks.values()), [2] * len(hosts), f"ranks by host: {ranks}")
            for ns in spaces:
                for pid in ns_pids(ns):
                    inside[pid] = (started(pid), comm(pid), ns)
            names = {name for _, name, _ in inside.values()}
            self.assertTrue({"mpirun", "orted", "gather", "gather_shaper"} <= names, names)
            self.assertIsNone(job.poll(), "the job ended before down")
            done = down(self.name)
            self.assertEqual(done.returncode, 0, done.stderr)
            # down has returned: what it ended may still wait to be reaped, nothing
            # may still run; the job, its launcher gone, ends.
            self.assertEqual([f"{pid} {name} in {ns}" for pid, (_, name, ns) in left().items()],
                             [], "still running after down")
            job.wait(timeout=30)
            self.assertEqual(leftovers(self.name), [])
        finally:
            # Whatever a failed check left behind, by its pid.
            for pid in left():
                os.kill(pid, signal.SIGKILL)
            if job.poll() is None:
                job.kill()
                job.wait()


# ---------------------------------------------------------------------------- loss

class LossyLinks(ClusterCase):
    name = f"{PREFIX}-loss"
    options = ("--hosts", "4", "--loss", "2")

    def test_every_routine_verifies_with_two_percent_loss(self):
        values, _ = status(self.name)
        self.assertEqual(values["loss_pct"], "2")
        # The shaper really drops packets: a burst of pings loses some.
        done = subprocess.run(["ip", "netns", "exec", f"{self.name}-h1", "ping", "-n", "-q",
                               "-c", "200", "-i", "0.002", "-W", "1", "10.73.0.2"],
                              capture_output=True, text=True, timeout=60)
        lost = re.search(r"(\d+)% packet loss", done.stdout)
        self.assertIsNotNone(lost, done.stdout + done.stderr)
        self.assertGreater(int(lost.group(1)), 0, "no packet was lost")
        code, out, err = run(self.name, 8, [VERIFY, "--gtest_color=no"], timeout=240,
                             env={"GATHER_NETWORK_SIZES": "100,20000"})
        self.assertEqual(code, 0, out[-3000:] + err[-2000:])
        self.assertRegex(out, r"\[  PASSED  \] \d+ tests")


# --------------------------------------------------------------------------- delay

def shaper_counters(name):
    """The link shaper's counters: (frames it passed on, those it sent more than 100 us
    after their time). It writes them every second."""
    values, _ = status(name)
    return int(values.get("shaper_frames", 0)), int(values.get("shaper_late_over_100us", 0))


def schedstat(pid):
    """(ns on a core, ns waiting on a run queue) of process pid, None once it is gone."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            running, waiting = f.read().split()[:2]
        return int(running), int(waiting)
    except (OSError, ValueError):
        return None


def run_watched(name, hosts, np, program, timeout=120):
    """run, watching the job's ranks (the gather processes in the hosts' namespaces):
    (exit status, stdout, stderr, the share of the ranks' time spent waiting for a core).
    The ranks spin while they wait for a message, so they always want a core: where
    they share too few with other work, the waits show here."""
    command = ["timeout", "-k", "5", str(timeout), CLUSTER, "run", "--name", name,
               "-np", str(np), "--", *program]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        job = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                               start_new_session=True)
        first, last = {}, {}
        try:
            while job.poll() is None:
                if len(first) < np:
                    for ns in hosts:
                        for pid in ns_pids(ns):
                            if pid not in first and comm(pid) == "gather":
                                seen = schedstat(pid)
                                if seen:
                                    first[pid] = last[pid] = (time.monotonic(), *seen)
                for pid in first:
                    seen = schedstat(pid)
                    if seen:
                        last[pid] = (time.monotonic(), *seen)
                time.sleep(0.02)
            job.wait(timeout=timeout + 30)
        finally:
            if job.poll() is None:
                os.killpg(job.pid, signal.SIGKILL)
                job.wait()
        wall = sum(last[p][0] - first[p][0] for p in first)
        waited = sum(last[p][2] - first[p][2] for p in first) / 1e9
        out.seek(0)
        err.seek(0)
        return (job.returncode, out.read().decode(errors="replace"),
                err.read().decode(errors="replace"), waited / wall if wall > 0 else 0.0)


class DelayedLinks(ClusterCase):
    """The injected delay dominates; the bounds are loose on purpose. On cores that
    other work keeps from the ranks and the shaper the links' timing cannot hold: the
    test says so as a skip, with what it measured, and only then."""
    name = f"{PREFIX}-delay"
    DELAY_MS = 3
    options = ("--hosts", "8", "--delay", str(DELAY_MS))
    # Steps on the critical path of a 1-element all-reduce on 8 processes, for
    # routines whose ranks all take each step together and end together, so
    # that the timed barriers around them start in step. Not rec or fan: in
    # rec a partner met twice in a row, in fan ranks ending steps apart, leave
    # the ranks a latency or more out of step, and a pair out of step turns its
    # exchanges into a ping-pong that holds from call to call (measured here:
    # rec 60-73 ms against the 55 of its 6 steps, on 2 hosts 4 latencies for 3).
    STEPS = {"ring": 7, "bidir": 3, "buck": 14}
    ROUNDS = 3
    # A round trip crosses four shaped links; the kernel's and the shaper's own
    # work add a little (0.3-0.5 ms at the quickest on a quiet machine).
    RTT_ALLOWANCE_MS = 1.0
    # A step that costs more than this many latencies is not the links' doing.
    STEP_LIMIT = 1.4
    # The share of their time the ranks waited for a core beyond which their cores,
    # not the links, set the pace.
    CROWDED = 0.5

    def test_time_follows_the_steps_of_the_schedule(self):
        latency = self.link_latency()
        _, hosts = status(self.name)
        spaces = [ns for ns, _ in hosts]
        # Noise only adds, so each routine's time is its minimum over ROUNDS rounds
        # (one routine after the other, so that a slow spell falls on all of them
        # alike), every round run and all judged once.
        times, shares = {}, []
        for _ in range(self.ROUNDS):
            for type_word in self.STEPS:
                code, out, err, share = run_watched(self.name, spaces, 8, [
                    GATHER, "-p", "-e1", "-i15", type_word, "reduce"])
                self.assertEqual(code, 0, err)
                ms = float(out.split()[-1])
                times[type_word] = min(ms, times.get(type_word, ms))
                shares.append(share)
        problems, report, slope = self.misfit(times, latency)
        waited = sum(shares) / len(shares)
        report += f", the ranks waited {waited:.0%} of their time for a core"
        print(f"delay: {report}", file=sys.stderr)
        # Where the ranks' cores set the pace, a step costs what waking its processes
        # costs, which differs by routine: the fit then tells nothing of the schedules.
        if slope > self.STEP_LIMIT * latency and waited >= self.CROWDED:
            self.skipTest(f"a step cost {slope / latency:.2f} latencies, beyond "
                          f"{self.STEP_LIMIT}, while the ranks waited {waited:.0%} of their "
                          f"time for a core: these cores cannot hold the links' timing "
                          f"({report}; {problems})")
        self.assertEqual(problems, [], report)

    def link_latency(self):
        """The links' one-way latency between host 1 and host 8 from pings, held against
        the delay they were given: never less than two links' delay, and more only by
        the shaper falling behind (which it counts; then the test is skipped)."""
        before = shaper_counters(self.name)
        done = subprocess.run(["ip", "netns", "exec", f"{self.name}-h1", "ping", "-n", "-c", "20",
                               "-i", "0.05", "-W", "5", "10.73.0.8"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rtts = [float(t) for t in re.findall(r"time=([0-9.]+) ms", done.stdout)]
        self.assertEqual(len(rtts), 20, done.stdout)
        floor = 4 * self.DELAY_MS
        self.assertGreaterEqual(min(rtts), floor, f"faster than the links' delay: {rtts}")
        if min(rtts) > floor + self.RTT_ALLOWANCE_MS:
            time.sleep(1.5)  # the shaper's counters of the pings' second
            after = shaper_counters(self.name)
            frames, late = after[0] - before[0], after[1] - before[1]
            report = (f"the quickest of 20 round trips took {min(rtts):.2f} ms for 4 links of "
                      f"{self.DELAY_MS} ms; the shaper sent {late} of {frames} frames late")
            if late > 0:
                self.skipTest(f"the link shaper fell behind on these cores: {report}")
            self.fail(f"the links are slower than their delay: {report}")
        return min(rtts) / 2

    def misfit(self, times, latency):
        """time = barrier + steps * step, fitted by least squares over the routines; what
        is off, a line with the figures, and the step's cost (the fit's slope)."""
        ks = list(self.STEPS.values())
        ts = [times[t] for t in self.STEPS]
        mean_k, mean_t = sum(ks) / len(ks), sum(ts) / len(ts)
        slope = sum((k - mean_k) * (t - mean_t) for k, t in zip(ks, ts)) / \
            sum((k - mean_k) ** 2 for k in ks)
        barrier = mean_t - slope * mean_k
        report = f"times {times} ms, latency {latency:.2f} ms, slope {slope:.2f}, barrier {barrier:.2f}"
        problems = []
        if not 0.7 * latency < slope < self.STEP_LIMIT * latency:
            problems.append("time per step is not the link latency")
        # The closing barrier: about log p steps, and the start's skew.
        if not 0.5 * latency < barrier < 5 * max(slope, latency):
            problems.append("time outside the steps is not a barrier's")
        # Loose enough for a step that waits one scheduling slice of the shapers;
        # with the bounds above, a routine taking twice its steps still fails.
        problems += [f"{t} is off its {k} steps" for t, k in self.STEPS.items()
                     if abs(times[t] - barrier - slope * k) > 1.5 * max(slope, latency)]
        return problems, report, slope


class LimitedBandwidth(ClusterCase):
    """Bandwidth is a floor on the time: data cannot cross a link faster."""
    name = f"{PREFIX}-rate"
    options = ("--hosts", "2", "--bandwidth", "20")

    def test_a_transfer_takes_at_least_its_bytes_over_the_rate(self):
        n = 100000
        code, out, err = run(self.name, 2, [GATHER, "-p", "-i3", f"-e{n}", "ring", "gather"])
        self.assertEqual(code, 0, err)
        ms = float(out.split()[-1])
        # Each host receives the other's n doubles at 20 Mbit/s = 2.5 MB/s.
        floor = n * 8 / 2.5e6 * 1000
        self.assertGreater(ms, 0.9 * floor, "faster than the link allows")
        self.assertLess(ms, 4 * floor, "far slower than the link: is the rate right?")


class MeteredCalibration(ClusterCase):
    """The calibration finds the links' token bucket: its rate and its burst. Where
    other work disturbed the measurement too much to tell a bucket, the calibration
    says so in its notes, and the test is skipped with them."""
    name = f"{PREFIX}-metered"
    options = ("--hosts", "2", "--bandwidth", "200")
    # Seconds the calibration may take: about 60 on 2 quiet cores, 170 on 2 cores
    # that three busy loops share with it.
    BUDGET = 420

    def test_the_profile_has_the_bucket_the_links_were_given(self):
        values, _ = status(self.name)
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "profile.json")
            done = subprocess.run(
                ["timeout", "-k", "5", str(self.BUDGET), CALIBRATE, "--cluster", self.name,
                 "--np", "2", "--quick", "--out", out], capture_output=True, text=True,
                timeout=self.BUDGET + 30, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            with open(out) as handle:
                profile = json.load(handle)
        network = profile["network"]
        # 200 Mbit/s is 25 bytes per us of packets; the payload a little less.
        rate = network.get("token_bucket_bytes_per_us")
        configured = int(values["burst_bytes"])
        if rate is None:
            # The fit says where the measurement could not tell a bucket, and why.
            untold = [n for n in profile["fit"]["notes"]
                      if "other work" in n or "no token bucket could be told" in n]
            if untold:
                self.skipTest(f"no token bucket could be told: {untold[0]}")
            # The fit tells a bucket only where its burst is worth four small-message
            # trips at its rate or more; on cores that other work keeps from the ranks
            # a trip can take milliseconds.
            one_way = profile["details"]["small_round_trip_us"] / 2
            if configured < 4 * 25 * one_way:
                self.skipTest(f"a small message took {one_way:.0f} us one way on these cores: "
                              f"the links' burst of {configured} bytes, {configured / 25:.0f} us "
                              "at their rate, is worth less than four such trips, too little "
                              "to tell a token bucket")
        self.assertIsNotNone(rate, (network, profile["fit"]["notes"],
                                    profile["details"]["idle_round_trip_us"]))
        self.assertTrue(0.8 * 25 < rate < 1.05 * 25, network)
        burst = network["token_bucket_burst_bytes"]
        self.assertTrue(0.5 * configured < burst < 2 * configured, (burst, configured))
        for key in ("eager_transfer_one_pair_us", "concurrent_transfers"):
            self.assertNotIn(key, network)


class TwoLevelCalibration(ClusterCase):
    """Two processes on each of two hosts: the profile holds the links and the hosts apart,
    and records the placement it was measured under."""
    name = f"{PREFIX}-levels"
    options = ("--hosts", "2", "--slots", "2")

    def test_the_profile_has_both_levels(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "profile.json")
            done = subprocess.run(
                ["timeout", "-k", "5", "300", CALIBRATE, "--cluster", self.name, "--np", "4",
                 "--quick", "--map-by", "slot", "--out", out], capture_output=True, text=True,
                timeout=330, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            with open(out) as handle:
                profile = json.load(handle)
        measured = profile["measured"]
        self.assertEqual((measured["processes"], measured["hosts"], measured["ranks_per_host"],
                          measured["map_by"]), (4, 2, 2, "slot"))
        self.assertEqual(set(profile["levels"]), {"network", "host.network", "compute",
                                                  "barrier_us"})
        for level in (profile["network"], profile["host"]["network"]):
            self.assertGreater(level["latency_us"], 0)
            self.assertGreater(level["rendezvous_us_per_byte"], 0)
        # The links were measured by one process per host: between hosts only.
        self.assertIn("rendezvous_send_us", profile["network"])
        self.assertNotIn("rendezvous_send_us", profile["host"]["network"])
        steps = profile["details"]["level_steps_us"]
        self.assertEqual(set(steps), {"link", "host", "both"})
        self.assertEqual([x for x, _ in steps["both"]], [x for x, _ in steps["link"]])


# ---------------------------------------------------------------------------- scale

class HundredHosts(unittest.TestCase):
    """A cluster of 100 hosts with delayed links comes up, runs a job with a process on
    every host and an MPI job across its links, and goes down leaving nothing behind."""
    name = f"{PREFIX}-scale"
    HOSTS = 100
    MPI_RANKS = 16

    def setUp(self):
        down(self.name)
        self.addCleanup(down, self.name)

    def test_up_runs_a_rank_on_every_host_and_down_leaves_nothing(self):
        # Waiting ranks sleep: many that yield on the 2 cores of a small machine make
        # every step of a ring slow.
        up(self.name, "--hosts", str(self.HOSTS), "--delay", "1", "--waiting", "sleep",
           timeout=300)
        values, hosts = status(self.name)
        self.assertEqual(len(hosts), self.HOSTS)
        self.assertEqual(len({address for _, address in hosts}), self.HOSTS)
        self.assertEqual(values["shapers_running"], "1/1")
        made = sorted(ns for ns in namespaces() if ns.startswith(self.name + "-"))
        self.assertEqual(len(made), self.HOSTS + 1, "hosts and the switch")
        # A process on every host, each in a namespace of its own.
        code, out, err = run(self.name, self.HOSTS, [
            "sh", "-c", 'echo "rank $OMPI_COMM_WORLD_RANK $(readlink /proc/self/ns/net)"'])
        self.assertEqual(code, 0, err[-2000:])
        placed = dict(m.groups() for m in re.finditer(r"^rank (\d+) (net:\[\d+\])$", out, re.M))
        self.assertEqual(sorted(map(int, placed)), list(range(self.HOSTS)))
        self.assertEqual(len(set(placed.values())), self.HOSTS, "two ranks share a host")
        # Ranks talk across the delayed links of the large cluster. Not 100 of them: on 2
        # cores their MPI_Init and one ring of 100 took over a minute, for nothing that 16
        # do not show.
        code, out, err = run(self.name, self.MPI_RANKS, [GATHER, "-v", "-e1", "-i1", "ring",
                                                         "reduce"], timeout=240)
        self.assertEqual(code, 0, err[-2000:])
        self.assertIn("Subroutine verified correct!", out)
        done = down(self.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"down_seconds=\d")
        self.assertEqual(leftovers(self.name), [])


class ShaperFloor(ClusterCase):
    """The delay is a floor: a frame never leaves the shaper before its time, and the
    jitter only adds to it."""
    name = f"{PREFIX}-floor"
    DELAY_MS, JITTER_MS = 2, 2
    options = ("--hosts", "2", "--delay", str(DELAY_MS), "--jitter", str(JITTER_MS))

    def test_no_round_trip_is_shorter_than_its_four_delays(self):
        done = subprocess.run(["ip", "netns", "exec", f"{self.name}-h1", "ping", "-n", "-c", "30",
                               "-i", "0.05", "-W", "5", "10.73.0.2"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rtts = [float(t) for t in re.findall(r"time=([0-9.]+) ms", done.stdout)]
        self.assertEqual(len(rtts), 30, done.stdout)
        # There and back, each way through two host links.
        self.assertGreaterEqual(min(rtts), 4 * self.DELAY_MS, rtts)
        # The jitter is there: four uniform draws of up to 2 ms per round trip.
        self.assertGreater(max(rtts) - min(rtts), 0.5, rtts)
        time.sleep(1.5)  # the shaper writes its counters every second
        values, _ = status(self.name)
        self.assertGreaterEqual(int(values["shaper_frames"]), 4 * 30, values)
        self.assertEqual(values["shaper_dropped"], "0")


class SleepingRanks(ClusterCase):
    """With --waiting sleep a rank that waits for a message across the cluster sleeps
    (the idle shim that cluster.sh run preloads); by default it stays runnable, yielding."""
    name = f"{PREFIX}-idle"
    options = ("--hosts", "2", "--delay", "20", "--waiting", "sleep")

    def state_shares(self, waiting):
        """Of samples of the ranks' scheduler states while they wait, the share asleep."""
        command = ["timeout", "-k", "5", "120", CLUSTER, "run", "--name", self.name,
                   "--waiting", waiting, "-np", "2", "--", GATHER, "-p", "-e1", "-i40", "ring",
                   "reduce"]
        job = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            ranks, deadline = [], time.monotonic() + 60
            while len(ranks) < 2 and time.monotonic() < deadline:
                ranks = [p for ns in (f"{self.name}-h1", f"{self.name}-h2") for p in ns_pids(ns)
                         if comm(p) == "gather"]
                time.sleep(0.1)
            self.assertEqual(len(ranks), 2, "the ranks did not start")
            time.sleep(1)  # past MPI_Init, into the timed calls
            states = []
            for _ in range(100):
                for pid in ranks:
                    try:
                        with open(f"/proc/{pid}/stat") as f:
                            states.append(f.read().rsplit(")", 1)[1].split()[0])
                    except OSError:
                        pass
                time.sleep(0.01)
            self.assertGreater(len(states), 100, "the ranks ended too soon")
            return states.count("S") / len(states)
        finally:
            # The whole job, not only timeout: ranks left running would be taken for
            # the next job's.
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
            def left():
                return [p for ns in (f"{self.name}-h1", f"{self.name}-h2") for p in ns_pids(ns)
                        if comm(p) == "gather"]
            deadline = time.monotonic() + 30
            while left() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(left(), [], "ranks of the killed job still run")

    def test_a_waiting_rank_sleeps(self):
        # Each call waits about 80 ms for its one message and the barrier's; a rank that
        # spins is running or runnable at every sample, one that sleeps almost never.
        self.assertGreater(self.state_shares("sleep"), 0.5)
        self.assertLess(self.state_shares("yield"), 0.5,
                        "a yielding rank shows as asleep: the samples tell nothing")


GROUPS = {"cli": [BadInput], "hosts": [FourHosts, DownDuringAJob], "loss": [LossyLinks],
          "delay": [DelayedLinks, LimitedBandwidth], "metered": [MeteredCalibration],
          "scale": [HundredHosts, ShaperFloor, SleepingRanks], "levels": [TwoLevelCalibration]}


def unavailable(probe):
    """Why the test cluster cannot be made here, or "" when it can: not root, or no network
    namespace can be made (tried with one named probe)."""
    if os.geteuid() != 0:
        return "the test cluster needs root"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True,
                          timeout=30)
    if made.returncode != 0:
        return f"cannot make a network namespace here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "delete", probe], timeout=30)
    return ""


def run_group(groups, program, probe):
    """Runs the group the command line names, of groups (python3 -m network.PROGRAM GROUP):
    skipped (77) where the test cluster cannot be made; the exit status."""
    if len(sys.argv) != 2 or sys.argv[1] not in groups:
        print(f"usage: {program} {'|'.join(groups)}", file=sys.stderr)
        return 2
    reason = unavailable(probe)
    if reason:
        print(f"skipped: {reason}", file=sys.stderr)
        return SKIP
    suite = unittest.TestSuite()
    for case in groups[sys.argv[1]]:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A test that could not judge here (the machine's cores too busy for the links'
    # timing) skips the group, with its reason.
    for test, reason in result.skipped:
        print(f"skipped: {test.id()}: {reason}", file=sys.stderr)
    return SKIP if result.skipped else 0


def group_suite(loader, groups, variable, tests):
    """The tests of the groups the build names in VARIABLE (a list CMake writes, as CTest runs
    them group by group); without a build all of them (tests), which then skip."""
    names = os.environ.get(variable)
    if names is None:
        return tests
    suite = unittest.TestSuite()
    for name in names.split():
        for case in groups[name]:
            suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


def load_tests(loader, tests, pattern):
    """Run by unittest (discover) rather than by group: the groups of this build."""
    return group_suite(loader, GROUPS, "GATHER_NETWORK_GROUPS", tests)


def setUpModule():
    support.require("GATHER_EXE", "GATHER_NETWORK_VERIFY", "GATHER_SSEND_LIB")
    reason = unavailable(f"{PREFIX}-probe")
    if reason:
        raise unittest.SkipTest(reason)


def main():
    return run_group(GROUPS, "test_network.py", f"{PREFIX}-probe")

if __name__ == "__main__":
    # A TERM from a timeout still runs tearDownClass and so takes the cluster down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
