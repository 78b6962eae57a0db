#!/usr/bin/env python3
"""The lower bounds (scripts/gathertools/model/bounds.py): hand-computed bounds of small profiles with
every term binding somewhere; bounds that cannot fall with more elements or processes;
which profile a run's placement finds; the self-check on a profile whose copy rate is set
too slow (the sweep's Markdown lists the cells below their bound); and every measurement
recorded in docs/ at or above its bound."""
import copy
import csv
import dataclasses
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
from gathertools.model import bounds
from gathertools.lab.cluster import link_for
from gathertools.bench.rows import read_rows
from gathertools.tuning import report_csv

DOCS = os.path.join(SOURCE, "docs")
SWEEP = os.path.join(SOURCE, "scripts", "sweep.py")

# Shared memory, 4 processes: 1 us latency, a cache of 1000 elements (8000 bytes); copies
# 0.5 / 2 ns alone in and out of cache, 1 / 4 ns with every process copying; additions
# slower than copies, 5 / 10 ns with every process adding.
SHM = {
    "schema": "gather-model-profile/1",
    "measured": {"date": "2027-01-01", "mpi": "Open MPI v4.1.4", "processes": 4, "hosts": 1,
                 "ranks_per_host": 4, "cluster": None, "link": None},
    "network": {"latency_us": 1.0},
    "compute": {"cache_bytes": 8000,
                "copy_ns_per_element": {"in_cache": 0.5, "out_of_cache": 2.0,
                                        "all_in_cache": 1.0, "all_out_of_cache": 4.0},
                "add_ns_per_element": {"in_cache": 2.5, "out_of_cache": 5.0,
                                       "all_in_cache": 5.0, "all_out_of_cache": 10.0}},
}
# 4 hosts, one process each, links metered at 10 bytes/us beyond a burst of 1000 bytes.
CLUSTER = copy.deepcopy(SHM)
CLUSTER["measured"].update(hosts=4, ranks_per_host=1, cluster="t-mbit", link="100 Mbit/s per "
                           "host link, each way")
CLUSTER["network"].update(latency_us=100.0, token_bucket_bytes_per_us=10.0,
                          token_bucket_burst_bytes=1000)

# Two levels: 2 hosts x 2 processes calibrated, 1 us inside a host, 100 us across, links
# metered at 1000 bytes/us beyond a burst of 1000 bytes; the kernels of every process of a
# host at once as in SHM.
TWO = copy.deepcopy(CLUSTER)
TWO["measured"].update(processes=4, hosts=2, ranks_per_host=2, map_by="node",
                       link="1 Gbit/s per host link, each way")
TWO["network"].update(token_bucket_bytes_per_us=1000.0)
TWO["host"] = {"network": {"latency_us": 1.0}}


def write(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump(data, f)
    return path


class ProfileCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bounds-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.shm = bounds.load_profile(write(self.tmp, "profile-shm.json", SHM))
        self.cluster = bounds.load_profile(write(self.tmp, "profile-cluster.json", CLUSTER))
        self.two = bounds.load_profile(write(self.tmp, "profile-two.json", TWO))
        # The same links with a delay only: nothing meters them.
        self.two_delay = dataclasses.replace(self.two, link_bytes_per_us=0.0)


class HandComputed(ProfileCase):
    def test_each_term_binds_where_the_arithmetic_says(self):
        # (profile, operation, processes, elements, ranks per host, ms, term), each by hand.
        cases = [
            # 1 element each: 2 latencies (ceil(log2 4)); 3 elements to place cost 3 ns.
            ("shm", "gather", 4, 1, None, 0.002, "depth"),
            # 5 processes still need 3 latencies.
            ("shm", "gather", 5, 1, 5, 0.003, "depth"),
            # 3000 received: 1000 in cache at 1 ns, 2000 beyond at 4 ns: 9000 ns.
            ("shm", "gather", 4, 1000, None, 0.009, "copy"),
            # Fewer processes than calibrated copy at the fastest rates measured: 2 of them
            # place 10000 each, 1000 at 0.5 ns and 9000 at 2 ns: 18500 ns.
            ("shm", "gather", 2, 10000, None, 0.0185, "copy"),
            # All-reduce, 4 x 2000: 3000 received at the faster of copy and add (1 / 4 ns:
            # 9000 ns); 1500 additions, 1000 at 5 ns and 500 at 10 ns: 10000 ns.
            ("shm", "reduce", 4, 2000, None, 0.010, "add"),
            # Reduce-scatter of 1002 elements on 4: blocks of 250, 750 received and added;
            # the additions, 750 x 5 ns, bind.
            ("shm", "redscat", 4, 1002, None, 0.00375, "add"),
            # Reduce-scatter with fewer elements than processes: every block is empty.
            ("shm", "redscat", 4, 3, None, 0.0, "none"),
            # One process depends on no other.
            ("shm", "gather", 1, 1000, None, 0.0, "none"),
            # Across 4 hosts: every link carries 3 x 1000 x 8 bytes, 23000 beyond the burst,
            # at 10 bytes/us: 2300 us (2 latencies: 200 us; copies alone: 4500 ns).
            ("cluster", "gather", 4, 1000, None, 2.3, "link"),
            # 8 processes, 2 per host (4 hosts): all-reduce's links carry 2 x 3/4 x 1000 x 8
            # = 12000 bytes, 11000 beyond the burst: 1100 us; 3 latencies 300 us.
            ("cluster", "reduce", 8, 1000, 2, 1.1, "link"),
            # Within the burst the latencies bind: 3 x 8 x 10 = 240 bytes a link.
            ("cluster", "gather", 4, 10, None, 0.2, "depth"),
        ]
        for name, op, p, n, ranks, ms, term in cases:
            with self.subTest(name=name, op=op, p=p, n=n, ranks=ranks):
                b = bounds.bound(getattr(self, name), op, p, n, ranks)
                self.assertAlmostEqual(b.ms, ms, places=9)
                self.assertEqual(b.term, term)
                self.assertEqual(b.ms, max(b.terms.values()))

    def test_two_levels_each_term_binds_where_the_arithmetic_says(self):
        # (profile, operation, processes, elements, ranks per host, mapping, ms, term).
        cases = [
            # 2 hosts x 2: a result needs the other host (100 us) and the inputs of 4
            # processes, which one more latency, inside a host (1 us), can join: 101 us.
            ("two", "gather", 4, 1, 2, "node", 0.101, "depth"),
            # 4 hosts x 2: 6 inputs from other hosts need leaves 3 deep below a link
            # message: 100 + 2 x 1 us.
            ("two", "gather", 8, 1, 2, "node", 0.102, "depth"),
            # 5 on hosts of 4: in blocks (4 + 1) the lone process takes the other 4 inputs
            # in across its link, 3 deep: 102 us; round-robin (3 + 2) 4 deep on its own
            # host beside 3 across, 2 deep: 101 us.
            ("two", "gather", 5, 1, 4, "slot", 0.102, "depth"),
            ("two", "gather", 5, 1, 4, "node", 0.101, "depth"),
            # All four on one host: shared memory at the host's latency, 2 x 1 us.
            ("two", "gather", 4, 1, 4, "node", 0.002, "depth"),
            # 2 x 2, 10^5 each: a host takes in the other host's 2 x 10^5 elements once
            # (its processes share them in memory), 1.6 x 10^6 bytes, 1599 us beyond the
            # burst; each process places 3 x 10^5: 1000 at 1 ns, the rest at 4: 1197 us.
            ("two", "gather", 4, 10 ** 5, 2, "slot", 1.599, "link"),
            # 4 x 2: 6 x 10^5 elements into every host, 4.8 x 10^6 bytes: 4799 us; copies
            # 7 x 10^5: 2797 us.
            ("two", "gather", 8, 10 ** 5, 2, "node", 4.799, "link"),
            # Delay only, no meter: the copies bind.
            ("two_delay", "gather", 8, 10 ** 5, 2, "node", 2.797, "copy"),
            # All-reduce 2 x 2: links 2 x 1/2 x 10^5 x 8 bytes, 799 us beyond the burst;
            # 1.5 x 10^5 received at the faster of copy and add: 597 us; 0.75 x 10^5
            # additions, 1000 at 5 ns and the rest at 10: 745 us, which bind without a meter.
            ("two", "reduce", 4, 10 ** 5, 2, "node", 0.799, "link"),
            ("two_delay", "reduce", 4, 10 ** 5, 2, "node", 0.745, "add"),
            # One level across hosts with 2 processes on each: no figure inside a host, so
            # only the one link latency a result needs counts (not 3 of them).
            ("cluster", "gather", 8, 1, 2, "node", 0.1, "depth"),
        ]
        for name, op, p, n, ranks, mapping, ms, term in cases:
            with self.subTest(name=name, op=op, p=p, n=n, ranks=ranks, mapping=mapping):
                b = bounds.bound(getattr(self, name), op, p, n, ranks, mapping)
                self.assertAlmostEqual(b.ms, ms, places=9)
                self.assertEqual(b.term, term)

    def test_a_run_across_hosts_takes_its_placement_from_its_link(self):
        link = {"hosts": "8", "ranks_per_host": "1-2", "map_by": "node", "delay_ms": "0",
                "jitter_ms": "0", "bandwidth_mbit": "1000", "loss_pct": "0"}
        found = bounds.Bounds(self.two.path)
        # 12 processes dealt over 8 hosts: 4 hosts of 2 and 4 of 1. A lone process takes
        # its 11 inputs across, leaves 4 deep: 100 + 3 x 1 us; the links carry 7/8 x 12 x 8
        # bytes (within the burst).
        self.assertAlmostEqual(found.of("gather", 12, 1, link).ms, 0.103, places=9)
        # 6 processes dealt over 4 hosts use all 4: 3/4 x 6 x 10^5 x 8 bytes on the busiest
        # link, 3599 us beyond the burst (3 hosts in blocks of 2 would carry 3199 us, 6 of
        # the 8 hosts above 3999 us). A row from before placements were chosen was dealt so
        # too.
        link = dict(link, hosts="4")
        older = {k: v for k, v in link.items() if k != "map_by"}
        for fields in (link, older):
            with self.subTest(fields=fields):
                self.assertAlmostEqual(found.of("gather", 6, 10 ** 5, fields).ms, 3.599,
                                       places=9)
        self.assertEqual(found.of("gather", 4, 1).ms, 0.002)     # no link: one host

    def test_a_run_in_blocks_counts_only_the_hosts_its_blocks_fill(self):
        # The sweep's own link of 8 hosts of 2 slots: 6 processes in blocks fill 3 hosts
        # (3199 us as above), not 6 hosts of one each (3999 us, above what the run needs).
        live = {"hosts": 8, "slots": 2, "map_by": "slot", "delay_ms": "0", "jitter_ms": "0",
                "bandwidth_mbit": "1000", "loss_pct": "0"}
        found = bounds.Bounds(self.two.path)
        cases = [(6, "0-2", 3.199), (16, "2", None), (5, "0-2", None), (17, "2-3", None)]
        for processes, ranks, ms in cases:
            with self.subTest(processes=processes):
                row = link_for(live, processes)
                self.assertEqual(row["ranks_per_host"], ranks)
                self.assertNotIn("slots", row)          # not a CSV field
                if ms is not None:
                    self.assertAlmostEqual(found.of("gather", processes, 10 ** 5, row).ms,
                                           ms, places=9)

    def test_a_faulty_profile_is_refused_in_one_line(self):
        broken = copy.deepcopy(SHM)
        broken["compute"]["copy_ns_per_element"]["all_in_cache"] = -1
        for data, message in ((broken, "compute.copy_ns_per_element.all_in_cache is not a "
                                       "non-negative number"),
                              ({"schema": "other"}, "not a gather-model-profile/1 profile"),
                              ("{", "is not JSON")):
            with self.subTest(message=message):
                path = os.path.join(self.tmp, "bad.json")
                with open(path, "w") as f:
                    f.write(data if isinstance(data, str) else json.dumps(data))
                with self.assertRaises(bounds.BoundError) as raised:
                    bounds.load_profile(path)
                self.assertIn(message, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))


class Monotone(ProfileCase):
    """More elements never lower a bound; more processes never lower one of all-gather or
    all-reduce, nor of reduce-scatter where the blocks keep the whole vector."""

    def test_in_elements_under_every_placement(self):
        sizes = [1, 2, 3, 7, 10, 100, 999, 1000, 4096, 10 ** 5, 131072, 10 ** 6]
        for name in ("two", "two_delay", "cluster"):
            for op in ("gather", "reduce", "redscat"):
                for p, ranks in ((4, 2), (5, 4), (8, 2), (16, 4), (4096, 64), (4097, 64)):
                    for mapping in ("node", "slot"):
                        with self.subTest(name=name, op=op, p=p, ranks=ranks, mapping=mapping):
                            figures = [bounds.bound(getattr(self, name), op, p, n, ranks,
                                                    mapping).ms for n in sizes]
                            self.assertEqual(figures, sorted(figures))

    def test_in_elements_and_processes(self):
        profiles = [bounds.load_profile(p) for p in
                    sorted(glob.glob(os.path.join(DOCS, "model", "profile-*.json")))]
        self.assertGreaterEqual(len(profiles), 5)
        sizes = [1, 2, 3, 7, 10, 100, 999, 1000, 4096, 10 ** 5, 131072, 10 ** 6, 10 ** 7]
        for profile in profiles:
            for op in ("gather", "reduce", "redscat"):
                for p in (1, 2, 3, 4, 7, 8, 64, 4096):
                    with self.subTest(profile=profile.name, op=op, p=p):
                        figures = [bounds.bound(profile, op, p, n).ms for n in sizes]
                        self.assertEqual(figures, sorted(figures))
                # Reduce-scatter's blocks hold the whole vector where p divides it.
                counts, lengths = ([1, 2, 4, 8, 64, 1024, 4096], [4096, 4096 * 1000]) \
                    if op == "redscat" else ([1, 2, 3, 4, 5, 8, 16, 100, 1024, 4096],
                                             [1, 1000, 10 ** 6])
                for n in lengths:
                    with self.subTest(profile=profile.name, op=op, n=n):
                        figures = [bounds.bound(profile, op, p, n).ms for p in counts]
                        self.assertEqual(figures, sorted(figures))


class WhichProfile(ProfileCase):
    def link(self, hosts, ranks, delay="0", bandwidth="100"):
        return {"hosts": hosts, "ranks_per_host": ranks, "delay_ms": delay, "jitter_ms": "0",
                "bandwidth_mbit": bandwidth, "loss_pct": "0"}

    def test_the_run_finds_the_profile_of_its_processes_placement_and_library(self):
        cases = [
            # (processes, link, library, profile found)
            (4, None, "Open MPI v4.1.4 (Debian)", "profile-shm.json"),
            (4, None, None, "profile-shm.json"),        # a CSV names no library
            (2, None, "Open MPI v4.1.4", None),         # other process count
            (4, None, "MPICH Version: 4.0", None),      # other library
            (4, self.link(4, "1"), "Open MPI v4.1.4", "profile-cluster.json"),
            (4, self.link(4, "1", delay="1", bandwidth="0"), None, None),   # other link
            (4, self.link(2, "2"), None, None),         # other placement
            (4, dict(self.link(4, "1"), jitter_ms="0.5"), None, None),
        ]
        for processes, link, library, expected in cases:
            with self.subTest(processes=processes, link=link, library=library):
                found = bounds.Bounds(self.tmp, library, link).profile(processes)
                self.assertEqual(os.path.basename(found.path) if found else None, expected)
        # A named profile serves every count; "none" turns bounds off.
        self.assertEqual(bounds.Bounds(self.shm.path).profile(2).path, self.shm.path)
        off = bounds.Bounds(bounds.NO_PROFILE_WORD)
        self.assertIsNone(off.of("gather", 4, 10))
        self.assertEqual(off.missing_text(4), "no bound: --profile none")

    def test_a_yielding_calibration_bounds_a_polling_run_without_its_latency(self):
        """Ranks that poll take a message in sooner than the yielding ranks a profile was
        calibrated with: for a polling run the depth term counts no latency, the rates
        stand; a run that yields, or whose mode is not known, keeps the latency."""
        yielding = copy.deepcopy(SHM)
        yielding["measured"]["waiting"] = bounds.YIELD
        write(self.tmp, "profile-shm.json", yielding)
        # (waiting, operation, elements, bound ms, binding term): 4 processes, 1 us
        # latency, so depth 2 us; all-gather of 10 elements copies 30 at 1 ns.
        cases = [(None, "reduce", 1, 0.002, "depth"),
                 (bounds.YIELD, "reduce", 1, 0.002, "depth"),
                 (bounds.BUSY_POLL, "gather", 10, 0.00003, "copy"),
                 (bounds.BUSY_POLL, "gather", 100000, None, "copy")]
        for waiting, op, n, ms, term in cases:
            with self.subTest(waiting=waiting, operation=op, elements=n):
                found = bounds.Bounds(self.tmp, None, None, waiting).of(op, 4, n)
                self.assertEqual(found.term, term)
                if ms is not None:
                    self.assertAlmostEqual(found.ms, ms)
                else:
                    self.assertEqual(found.ms, bounds.Bounds(self.tmp).of(op, 4, n).ms)
        # A profile that says nothing of its waiting keeps its latency for any run.
        write(self.tmp, "profile-shm.json", SHM)
        self.assertEqual(bounds.Bounds(self.tmp, None, None, bounds.BUSY_POLL)
                         .of("reduce", 4, 1).term, "depth")

    def test_no_profile_is_said_plainly(self):
        text = bounds.Bounds(self.tmp, "Fake MPI 1.0").missing_text(8)
        self.assertTrue(text.startswith("no profile for 8 processes on shared memory under "
                                        "Fake MPI 1.0 in "), text)
        self.assertTrue(text.endswith(": no bound (--profile FILE names one)"), text)


class SelfCheck(ProfileCase):
    """A profile whose copy rate is set too slow puts the bound above measured medians:
    the sweep's report lists exactly those cells (all-gather's, whose bound is the copy)."""

    def test_the_report_lists_the_cells_below_their_bound(self):
        source = os.path.join(self.tmp, "sweep.csv")
        with open(source, "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["operation", "type", "form", "processes", "elements", "bytes",
                             "median_ms", "min_ms", "max_ms", "ratio_to_library", "runs",
                             "bound_ms", "bound_term"])
            # With the bounds of the profile below, as the sweep wrote them.
            for op, b in (("gather", ["0.009", "copy"]), ("reduce", ["0.00375", "add"])):
                writer.writerow([op, "mpi", "library", 4, 1000, 8000, "0.05", "0.04", "0.06",
                                 "1.0", 3] + b)
                writer.writerow([op, "ring", "non-blocking", 4, 1000, 8000, "0.2", "0.1",
                                 "0.3", "4.0", 3] + b)
        slow = copy.deepcopy(SHM)
        # 3000 elements to place at 100 ns: 0.3 ms, above the whole range of the library's
        # all-gather (0.04-0.06 ms) and at the top of ring's (0.1-0.3 ms), which is not
        # beyond it though its median is; all-reduce places at the add rate (0.01 ms).
        slow["compute"]["copy_ns_per_element"] = {k: 100.0 for k in
                                                  SHM["compute"]["copy_ns_per_element"]}
        path = write(self.tmp, "slow.json", slow)
        # A profile named replaces the CSV's bounds; without one they stand.
        for profile, listed in ((["--profile", path], [("all-gather", "mpi")]),
                                (["--profile", self.shm.path], []), ([], [])):
            with self.subTest(profile=profile):
                page = os.path.join(self.tmp, "page.md")
                done = subprocess.run([sys.executable, SWEEP, "--from-csv", source, "--quiet",
                                       "--markdown", page] + profile,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(page) as f:
                    text = f.read()
                self.assertIn("### Headroom: measured over the bound", text)
                listing = text.partition("Medians below their bound")[2]
                rows = [line.split(" | ") for line in listing.splitlines()
                        if line.startswith("| all-")]
                self.assertEqual([(r[0].strip("| "), r[3]) for r in rows], listed)
                if listed:
                    self.assertEqual(rows[0][-1], "copy |")
                    self.assertEqual(rows[0][-2], "0.3")
                else:
                    self.assertIn("No measured median lies below its bound", text)
                    # All-gather: the library's 0.05 ms and ring's 0.2 ms over 0.009 ms.
                    self.assertIn("| 4 | 5.56 (mpi 5.56, ring 22.22) copy |", text)


class RecordedMeasurements(unittest.TestCase):
    """Every median in docs/ lies at or above its bound, or within its interval of it."""

    def test_no_recorded_median_lies_below_its_bound(self):
        checked, below = {}, []
        found = bounds.Bounds(os.path.join(DOCS, "model"))
        for path in sorted(glob.glob(os.path.join(DOCS, "**", "sweep.csv"), recursive=True)
                           + [os.path.join(DOCS, "model", "measured-shm.csv")]):
            for r in read_rows(path):
                b = found.of(r.operation, r.processes, r.elements, r.link)
                if b is None:
                    continue
                checked[path] = checked.get(path, 0) + 1
                if bounds.below(r.upper_ms, b):
                    below.append(f"{os.path.relpath(path, SOURCE)}: {r.operation} {r.label} "
                                 f"on {r.processes} at {r.elements}: {r.median_ms} ms (up to "
                                 f"{r.upper_ms}) below {b.text()}")
        for path in sorted(glob.glob(os.path.join(DOCS, "tuning", "*", "tuning.csv"))):
            with open(os.path.join(os.path.dirname(path), "run.json")) as f:
                run = json.load(f)
            # The tuner's ranks poll on shared memory (an application's environment).
            waiting = report_csv.Context.load_from(os.path.dirname(path)).waiting
            tuned = bounds.Bounds(os.path.join(DOCS, "model"), run["library"], run["link"],
                                  waiting)
            with open(path, newline="") as f:
                for record in csv.DictReader(f):
                    b = tuned.of(record["operation"], int(record["processes"]),
                                 int(record["elements"]))
                    if b is None:
                        continue
                    checked[path] = checked.get(path, 0) + 1
                    for figure in ("default", "chosen", "untuned", "tuned", "best_routine"):
                        median = record.get(f"{figure}_median_ms")
                        if not median:
                            continue
                        top = record.get(f"{figure}_ci_high_ms") or median
                        if bounds.below(float(top), b):
                            below.append(f"{os.path.relpath(path, SOURCE)}: "
                                         f"{record['operation']} {figure} on "
                                         f"{record['processes']} at {record['elements']}: "
                                         f"{median} ms below {b.text()}")
        self.assertEqual(below, [])
        # The shared-memory sweeps, the 8-host sweeps and every tuner's cells have bounds.
        for name in ("plots/sweep.csv", "model/measured-shm.csv", "network/delay1/sweep.csv",
                     "network/mbit100/sweep.csv", "tuning/shm4/tuning.csv",
                     "tuning/mbit100/tuning.csv"):
            with self.subTest(name=name):
                path = os.path.join(DOCS, name)
                with open(path) as f:
                    self.assertEqual(checked.get(path), sum(1 for _ in f) - 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
