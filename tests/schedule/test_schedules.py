"""Traced schedules of every routine against the models of their rules.

One MPI job per process count runs every routine of the selection table, both
forms, at several sizes (below p, divisible by p and not, zero) and, for
reduce-scatter, with unequal counts, under the message tracer. Every rank's
calls must be exactly the model's: partners, tags, element counts, kinds and
order; MPI_COMM_WORLD and MPI_DOUBLE only; no MPI call outside the contract;
every request completed, and no receive buffer shared with another request in
flight.

The job runs on the process count GATHER_SCHEDULE_NP names (CTest runs one test per count;
4 without it); the environment names the programs.
"""
import os
import shlex
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

import support

from schedule import models
from gathertools.trace import schedule as gather_trace

RUNNER = os.environ.get("GATHER_SCHEDULE_RUNNER", "schedule_runner")
TRACER = os.environ.get("GATHER_TRACE_LIB", "libgather_trace.so")
RANK_PRELOAD = [p for p in os.environ.get("GATHER_RANK_PRELOAD", "").split(":") if p]
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-np")
PREFLAGS = shlex.split(os.environ.get("MPIEXEC_PREFLAGS", "").replace(";", " "))

WORDS = [("ring", "ring", 1), ("fan", "fan", 1), ("bidir", "bidir", 1), ("rec", "rec", 1),
         ("buck", "buck", 1), ("mpi", "mpi", 1), ("pipe", "pipe", 1), ("pipe2", "pipe", 0)]
UNEQUAL = [1, 2, 3, 1, 2, 1, 3, 3]
HAND_WRITTEN_CALLS = {False: {"isend", "irecv"}, True: {"send", "recv"}}

# Broken routines of the runner and what the checks must find in each.
BROKEN = {
    "wrong_tag_ring": "phase",
    "send_first_ring": "phase",
    "foreign_calls_ring": "call outside the contract",
    "shared_buffer_ring": "overlaps",
    "unwaited_ring": "never completed",
}


@dataclass
class Case:
    label: str
    algorithm: str
    operation: str
    blocking: bool
    pipe_variant: int
    n: int
    counts: list = None
    broken: bool = False

    @property
    def name(self):
        return models.routine_name(self.algorithm, self.operation, self.blocking,
                                   self.pipe_variant)

    def line(self):
        type_code = -1 if self.broken else models.TYPES[self.algorithm]
        fields = [self.label, type_code, models.OPERATIONS[self.operation], int(self.blocking),
                  self.pipe_variant, self.n] + (self.counts or [])
        return " ".join(str(f) for f in fields)


def sizes(p):
    return sorted({0, 2, 5, 8, 13, 4 * p, 4 * p + 3})


def build_cases(p):
    cases = []
    for word, algorithm, variant in WORDS:
        for operation in models.OPERATIONS:
            for blocking in (False, True):
                label = ("b_" if blocking else "") + f"{word}_{operation}"
                for n in sizes(p):
                    cases.append(Case(label, algorithm, operation, blocking, variant, n))
                if operation == "redscat":
                    counts = [UNEQUAL[q % len(UNEQUAL)] for q in range(p)]
                    cases.append(Case(label, algorithm, operation, blocking, variant,
                                      sum(counts) + 3, counts))
    if p >= 2:
        for label in BROKEN:
            cases.append(Case(label, "ring", "gather", label == "send_first_ring", 1, 3,
                              broken=True))
    return cases


def launch(p, cases, directory, runner_args=(), while_running=None):
    """Runs the cases in one traced job: (completed job, {case index: status}, traces).
    The runner writes its statuses to a file of their own (see schedule_runner.cpp);
    while_running(job, trace_dir), if given, is called once the job has started."""
    case_file = os.path.join(directory, "cases")
    with open(case_file, "w") as f:
        for c in cases:
            f.write(c.line() + "\n")
    trace_dir = os.path.join(directory, "trace")
    os.mkdir(trace_dir)
    status_file = os.path.join(directory, "status")
    environment = dict(os.environ)
    environment["OMPI_MCA_btl_vader_backing_directory"] = directory
    timeout = 150
    command = (["timeout", "-k", "5", str(timeout), MPIEXEC, NUMPROC_FLAG, str(p)] + PREFLAGS
               + ["env", "LD_PRELOAD=" + ":".join([TRACER] + RANK_PRELOAD),
                  "GATHER_TRACE_DIR=" + trace_dir, RUNNER, case_file, status_file,
                  *runner_args])
    job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=environment, stdin=subprocess.DEVNULL)
    try:
        if while_running:
            while_running(job, trace_dir)
        stdout, stderr = job.communicate(timeout=timeout + 30)
    finally:
        if job.poll() is None:
            job.kill()
            job.communicate()
    done = subprocess.CompletedProcess(command, job.returncode, stdout, stderr)
    statuses = {}
    if os.path.exists(status_file):
        with open(status_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[0] == "case":
                    statuses[int(parts[1])] = parts[3]
    try:
        trace = gather_trace.read_traces(trace_dir)
    except gather_trace.TraceError:
        if done.returncode == 0:
            raise
        trace = gather_trace.Trace(p, {})  # the job's exit status and output say why
    return done, statuses, trace


def describe_phase(phase):
    return "[" + ", ".join(f"{k} {peer} tag {tag} ({count})" for k, peer, tag, count in phase) + "]"


def check_hand_written(case, p, window):
    """Differences between the traced calls of every rank and the model."""
    failures = []
    expected = models.expected_schedule(case.algorithm, case.operation, case.blocking, p, case.n,
                                        counts=case.counts, pipe_variant=case.pipe_variant)
    allowed = HAND_WRITTEN_CALLS[case.blocking]
    for rank in range(p):
        schedule = gather_trace.rank_schedule(rank, window.get(rank, []))
        for other in schedule.others:
            failures.append(f"rank {rank}: call outside the contract: {other.describe()}")
        failures += schedule.problems
        actual = []
        for phase in schedule.phases:
            ops = []
            for op in phase.ops:
                if op.name not in allowed:
                    failures.append(f"rank {rank}: {op.name} in the "
                                    f"{'blocking' if case.blocking else 'non-blocking'} form")
                if op.fields.get("comm") != "world" or op.fields.get("type") != "MPI_DOUBLE":
                    failures.append(f"rank {rank}: {op.describe()} is not MPI_DOUBLE on "
                                    "MPI_COMM_WORLD")
                ops.append((op.name, op.peer, op.tag, op.count))
            actual.append(ops)
        if actual != expected[rank]:
            for index in range(max(len(actual), len(expected[rank]))):
                want = expected[rank][index] if index < len(expected[rank]) else None
                got = actual[index] if index < len(actual) else None
                if want != got:
                    failures.append(
                        f"rank {rank}: phase {index + 1} of {len(expected[rank])}: expected "
                        f"{describe_phase(want) if want else 'nothing'}, traced "
                        f"{describe_phase(got) if got else 'nothing'}")
                    break
    return failures


def check_library(case, p, window):
    name, fields = models.expected_library_call(case.operation, p, case.n, case.counts)
    failures = []
    for rank in range(p):
        calls = window.get(rank, [])
        if len(calls) != 1 or calls[0].name != name:
            failures.append(f"rank {rank}: expected one {name}, traced "
                            + (", ".join(c.describe() for c in calls) or "nothing"))
            continue
        for key, value in fields.items():
            if calls[0].fields.get(key) != value:
                failures.append(f"rank {rank}: {name} with {key}={calls[0].fields.get(key)}, "
                                f"expected {value}")
    return failures


def check_case(case, p, status, window):
    """Returns the list of failures of one case."""
    if status is None:
        return ["the job never reached this case"]
    admitted = models.admits(case.algorithm, case.operation, case.blocking, case.pipe_variant, p)
    if status == "refused":
        return [] if not admitted else [f"refused on {p} processes, which it serves"]
    if not admitted:
        return [f"ran on {p} processes, outside what the algorithm is defined for"]
    if case.algorithm == "mpi":
        return check_library(case, p, window)
    return check_hand_written(case, p, window)


class OneJob(unittest.TestCase):
    """One traced job of the cases of cls.cases_for(p), shared by a class's tests."""
    p = int(os.environ.get("GATHER_SCHEDULE_NP", "4"))
    cases_for = staticmethod(build_cases)

    @classmethod
    def runner_args(cls, directory):
        return []

    @classmethod
    def setUpClass(cls):
        support.require("GATHER_SCHEDULE_RUNNER", "GATHER_TRACE_LIB")
        cls.cases = cls.cases_for(cls.p)
        cls.tmp = tempfile.TemporaryDirectory(prefix="gather-schedule-")
        cls.done, cls.statuses, trace = launch(cls.p, cls.cases, cls.tmp.name,
                                               cls.runner_args(cls.tmp.name))
        cls.windows = gather_trace.pcontrol_windows(trace)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class Schedules(OneJob):

    def test_job_ran_every_case(self):
        self.assertEqual(self.done.returncode, 0, msg=self.done.stdout[-2000:] + self.done.stderr)
        self.assertEqual(len(self.statuses), len(self.cases))
        self.assertEqual(len(self.windows), len(self.cases))

    def test_every_routine_follows_its_schedule(self):
        for index, case in enumerate(self.cases):
            if case.broken:
                continue
            window = self.windows[index] if index < len(self.windows) else {}
            with self.subTest(routine=case.name, n=case.n, counts=case.counts):
                failures = check_case(case, self.p, self.statuses.get(index), window)
                self.assertEqual(failures, [], msg="\n".join(failures))

    def test_checks_catch_broken_routines(self):
        if self.p < 2:
            self.skipTest("the broken routines need two processes")
        for index, case in enumerate(self.cases):
            if not case.broken:
                continue
            with self.subTest(routine=case.label):
                self.assertEqual(self.statuses.get(index), "ran")
                failures = check_case(case, self.p, "ran", self.windows[index])
                self.assertTrue(any(BROKEN[case.label] in f for f in failures),
                                msg=f"expected a failure about '{BROKEN[case.label]}', got "
                                    f"{failures}")


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if entry.isdigit() and int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


class LateReadingLauncher(unittest.TestCase):
    """A launcher that falls behind reading the processes' output (as on a busy machine)
    forwards it in pieces as it reads them: another process's lines can land inside a
    line of process 0. Here every process prints pipe2's progress line at every call and
    the launcher is stopped for a moment while the job runs; every case's status must
    come through all the same (parsed from the merged output, about one job in 200 on
    a machine at a load of 30 to 45 lost one, and nearly every job here)."""

    def test_every_status_comes_through_a_launcher_that_reads_late(self):
        if Schedules.p != 2:
            self.skipTest("runs at 2 processes")
        support.require("GATHER_SCHEDULE_RUNNER", "GATHER_TRACE_LIB")
        cases = [Case("pipe2_redscat", "pipe", "redscat", False, 0, 5)] * 1000

        def pause(job, trace_dir):
            deadline = time.monotonic() + 60
            launcher = []
            while (time.monotonic() < deadline and job.poll() is None
                   and not (launcher and os.listdir(trace_dir))):
                launcher = children(job.pid)
                time.sleep(0.01)
            if not launcher or job.poll() is not None:
                return
            try:
                os.kill(launcher[0], signal.SIGSTOP)
                try:
                    time.sleep(0.3)
                finally:
                    os.kill(launcher[0], signal.SIGCONT)
            except ProcessLookupError:
                pass  # the job ended first

        with tempfile.TemporaryDirectory(prefix="gather-schedule-") as directory:
            done, statuses, _ = launch(2, cases, directory, while_running=pause)
        self.assertEqual(done.returncode, 0, msg=done.stdout[-2000:] + done.stderr)
        self.assertEqual(statuses, {index: "ran" for index in range(len(cases))})


if __name__ == "__main__":
    unittest.main()
