"""gather_paired and gather_client under this build's MPI library.

UsageTest     bad command lines of both programs: one line from process 0, exit status 2.
ListTest      --list: the harness's OPERATION words, the tuner's catalogue of the library's
              algorithms, and the numbers the library itself gives the names.
RefusalTest   numbers the library does not name, algorithms that cannot run on the job's
              process count, (Open MPI) dynamic rules left off, a rules file or a forced
              algorithm in the launch: refused in one line before any collective call or
              communicator; what cannot run is left out of the default list.
RunTest       the output rows and the calls, traced: every candidate in the given order,
              each call alone between two barriers, in an order that changes from round
              to round (every place and every neighbour equally often), at the sizes the
              harness's cells use; several sizes in one launch, one after another, each
              with its own candidates, each capped by --seconds.
ClientTest    gather_client's rows, exit status and calls, traced: several sizes in one
              launch, one after another, each with exactly its timed calls and the same
              untimed ones, without a broadcast; each size capped by --seconds.
ProbeTest     (Open MPI) under the collective probe: each candidate ran the algorithm it names,
              at every size of the launch; the client's sizes under their own byte counts.
TimingTest    (Open MPI) a candidate slower by construction is timed slower in the same launch.
SlowValueTest (MPICH) one value made slow by a preloaded library: only its candidate is slow.
"""
import collections
import csv
import functools
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE

from program import harness as program  # launches under a timeout, output per rank
from gathertools.bench.registry import COLLECTIVES, OPERATIONS, TITLES
from gathertools.tuning import algorithms
from gathertools.tuning import harness as tuning_harness
from gathertools.tuning import probe

PAIRED = os.environ.get("GATHER_PAIRED", "gather_paired")
CLIENT = os.environ.get("GATHER_CLIENT", "gather_client")
CVAR_VALUES = os.environ.get("GATHER_CVAR_VALUES", "gather_cvar_values")
TRACER = os.environ.get("GATHER_TRACE_LIB", "libgather_trace.so")
PROBE = os.environ.get("GATHER_COLLPROBE", "")
RANK_PRELOAD = [p for p in os.environ.get("GATHER_RANK_PRELOAD", "").split(":") if p]
REGISTRY_FILE = os.environ.get("GATHER_REGISTRY_FILE", "registry.json")
OPENMPI = os.environ.get("GATHER_MPI_FLAVOUR", "OPENMPI") == "OPENMPI"
LIBRARY = algorithms.OPENMPI if OPENMPI else algorithms.MPICH
OPERATIONS = OPERATIONS
# The collective's name in the tracer's and the probe's lines.
COLLECTIVES = COLLECTIVES
# Open MPI chooses algorithms only with dynamic rules on; MPICH ignores the setting.
DYNAMIC = {"OMPI_MCA_coll_tuned_use_dynamic_rules": "1"}
# Calls that communicate on a communicator (or make one).
COLLECTIVE_CALLS = {"barrier", "allreduce", "allgather", "reduce_scatter", "reduce_scatter_block",
                    "bcast", "reduce", "comm_dup", "comm_split", "comm_split_type"}
HEADER = ["elements", "candidate", "algorithm", "segsize", "name", "calls", "best_us", "median_us"]
CLIENT_HEADER = ["operation", "elements", "processes", "calls", "best_us", "median_us"]


def launch(np, args, exe=PAIRED, env=None, preload=(), trace=None, timeout=120,
           address_limit_kib=None):
    """Runs exe on np processes with each rank's output kept apart; preload goes into every
    rank (with this build's own rank libraries), trace is the tracer's directory, the limit
    each rank's address space."""
    settings = [f"LD_PRELOAD={':'.join(list(preload) + RANK_PRELOAD)}"] if preload else []
    if trace:
        settings.append(f"GATHER_TRACE_DIR={trace}")
    return program.run(np, settings + [exe] + list(args), exe="env", per_rank=True, env=env,
                       timeout=timeout, rank_address_limit_kib=address_limit_kib)


def alone(args, exe=PAIRED, env=None, timeout=60):
    """Runs exe as a single process without the launcher (MPI's singleton start), which
    reports an exit status at once where the launcher waits after a failed process."""
    environment = dict(os.environ, **(env or {}))
    done = subprocess.run(["timeout", "-k", "5", str(timeout), exe] + list(args),
                          capture_output=True, text=True, env=environment, timeout=timeout + 30,
                          stdin=subprocess.DEVNULL)
    return program.Run(done.returncode, done.stdout, done.stderr, {0: done.stdout},
                       {0: done.stderr})


def traced(np, args, exe=PAIRED, env=None):
    """(run, {rank: [(segment, call, fields)]}) of a launch under the tracer."""
    with tempfile.TemporaryDirectory(prefix="paired-trace-") as directory:
        result = launch(np, args, exe=exe, env=env, preload=[TRACER], trace=directory)
        traces = {}
        for rank in range(np):
            path = os.path.join(directory, f"trace.{rank}")
            calls = []
            if os.path.exists(path):
                with open(path) as f:
                    for line in f:
                        if line.startswith("#"):
                            continue
                        segment, call, *pairs = line.split()
                        calls.append((int(segment), call, dict(p.split("=", 1) for p in pairs)))
            traces[rank] = calls
        return result, traces


@functools.lru_cache(maxsize=None)
def listed(operation):
    """{number: name} that gather_paired --list prints for the operation."""
    result = alone(["--list", operation])
    if result.returncode != 0:
        raise AssertionError(f"--list {operation}: {result.rank_stderr}")
    found = {}
    for line in result.rank_stdout[0].splitlines():
        number, name = line.split(" ")
        found[int(number)] = name
    return found


def rows(text, header=HEADER):
    reader = csv.reader(io.StringIO(text))
    lines = list(reader)
    if not lines or lines[0] != header:
        raise AssertionError(f"no {','.join(header)} header in {text!r}")
    return [dict(zip(header, line)) for line in lines[1:]]


def probe_bytes(operation, elements, processes):
    """The message size under which the collective probe counts a call."""
    return {"gather": elements * processes, "reduce": elements,
            "redscat": elements // processes * processes}[operation] * 8


def call_arguments(operation, elements, processes):
    """The fields the tracer shows for the harness's call of the operation."""
    if operation == "gather":
        return {"sendcount": str(elements), "recvcount": str(elements)}
    if operation == "reduce":
        return {"count": str(elements)}
    return {"recvcounts": ",".join([str(elements // processes)] * processes)}


@support.requires("GATHER_PAIRED", "GATHER_CLIENT", "GATHER_CVAR_VALUES", "GATHER_TRACE_LIB")
class PairedTestCase(unittest.TestCase):

    def assertRefused(self, result, fragment):
        """Exit status 2 and one line from process 0 naming the problem, nothing else."""
        self.assertEqual(result.returncode, 2, msg=str(result.rank_stderr) + result.stderr)
        lines = result.rank_stderr[0].splitlines()
        self.assertEqual(len(lines), 1, msg=result.rank_stderr[0])
        self.assertIn(fragment, lines[0])
        for rank, text in result.rank_stderr.items():
            if rank:
                self.assertEqual(text, "", msg=f"process {rank}")
        for rank, text in result.rank_stdout.items():
            self.assertEqual(text, "", msg=f"process {rank}")

    def assertBracketed(self, calls, collective):
        """Every call of the collective sits alone between two barriers on MPI_COMM_WORLD
        (the tracer numbers the stretches between barriers; a barrier carries the one it
        closes); returns the calls."""
        closing = {segment for segment, call, fields in calls
                   if call == "barrier" and fields.get("comm") == "world"}
        found = [(segment, fields) for segment, call, fields in calls if call == collective]
        by_segment = collections.Counter(segment for segment, _ in found)
        for segment, _ in found:
            self.assertIn(segment, closing, msg="no barrier after the call")
            self.assertIn(segment - 1, closing, msg="no barrier before the call")
            self.assertEqual(by_segment[segment], 1, msg="two calls between the same barriers")
        return [fields for _, fields in found]

    def assertTimes(self, row, calls):
        self.assertEqual(int(row["calls"]), calls)
        best, median = float(row["best_us"]), float(row["median_us"])
        self.assertGreater(best, 0)
        self.assertLessEqual(best, median)


class UsageTest(PairedTestCase):
    """Bad command lines: one line and exit status 2, from process 0 alone under the
    launcher (the cases run as single processes, the launcher's exit takes a second)."""

    LIST_TAKES_NO = "--list takes no --calls, --seconds or --algorithms"
    PAIRED_CASES = [
        ([], "OPERATION and ELEMENTS are needed"),
        (["reduce"], "OPERATION and ELEMENTS are needed"),
        (["allreduce", "10"], "unknown OPERATION 'allreduce'"),
        (["reduce", "0"], "ELEMENTS must be a whole number of at least 1, not '0'"),
        (["reduce", "1e3"], "not '1e3'"),
        (["reduce", "2147483648"], "not '2147483648'"),
        (["--bogus", "reduce", "10"], "unknown option '--bogus'"),
        (["--calls", "0", "reduce", "10"], "--calls must be a whole number of at least 1"),
        (["reduce", "10", "--calls"], "--calls needs a value"),
        (["--algorithms", "", "reduce", "10"], "empty entry"),
        (["--algorithms", "1,,2", "reduce", "10"], "empty entry"),
        (["--algorithms", "3,", "reduce", "10"], "empty entry"),
        (["--algorithms", "ring", "reduce", "10"], "an algorithm number must be"),
        (["--algorithms", "4:0", "reduce", "10"], "a segment size must be"),
        (["--algorithms", "4:", "reduce", "10"], "a segment size must be"),
        (["--algorithms", "0,3", "reduce", "10"], "candidate 0, the library's default"),
        (["--algorithms", "3,3", "reduce", "10"], "names candidate 3 twice"),
        (["--list", "reduce", "10"], "--list takes OPERATION only"),
        (["--list", "--calls", "5", "reduce"], LIST_TAKES_NO),
        (["--list", "--seconds", "1", "reduce"], LIST_TAKES_NO),
        (["--list", "--algorithms", "3", "reduce"], LIST_TAKES_NO),
        (["reduce", "10", "10"], "ELEMENTS 10 is given twice"),
        (["reduce", "10=3", "20", "10=4"], "ELEMENTS 10 is given twice"),
        (["reduce", "=3"], "ELEMENTS must be a whole number of at least 1, not ''"),
        # A size's own LIST is read as --algorithms's is, and its errors name the size.
        (["reduce", "20", "10="], "the list of ELEMENTS 10 has an empty entry in ''"),
        (["reduce", "10=0"], "the list of ELEMENTS 10: candidate 0, the library's default"),
        (["reduce", "10=3:64,3:64"], "the list of ELEMENTS 10 names candidate 3:64 twice"),
        (["reduce", "10"], "needs at least 2 processes"),
    ]
    CLIENT_CASES = [
        ([], "OPERATION and ELEMENTS are needed"),
        (["--calls", "3"], "OPERATION and ELEMENTS are needed"),
        (["bcast", "10"], "unknown OPERATION 'bcast'"),
        (["reduce", "-3"], "unknown option '-3'"),
        (["reduce", "x"], "ELEMENTS must be a whole number of at least 1, not 'x'"),
        (["reduce", "10", "2147483648"], "ELEMENTS must be a whole number of at least 1, "
                                         "not '2147483648'"),
        (["--calls", "1.5", "reduce", "10"], "--calls must be a whole number of at least 1"),
        (["reduce", "10", "--calls"], "--calls needs a value"),
        (["reduce", "10", "20", "10"], "ELEMENTS 10 is given twice"),
    ]
    # Both programs read --seconds alike.
    SECONDS_CASES = [
        (["--seconds", "0", "reduce", "10"],
         "--seconds must be a number of seconds above 0, not '0'"),
        (["--seconds", "-1", "reduce", "10"], "not '-1'"),
        (["--seconds", "nan", "reduce", "10"], "not 'nan'"),
        (["--seconds", "inf", "reduce", "10"], "not 'inf'"),
        (["--seconds", "2s", "reduce", "10"], "not '2s'"),
        (["reduce", "10", "--seconds"], "--seconds needs a value"),
    ]
    # On 3 processes under the launcher: 10^9 doubles gathered from 3 need a count beyond
    # 32 bits (on one process they would be allocated); as the last size too, before the
    # first is timed. gather_paired's first size takes every algorithm, which on 3
    # processes leaves one out: the refusal is still its one line.
    BEYOND_32_BITS = (["gather", "1000000000"], "more than a signed 32-bit count holds")
    LATER_BEYOND_32_BITS = (["gather", "100", "1000000000"],
                            "1000000000 elements on 3 processes need a")

    def test_bad_command_lines(self):
        for exe, cases, launched, prefix in (
                (PAIRED, self.PAIRED_CASES, [self.BEYOND_32_BITS, self.LATER_BEYOND_32_BITS],
                 "gather_paired: "),
                (CLIENT, self.CLIENT_CASES, [self.BEYOND_32_BITS, self.LATER_BEYOND_32_BITS],
                 "gather_client: ")):
            for args, fragment in cases + self.SECONDS_CASES:
                with self.subTest(program=os.path.basename(exe), args=args):
                    result = alone(args, exe=exe, env=DYNAMIC)
                    self.assertRefused(result, fragment)
                    self.assertTrue(result.rank_stderr[0].startswith(prefix))
            for args, fragment in launched:
                with self.subTest(program=os.path.basename(exe), processes=3, args=args):
                    result = launch(3, args, exe=exe, env=DYNAMIC)
                    self.assertRefused(result, fragment)
                    self.assertTrue(result.rank_stderr[0].startswith(prefix))

    def test_buffers_beyond_the_hosts_memory(self):
        """Refused before a page is touched (filled, they would wake the out-of-memory
        killer): the largest all-gather whose count fits 32 bits, 2 x (2^30 - 1) doubles out
        and 2^30 - 1 in on each of 2 processes, needs more than this host has at all."""
        elements = (2**31 - 1) // 2
        need = 2 * 3 * elements * 8
        with open("/proc/meminfo") as f:
            total = next(int(line.split()[1]) * 1024 for line in f
                         if line.startswith("MemTotal:"))
        if need <= total:
            self.skipTest(f"this host has {total >> 30} GiB, more than {need >> 30} GiB")
        result = launch(2, ["--algorithms", "1", "gather", str(elements)], env=DYNAMIC)
        self.assertRefused(result, f"{elements} elements on 2 processes need "
                                   f"{need // 2 >> 20} MiB per process, 2 processes on a host "
                                   "with ")

    def test_help_is_the_usage_on_standard_output(self):
        result = alone(["--help"])
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        self.assertTrue(result.rank_stdout[0].startswith("usage: gather_paired "))
        self.assertEqual(result.rank_stderr[0], "")


class ListTest(PairedTestCase):

    def test_operation_words_are_the_harness_words(self):
        with open(REGISTRY_FILE) as f:
            words = json.load(f)["operations"]
        self.assertEqual(sorted(words), sorted(OPERATIONS))
        for word in words:
            with self.subTest(operation=word):
                self.assertTrue(listed(word), msg="no algorithms listed")

    def test_names_agree_with_the_tuners_catalogue(self):
        catalogue = algorithms.catalogue(LIBRARY)
        for operation in OPERATIONS:
            with self.subTest(operation=operation):
                found = listed(operation)
                names = catalogue.names(operation)
                if OPENMPI:
                    expected = {catalogue.get(operation, n).number: n for n in names}
                else:
                    # MPICH's values follow its CVAR's list, 0 being auto.
                    expected = {i + 1: n for i, n in enumerate(names)}
                self.assertEqual(found, expected)

    def test_numbers_are_the_librarys_own(self):
        """The library, given each listed name through its environment, reports the listed
        number for it (for MPICH the names are read from its variable's description, so this
        is what holds that reading to the library's own parser)."""
        listing = {op: listed(op) for op in OPERATIONS}
        variables = {}
        for op in OPERATIONS:
            if OPENMPI:
                forced = tuning_harness.forced_openmpi_environment(op, "x", 1)
                key = next(k for k in forced if k.endswith("_algorithm"))
                variables[op] = (key, key[len("OMPI_MCA_"):])
            else:
                key = algorithms.MPICH_CVARS[op]
                variables[op] = (key, key)
        for number in range(1, max(max(found) for found in listing.values()) + 1):
            env, expected = {}, {}
            for op, found in listing.items():
                if number in found:
                    key, variable = variables[op]
                    env[key] = found[number]
                    expected[variable] = number
            with self.subTest(number=number, settings=env):
                result = launch(1, list(expected), exe=CVAR_VALUES, env=env)
                self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
                seen = dict(line.split("=") for line in result.rank_stdout[0].splitlines())
                self.assertEqual({k: int(v) for k, v in seen.items()}, expected)


class RefusalTest(PairedTestCase):
    """What the library cannot run is refused before any collective call: the traces of
    every process show no collective and no new communicator."""

    def assertNothingCommunicated(self, traces):
        for rank, calls in traces.items():
            self.assertTrue(calls, msg=f"process {rank} left no trace")
            self.assertEqual([c for _, c, _ in calls if c in COLLECTIVE_CALLS], [],
                             msg=f"process {rank}")

    def cases(self):
        """(processes, args, environment, fragment) for this library."""
        found = []
        for op in OPERATIONS:
            # The first number past the library's list (and a large one) name nothing.
            # (Written, MPICH 4.0.2's all-reduce 5 fails an assertion and aborts the job.)
            beyond = max(listed(op)) + 1
            for number in (beyond, 99):
                found.append((2, ["--algorithms", f"1,{number}", op, "100"], DYNAMIC,
                              f"{'Open MPI' if OPENMPI else 'MPICH'} names no "
                              f"{TITLES[op]} algorithm {number} (it names 1 "))
        # A later size's candidates and count are refused before the first size runs.
        beyond = max(listed("reduce")) + 1
        found += [
            (2, ["reduce", "100", f"200=1,{beyond}"], DYNAMIC,
             f"names no {TITLES['reduce']} algorithm {beyond} (it names 1 "),
            (3, ["--algorithms", "1", "gather", "100", "1000000000"], DYNAMIC,
             "more than a signed 32-bit count holds"),
        ]
        if OPENMPI:
            # A rules file (all-reduce on 4 or more processes: ring at every size) would
            # run its choice on every candidate's communicator.
            directory = tempfile.mkdtemp(prefix="paired-rules-")
            self.addCleanup(shutil.rmtree, directory)
            rules = os.path.join(directory, "rules")
            with open(rules, "w") as f:
                f.write("1\n2\n1\n4\n1\n0 4 0 0\n")
            found += [
                (4, ["--algorithms", "6", "reduce", "1000"],
                 dict(DYNAMIC, OMPI_MCA_coll_tuned_dynamic_rules_filename=rules),
                 f"Open MPI's rules file {rules} would choose the algorithm of every candidate"),
                # Forced by the launch, an algorithm would run as the default.
                (2, ["reduce", "100"], dict(DYNAMIC, OMPI_MCA_coll_tuned_allreduce_algorithm="4"),
                 "the launch forces Open MPI's all-reduce algorithm 4, which would run as the "
                 "default"),
                (4, ["--algorithms", "6", "gather", "100"], DYNAMIC,
                 "algorithm 6 two_proc needs exactly 2 processes, not 4"),
                (2, ["--algorithms", "3", "reduce", "100"], {},
                 "launch with OMPI_MCA_coll_tuned_use_dynamic_rules=1"),
                (2, ["reduce", "100"], {"OMPI_MCA_coll_tuned_use_dynamic_rules": "0"},
                 "launch with OMPI_MCA_coll_tuned_use_dynamic_rules=1"),
            ]
        else:
            found += [
                (3, ["--algorithms", "2", "redscat", "300"], {},
                 "algorithm 2 noncommutative needs a power-of-two number of processes, not 3"),
                (2, ["--algorithms", "3:4096", "reduce", "100"], {},
                 "MPICH has no segment size for its all-reduce algorithms"),
            ]
        return found

    def test_refused_before_any_collective(self):
        # Only the cases' own settings turn the dynamic rules on.
        clean = {k: v for k, v in os.environ.items() if k not in DYNAMIC}
        for np, args, env, fragment in self.cases():
            with self.subTest(processes=np, args=args, env=env), \
                    mock.patch.dict(os.environ, clean, clear=True):
                result, traces = traced(np, args, env=env)
                self.assertRefused(result, fragment)
                self.assertNothingCommunicated(traces)

    def test_default_list_leaves_out_what_cannot_run(self):
        """At every size that takes the default list, said once."""
        # Open MPI's two_proc fails on 4 processes; MPICH's noncommutative aborts on 3.
        op, np, number, name = (("gather", 4, 6, "two_proc") if OPENMPI
                                else ("redscat", 3, 2, "noncommutative"))
        result = launch(np, ["--calls", "2", op, "300", "600=1", "900"], env=DYNAMIC)
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        self.assertEqual(result.rank_stderr[0].splitlines(),
                         [f"gather_paired: leaving out {number} {name}, which needs "
                          + ("exactly 2 processes" if OPENMPI
                             else "a power-of-two number of processes")])
        every = ["0"] + [str(n) for n in sorted(listed(op)) if n != number]
        self.assertEqual([(r["elements"], r["candidate"]) for r in rows(result.rank_stdout[0])],
                         [("300", c) for c in every] + [("600", "0"), ("600", "1")]
                         + [("900", c) for c in every])


class RunTest(PairedTestCase):
    """One launch per operation under the tracer, on 3 or 4 processes (a size not divisible
    by 4 for the reduce-scatter), the candidates out of order and one with a segment size
    where the library has them. The warm-up and timed rounds together are at least 2C, so
    the traced order holds a whole period of the design."""

    # 2 warm-up rounds and 6 timed: 8, a whole period for 4 candidates (6 for 3).
    CALLS = 6
    CASES = {
        algorithms.OPENMPI: [("reduce", 4, 1000, ["6", "3", "5:4096"]),
                             ("gather", 3, 100, ["4", "2"]),
                             ("redscat", 4, 1003, ["3", "1"])],
        algorithms.MPICH: [("reduce", 4, 1000, ["4", "1"]),
                           ("gather", 3, 100, ["4", "1"]),
                           ("redscat", 4, 1003, ["5", "3"])],
    }

    def test_rows_and_calls(self):
        for op, np, elements, words in self.CASES[LIBRARY]:
            with self.subTest(operation=op, processes=np, candidates=words):
                names = listed(op)
                result, traces = traced(np, ["--calls", str(self.CALLS), "--algorithms",
                                             ",".join(words), op, str(elements)], env=DYNAMIC)
                self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
                found = rows(result.rank_stdout[0])
                self.assertEqual([r["candidate"] for r in found], ["0"] + words)
                for row, word in zip(found, ["0"] + words):
                    self.assertRow(row, elements, word, names)
                for rank in range(1, np):
                    self.assertEqual(result.rank_stdout[rank], "", msg=f"process {rank}")
                expected = call_arguments(op, elements, np)
                candidates = ["0"] + words
                for rank, calls in traces.items():
                    made = self.assertBracketed(calls, COLLECTIVES[op])
                    # Whole rounds of every candidate, more than the timed ones.
                    self.assertEqual(len(made) % len(found), 0, msg=f"process {rank}")
                    self.assertGreater(len(made) // len(found), self.CALLS)
                    for fields in made:
                        self.assertEqual({k: fields.get(k) for k in expected}, expected)
                        self.assertEqual(fields.get("comm"), "other")
                        self.assertIn("MPI_DOUBLE", fields.values())
                    self.assertBalancedOrder([f.get("commname") for f in made], candidates, rank)

    # One launch of three sizes, out of order: one with its own list, one taking
    # --algorithms's and one with a list of its own again, the lists sharing candidates
    # (and, on 3 processes, an odd count of them).
    SIZES = {
        algorithms.OPENMPI: ("reduce", 4, ["1000=6,5:4096", "300", "2000=4"], "4,1,3"),
        algorithms.MPICH: ("gather", 3, ["100=4", "300", "50=1,4"], "3,2"),
    }

    def test_sizes_one_after_another(self):
        """Rows per size in the given order, each with its own candidates; the calls of
        each size at its own counts, all of one size before the next, each size's rounds
        balanced on their own; one communicator per candidate (Open MPI; MPICH one for
        all), made once for every size that times it."""
        op, np, sizes, words = self.SIZES[LIBRARY]
        names = listed(op)
        result, traces = traced(np, ["--calls", str(self.CALLS), "--algorithms", words, op]
                                + sizes, env=DYNAMIC)
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        plan = []  # (elements, candidates)
        for size in sizes:
            elements, _, own = size.partition("=")
            plan.append((int(elements), ["0"] + (own or words).split(",")))
        found = rows(result.rank_stdout[0])
        self.assertEqual([(r["elements"], r["candidate"]) for r in found],
                         [(str(e), c) for e, candidates in plan for c in candidates])
        for row in found:
            self.assertRow(row, int(row["elements"]), row["candidate"], names)
        arguments = [call_arguments(op, elements, np) for elements, _ in plan]
        distinct = {c for _, candidates in plan for c in candidates}
        for rank, calls in traces.items():
            made = self.assertBracketed(calls, COLLECTIVES[op])
            runs = []  # [size index, its calls' communicator names], consecutive calls
            for fields in made:
                at = [i for i, expected in enumerate(arguments)
                      if {k: fields.get(k) for k in expected} == expected]
                self.assertEqual(len(at), 1, msg=f"process {rank}: {fields}")
                if not runs or runs[-1][0] != at[0]:
                    runs.append((at[0], []))
                runs[-1][1].append(fields.get("commname"))
            self.assertEqual([i for i, _ in runs], list(range(len(plan))),
                             msg=f"process {rank}: the sizes' calls interleave or are missing")
            for (elements, candidates), (_, order) in zip(plan, runs):
                self.assertEqual(len(order) % len(candidates), 0, msg=f"process {rank}")
                self.assertGreater(len(order) // len(candidates), self.CALLS)
                self.assertBalancedOrder(order, candidates, f"{rank} at {elements}")
            dups = sum(1 for _, call, _ in calls if call == "comm_dup")
            self.assertEqual(dups, len(distinct) if OPENMPI else 1, msg=f"process {rank}")

    def test_seconds_cap_each_sizes_calls(self):
        """--seconds far below what --calls would take: each size stops after its first
        round that ends past S on process 0's clock, so every candidate of a size makes the
        same number of timed calls, at least one, and all but the last round's fit in S:
        (calls - 1) x the sum of the candidates' bests <= S (process 0's figures, printed
        to 0.001 us). 2 x 10^9 rounds of at least four barriers cannot fit in S, nor their
        times in the 1 GiB each process is held to."""
        seconds, calls = 0.05, 2000000000
        sizes = ["10", "20=1"]  # every algorithm of the library; one
        result = launch(3, ["--calls", str(calls), "--seconds", str(seconds), "reduce"] + sizes,
                        env=DYNAMIC, address_limit_kib=1 << 20)
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        found = rows(result.rank_stdout[0])
        every = ["0"] + [str(n) for n in sorted(listed("reduce"))]
        self.assertEqual([(r["elements"], r["candidate"]) for r in found],
                         [("10", c) for c in every] + [("20", "0"), ("20", "1")])
        for elements in ("10", "20"):
            with self.subTest(elements=elements):
                here = [r for r in found if r["elements"] == elements]
                made = {int(r["calls"]) for r in here}
                self.assertEqual(len(made), 1, msg=here)
                made = made.pop()
                self.assertGreaterEqual(made, 1)
                self.assertLess(made, calls)
                best = sum(float(r["best_us"]) for r in here)
                self.assertLessEqual((made - 1) * best,
                                     seconds * 1e6 + (made - 1) * len(here) * 0.001, msg=here)

    def assertRow(self, row, elements, word, names):
        """A row of the candidate LIST gave as word (0 the default) at the size, timed
        CALLS times."""
        self.assertEqual(row["elements"], str(elements))
        number, _, segsize = word.partition(":")
        self.assertEqual(row["algorithm"], number)
        self.assertEqual(row["segsize"], segsize or "0")
        self.assertEqual(row["name"], names.get(int(number), "default"))
        self.assertTimes(row, self.CALLS)

    def assertBalancedOrder(self, order, candidates, rank):
        """The calls' candidates (their communicators' names), round by round: the first
        round starts with the default; every C rounds each candidate holds each place once;
        over C rounds (2C for an odd C) each candidate directly follows each other one
        equally often, so that neither a place nor a neighbour favours one."""
        n = len(candidates)
        rounds = [order[k:k + n] for k in range(0, len(order), n)]
        period = n if n % 2 == 0 else 2 * n
        self.assertGreaterEqual(len(rounds), period, msg="too few rounds for the check")
        self.assertEqual(rounds[0][0], "0", msg=f"process {rank}")
        for r in rounds:
            self.assertEqual(sorted(r), sorted(candidates), msg=f"process {rank}: {r}")
        for start in range(0, len(rounds) - n + 1, n):
            for place in range(n):
                held = sorted(r[place] for r in rounds[start:start + n])
                self.assertEqual(held, sorted(candidates),
                                 msg=f"process {rank}, rounds {start}.., place {place}")
        pairs = collections.Counter((r[k], r[k + 1]) for r in rounds[:period]
                                    for k in range(n - 1))
        every = {(a, b) for a in candidates for b in candidates if a != b}
        self.assertEqual(set(pairs), every, msg=f"process {rank}")
        self.assertEqual(len(set(pairs.values())), 1, msg=f"process {rank}: {pairs}")


class ClientTest(PairedTestCase):
    """gather_client's rows and its calls: only its collective, on MPI_COMM_WORLD, at the
    harness's sizes, each call alone between two barriers."""

    CALLS = 4

    def test_row_and_calls(self):
        for op, np, elements in (("reduce", 4, 1000), ("gather", 3, 100), ("redscat", 4, 1003)):
            with self.subTest(operation=op, processes=np, elements=elements):
                result, traces = traced(np, ["--calls", str(self.CALLS), op, str(elements)],
                                        exe=CLIENT)
                self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
                found = rows(result.rank_stdout[0], CLIENT_HEADER)
                self.assertEqual(len(found), 1)
                row = found[0]
                self.assertEqual((row["operation"], row["elements"], row["processes"]),
                                 (op, str(elements), str(np)))
                self.assertTimes(row, self.CALLS)
                self.assertEqual(result.rank_stderr[0], "")
                expected = call_arguments(op, elements, np)
                for rank, calls in traces.items():
                    made = self.assertBracketed(calls, COLLECTIVES[op])
                    self.assertGreater(len(made), self.CALLS, msg="no untimed warm-up calls")
                    for fields in made:
                        self.assertEqual({k: fields.get(k) for k in expected}, expected)
                        self.assertEqual(fields.get("comm"), "world")
                    others = {c for _, c, _ in calls if c in COLLECTIVE_CALLS} - {
                        "barrier", COLLECTIVES[op]}
                    self.assertEqual(others, set(), msg=f"process {rank}")

    # Two launches of several sizes out of order, at two counts of calls (the tuner proves
    # its file with --calls 1), sizes the tracer tells apart by their calls' arguments.
    SIZES = [("reduce", 4, [1000, 10, 3000], 1),
             ("redscat", 3, [301, 3000], CALLS)]

    def test_sizes_one_after_another(self):
        """A row per size in the given order; on every process the calls of each size, all
        of one size before the next, each alone between barriers, with nothing else
        collective (no broadcast without --seconds). Each size takes exactly its N timed
        calls and the same untimed ones before, whatever the operation, size and N."""
        warm_ups = set()
        for op, np, sizes, calls in self.SIZES:
            with self.subTest(operation=op, processes=np, sizes=sizes, calls=calls):
                result, traces = traced(np, ["--calls", str(calls), op]
                                        + [str(n) for n in sizes], exe=CLIENT)
                self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
                self.assertEqual(result.rank_stderr[0], "")
                found = rows(result.rank_stdout[0], CLIENT_HEADER)
                self.assertEqual([(r["operation"], r["elements"], r["processes"]) for r in found],
                                 [(op, str(n), str(np)) for n in sizes])
                for row in found:
                    self.assertTimes(row, calls)
                arguments = [call_arguments(op, n, np) for n in sizes]
                for rank, made in traces.items():
                    runs = []  # [size index, its consecutive calls]
                    for fields in self.assertBracketed(made, COLLECTIVES[op]):
                        at = [i for i, expected in enumerate(arguments)
                              if {k: fields.get(k) for k in expected} == expected]
                        self.assertEqual(len(at), 1, msg=f"process {rank}: {fields}")
                        self.assertEqual(fields.get("comm"), "world")
                        if not runs or runs[-1][0] != at[0]:
                            runs.append([at[0], 0])
                        runs[-1][1] += 1
                    self.assertEqual([i for i, _ in runs], list(range(len(sizes))),
                                     msg=f"process {rank}: the sizes' calls interleave or are "
                                         "missing")
                    warm_ups |= {count - calls for _, count in runs}
                    others = {c for _, c, _ in made if c in COLLECTIVE_CALLS} - {
                        "barrier", COLLECTIVES[op]}
                    self.assertEqual(others, set(), msg=f"process {rank}")
        self.assertEqual(len(warm_ups), 1, msg=f"untimed calls per size: {warm_ups}")
        self.assertGreater(warm_ups.pop(), 0, msg="no untimed warm-up calls")

    def test_seconds_cap_each_sizes_calls(self):
        """--seconds far below what --calls would take: each size stops once its timed
        calls have taken S on process 0's clock, after one call at least, so all but its
        last call fit in S: (calls - 1) x best <= S (process 0's figures, printed to
        0.001 us). 2 x 10^9 calls between barriers cannot fit in S, nor their times in the
        1 GiB each process is held to."""
        seconds, calls = 0.05, 2000000000
        sizes = ["10", "1000", "100"]
        result = launch(3, ["--calls", str(calls), "--seconds", str(seconds), "reduce"] + sizes,
                        exe=CLIENT, address_limit_kib=1 << 20)
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        found = rows(result.rank_stdout[0], CLIENT_HEADER)
        self.assertEqual([r["elements"] for r in found], sizes)
        for row in found:
            with self.subTest(elements=row["elements"]):
                made = int(row["calls"])
                self.assertGreaterEqual(made, 1)
                self.assertLess(made, calls)
                self.assertTimes(row, made)
                self.assertLessEqual((made - 1) * float(row["best_us"]),
                                     seconds * 1e6 + (made - 1) * 0.001, msg=row)


@unittest.skipUnless(OPENMPI, "the collective probe sees Open MPI's algorithms only")
class ProbeTest(PairedTestCase):
    """Each candidate's calls ran its algorithm. The probe counts calls per algorithm and
    cannot tell the communicators apart, so per collective and size the counts must be
    R calls (the rounds) for every candidate's algorithm, one more R for the one the
    default chose, and nothing else; a candidate that ran another algorithm (the default,
    its neighbour's) leaves its own count short."""

    CALLS = 3
    CASES = [("reduce", 4, ["1000"], "1,4,6"),
             ("reduce", 4, ["10000"], "5:8192,2"),   # long enough for 8 KiB segments
             ("gather", 4, ["100"], None),           # the default list: all but two_proc
             ("redscat", 4, ["4000"], "1,3,4,2"),
             # Several sizes, basic linear (which the default never runs on 4 processes),
             # Rabenseifner and the default at more than one, each on the communicator
             # made for it at the first.
             ("reduce", 4, ["1000=6,1", "10000=5:8192,1,6", "3000"], "4,1")]

    def probe_counts(self, np, args, exe=PAIRED, env=DYNAMIC):
        """(run, {rank: [the probe's lines as dicts]}, the records as the tuner reads
        them)."""
        with tempfile.TemporaryDirectory(prefix="paired-probe-") as directory:
            env = dict(env, GATHER_COLLPROBE_DIR=directory)
            result = launch(np, args, exe=exe, env=env, preload=[PROBE])
            self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
            counts = {}
            for rank in range(np):
                with open(os.path.join(directory, f"collprobe.{rank}")) as f:
                    lines = [dict(p.split("=", 1) for p in line.split()) for line in f]
                counts[rank] = lines
            return result, counts, probe.read_records(directory, ranks=np)

    def test_each_candidate_ran_its_algorithm(self):
        for op, np, sizes, words in self.CASES:
            with self.subTest(operation=op, sizes=sizes, candidates=words):
                names = listed(op)
                args = ["--calls", str(self.CALLS), op] + sizes
                if words:
                    args[:0] = ["--algorithms", words]
                result, by_rank, _ = self.probe_counts(np, args)
                found = rows(result.rank_stdout[0])
                for size in sizes:
                    elements, _, own = size.partition("=")
                    here = [r for r in found if r["elements"] == elements]
                    chosen = [names[int(r["algorithm"])] for r in here[1:]]
                    if own or words:
                        self.assertEqual([r["candidate"] for r in here[1:]],
                                         (own or words).split(","))
                    else:
                        self.assertNotIn("two_proc", chosen)
                        self.assertEqual(len(chosen), len(names) - 1)
                    self.assertRanTheirAlgorithms(by_rank, op, np, int(elements), chosen)

    def assertRanTheirAlgorithms(self, by_rank, op, np, elements, chosen):
        """At the size, every process's calls ran each chosen algorithm for R calls, the
        default's one algorithm for R more, and nothing else."""
        size = probe_bytes(op, elements, np)
        for rank, lines in by_rank.items():
            with self.subTest(elements=elements, process=rank):
                ran = collections.Counter()
                for line in lines:
                    if (line["entry"], line["collective"], line["bytes"]) == \
                            ("mpi", COLLECTIVES[op], str(size)):
                        # A fallback shows as "chosen>fallback": the chosen one counts.
                        ran[line["algorithm"].split(">")[0]] += int(line["calls"])
                total = sum(ran.values())
                rounds, rest = divmod(total, len(chosen) + 1)
                self.assertEqual(rest, 0, msg=f"process {rank}: {ran}")
                self.assertGreater(rounds, self.CALLS)
                left = collections.Counter(ran)
                for name in chosen:
                    self.assertGreaterEqual(left[name], rounds,
                                            msg=f"process {rank}: {name} in {ran}")
                    left[name] -= rounds
                # What remains is the default's: one algorithm, one round's worth each round.
                self.assertEqual(sorted(n for n in left.values() if n), [rounds],
                                 msg=f"process {rank}: {ran}")

    # The tuner's proof launches the client with --calls 1; a second count shows the
    # untimed calls a fixed number per size.
    CLIENT_SIZES = [("reduce", 4, [1000, 10000, 10], 1),
                    ("redscat", 4, [1003, 40], 3)]

    def test_client_sizes_under_their_own_byte_counts(self):
        """A client launch of several sizes, as the tuner reads the probe's records: each
        size's calls on every process under its own byte count, no other, N timed calls
        and the same untimed ones at every size of both launches, one algorithm (the
        library's own) per size, so that the tuner's baseline knows each cell's default."""
        warm_ups = set()
        for op, np, sizes, calls in self.CLIENT_SIZES:
            with self.subTest(operation=op, sizes=sizes, calls=calls):
                result, _, records = self.probe_counts(
                    np, ["--calls", str(calls), op] + [str(n) for n in sizes], exe=CLIENT, env={})
                self.assertEqual(len(rows(result.rank_stdout[0], CLIENT_HEADER)), len(sizes))
                made = [r for r in records if r.entry == "mpi"]
                expected = {probe_bytes(op, n, np) for n in sizes}
                self.assertEqual(len(expected), len(sizes), msg="sizes of one byte count")
                self.assertEqual({(r.operation, r.processes, r.bytes) for r in made},
                                 {(op, np, b) for b in expected})
                per_rank = collections.Counter()
                for r in made:
                    per_rank[r.rank, r.bytes] += r.calls
                self.assertEqual(set(per_rank), {(rank, b) for rank in range(np)
                                                 for b in expected})
                warm_ups |= {count - calls for count in per_rank.values()}
                for size in expected:
                    self.assertIsNotNone(probe.default_algorithm(records, op, np, size),
                                         msg=probe.ran_text(records, op, np, size))
        self.assertEqual(len(warm_ups), 1, msg=f"untimed calls per size: {warm_ups}")
        self.assertGreater(warm_ups.pop(), 0, msg="no untimed warm-up calls")


@unittest.skipUnless(OPENMPI, "segment sizes are Open MPI's")
class TimingTest(PairedTestCase):
    """Open MPI's segmented ring all-reduce with 8-byte segments (one double) against the
    default and the same algorithm unsegmented, in one launch of 4 processes at 2000
    doubles.

    The margin comes from counting steps, not from a measured time: with segments of one
    element the ring reduces each process's 500-element block in 500 phases of P - 1 = 3
    exchanges, each waiting for the one before, so a call makes at least 1500 dependent
    exchanges; the library's own choice and the unsegmented ring make at most 2 (P - 1) =
    6 (the ring; recursive doubling 2, Rabenseifner 4). A busy machine delays exchanges,
    which stretches the call with 250 times as many of them at least as much, so the best
    of its calls cannot come out below the best of the others'. (Measured on 2 cores at a
    load of 13: 3.6 ms against 76 us, 47 times.) It also shows that the segment size is
    written: without it the same algorithm takes the others' time."""

    def test_segmented_by_one_element_is_slower(self):
        result = launch(4, ["--calls", "5", "--algorithms", "5:8,5", "reduce", "2000"],
                        env=DYNAMIC)
        self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
        best = {r["candidate"]: float(r["best_us"]) for r in rows(result.rank_stdout[0])}
        self.assertGreater(best["5:8"], best["0"])
        self.assertGreater(best["5:8"], best["5"])


@unittest.skipIf(OPENMPI, "MPICH's algorithm value, read at each call")
class SlowValueTest(PairedTestCase):
    """MPICH: with one value of the all-reduce variable made slow by a preloaded library
    (every call made while the variable holds it sleeps first), that value's candidate and
    only that one is timed slow. Its best is at least the sleep, which the system
    guarantees; the others' bests would need every one of their calls to stall for as long
    (100 ms, some 2000 times an all-reduce of 100 doubles here, even on 2 busy cores). The
    default is made slow too: its value (0) must be written before its calls, not left over
    from the candidate before it in the rotation."""

    SLEEP_US = 100000

    def test_only_the_slow_values_candidate_is_slow(self):
        words = ["3", "1", "4"]
        for slow in ("1", "0"):
            with self.subTest(slow_value=slow):
                env = {"GATHER_SLOW_VALUE": slow, "GATHER_SLOW_US": str(self.SLEEP_US)}
                result = launch(4, ["--calls", "3", "--algorithms", ",".join(words), "reduce",
                                    "100"], env=env, preload=[os.environ["GATHER_SLOW_VALUE_LIB"]])
                self.assertEqual(result.returncode, 0, msg=result.rank_stderr)
                best = {r["candidate"]: float(r["best_us"]) for r in rows(result.rank_stdout[0])}
                self.assertEqual(sorted(best), sorted(["0"] + words))
                for candidate, figure in best.items():
                    if candidate == slow:
                        self.assertGreaterEqual(figure, self.SLEEP_US)
                    else:
                        self.assertLess(figure, self.SLEEP_US, msg=f"candidate {candidate}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
