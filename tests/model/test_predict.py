#!/usr/bin/env python3
"""scripts/predict.py and gather_predict: bad input gets one line and a non-zero exit; a
small prediction end to end (CSV, tables, refused cells, what-if overrides, plots); the
crossover finder on series with a known crossing."""
import copy
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

SOURCE = support.SOURCE
PREDICT = os.path.join(SOURCE, "scripts", "predict.py")
PREDICTOR = os.environ.get("GATHER_PREDICT",
                           os.path.join(SOURCE, "build", "tools", "model", "gather_predict"))
from gathertools.model import predict_tables, profile as model_profile, replay
from gathertools.bench.rows import Row

PROFILE = {
    "schema": "gather-model-profile/1",
    "measured": {"date": "2026-12-22", "mpi": "Open MPI 4.1.4", "processes": 4, "hosts": 1,
                 "ranks_per_host": 4, "cluster": None, "link": None},
    "network": {"latency_us": 1.0, "send_overhead_us": 0.25, "recv_overhead_us": 0.25,
                "gap_us": 0.1, "eager_limit_bytes": 4096, "eager_us_per_byte": 0.0004,
                "rendezvous_us_per_byte": 0.0002, "rendezvous_handshake_us": 2.0},
    "compute": {"cache_bytes": 1000000,
                "copy_ns_per_element": {"in_cache": 0.25, "out_of_cache": 0.5,
                                        "all_in_cache": 0.5, "all_out_of_cache": 1.0},
                "add_ns_per_element": {"in_cache": 0.5, "out_of_cache": 1.0,
                                       "all_in_cache": 1.0, "all_out_of_cache": 2.0}},
    "barrier_us": 3.0,
    "fit": {"r2": 0.99},
}


def without(path):
    profile = copy.deepcopy(PROFILE)
    node = profile
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return profile


def replaced(path, value):
    profile = copy.deepcopy(PROFILE)
    node = profile
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return profile


@support.requires("GATHER_PREDICT")
class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="predict-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def profile(self, content=PROFILE, name="profile.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def run_predict(self, *words):
        env = dict(os.environ, GATHER_PREDICT=PREDICTOR)
        return subprocess.run([sys.executable, PREDICT, "--csv", os.path.join(self.dir, "p.csv")]
                              + list(words), capture_output=True, text=True, env=env,
                              timeout=120, cwd=self.dir)

    def read_csv(self):
        with open(os.path.join(self.dir, "p.csv"), newline="") as f:
            return list(csv.DictReader(f))


class BadInput(Tool):
    def test_one_line_and_a_non_zero_exit(self):
        good = ["--np", "4", "--sizes", "10"]
        cases = [
            ("missing profile", ["--profile", os.path.join(self.dir, "none.json")] + good,
             "cannot read profile"),
            ("not JSON", ["--profile", self.profile("{latency: 1", "broken.json")] + good,
             "is not JSON"),
            ("missing key", ["--profile", self.profile(without(("network", "gap_us")), "m.json")]
             + good, "missing network.gap_us"),
            ("missing rate", ["--profile", self.profile(
                without(("compute", "add_ns_per_element", "all_in_cache")), "r.json")] + good,
             "missing compute.add_ns_per_element.all_in_cache"),
            ("non-numeric", ["--profile", self.profile(
                replaced(("network", "latency_us"), "fast"), "n.json")] + good,
             'network.latency_us is not a non-negative number ("fast")'),
            ("boolean", ["--profile", self.profile(replaced(("barrier_us",), True), "b.json")]
             + good, "barrier_us is not a non-negative number"),
            ("wrong schema", ["--profile", self.profile(replaced(("schema",), "other/2"),
                                                        "s.json")] + good, "schema"),
            ("p = 0", ["--profile", self.profile(), "--np", "0", "--sizes", "10"],
             "'0' is not a process count of at least 1"),
            ("unknown operation", ["--profile", self.profile(), "--operations", "scatter"]
             + good, "unknown operation 'scatter'"),
            ("unknown type", ["--profile", self.profile(), "--types", "ring,tree"] + good,
             "unknown TYPE word 'tree'"),
            ("unknown form", ["--profile", self.profile(), "--forms", "async"] + good,
             "unknown form 'async'"),
            ("bad sizes", ["--profile", self.profile(), "--np", "4", "--sizes", "10:1:2"],
             "need 1 <= MIN <= MAX"),
            ("bad bandwidth", ["--profile", self.profile(), "--bandwidth-gbs", "0"] + good,
             "not a positive number"),
            ("only the library", ["--profile", self.profile(), "--types", "mpi"] + good,
             "nothing to predict"),
            ("transfer sizes falling", ["--profile", self.profile(replaced(
                ("network", "eager_transfer_us"), [[64, 1.0], [8, 2.0]]), "t.json")] + good,
             "network.eager_transfer_us is not a list of [bytes, us] pairs"),
            ("transfer not pairs", ["--profile", self.profile(replaced(
                ("network", "rendezvous_transfer_us"), [[8192, 3.0, 1]]), "u.json")] + good,
             "network.rendezvous_transfer_us is not a list"),
            ("burst without a rate", ["--profile", self.profile(replaced(
                ("network", "token_bucket_burst_bytes"), 25000), "k.json")] + good,
             "network.token_bucket_burst_bytes without a positive"),
            ("bad placement", ["--profile", self.profile(), "--map-by", "cyclic"] + good,
             "argument --map-by: invalid choice: 'cyclic' (choose from 'node', 'slot')"),
            ("host level without a figure", ["--profile", self.profile(
                dict(PROFILE, host={"network": {k: v for k, v in PROFILE["network"].items()
                                                if k != "gap_us"}}), "h.json")] + good,
             "missing host.network.gap_us"),
        ]
        for name, words, message in cases:
            with self.subTest(name):
                done = self.run_predict(*words)
                self.assertNotEqual(done.returncode, 0)
                lines = [l for l in done.stderr.splitlines() if not l.startswith("predict: mpi")]
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("predict: "), lines[0])
                self.assertIn(message, lines[0])

    def test_predictor_refuses_bad_arguments(self):
        network = ["--latency-us", "1", "--send-overhead-us", "0", "--recv-overhead-us", "0",
                   "--gap-us", "0", "--eager-limit-bytes", "4096", "--eager-us-per-byte", "0",
                   "--rendezvous-us-per-byte", "0", "--rendezvous-handshake-us", "0",
                   "--cache-bytes", "0", "--copy-ns", "0,0,0,0", "--add-ns", "0,0,0,0"]
        cells = ["--operations", "reduce", "--types", "ring", "--forms", "blocking",
                 "--sizes", "1"]
        cases = [
            ("p = 0", network + cells + ["--np", "0"], "not a whole number of at least 1"),
            ("missing latency", network[2:] + cells + ["--np", "2"], "missing --latency-us"),
            ("negative", ["--latency-us", "-1"] + network[2:] + cells + ["--np", "2"],
             "not a non-negative number"),
            ("unknown type", network + ["--operations", "reduce", "--types", "tree", "--forms",
                                        "blocking", "--sizes", "1", "--np", "2"],
             "unknown TYPE word 'tree'"),
            ("unknown operation", network + ["--operations", "sum", "--types", "ring",
                                             "--forms", "blocking", "--sizes", "1", "--np", "2"],
             "unknown OPERATION word 'sum'"),
            ("unknown form", network + ["--operations", "reduce", "--types", "ring", "--forms",
                                        "eager", "--sizes", "1", "--np", "2"],
             "unknown form 'eager'"),
            ("transfer times falling", network + cells + ["--np", "2", "--eager-transfer-us",
                                                          "8:2,64:1"],
             "'64:1' does not follow the point before it"),
            ("transfer point without a colon", network + cells + [
                "--np", "2", "--rendezvous-transfer-us", "8192"], "'8192' is not BYTES:US"),
            ("burst without a rate", network + cells + [
                "--np", "2", "--token-bucket-burst-bytes", "25000"],
             "--token-bucket-burst-bytes needs a positive --token-bucket-bytes-per-us"),
        ]
        for name, words, message in cases:
            with self.subTest(name):
                done = subprocess.run([PREDICTOR] + words, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)


class EndToEnd(Tool):
    def predict(self, *extra):
        done = self.run_predict("--profile", self.profile(), "--np", "4", "--sizes", "1,100000",
                                "--operations", "reduce", "--types", "ring,bidir", *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done, {(r["type"], r["form"], int(r["elements"])): r for r in self.read_csv()}

    def test_csv_tables_and_what_if(self):
        done, rows = self.predict()
        with open(os.path.join(self.dir, "p.csv")) as f:
            self.assertEqual(f.readline().strip(),
                             "operation,type,form,processes,elements,predicted_ms,note")
        self.assertEqual(len(rows), 8)
        self.assertTrue(all(float(r["predicted_ms"]) > 0 and r["note"] == ""
                            for r in rows.values()))
        self.assertIn("all-reduce on 4 processes, 100000 elements (800000 bytes per process), "
                      "predicted", done.stdout)
        self.assertIn("Crossovers", done.stdout)
        # One element: every latency step of the ring (3) and of bidir (2) costs the extra
        # latency once; nothing else changes.
        _, slower = self.predict("--latency-us", "11")
        for key, steps in ((("ring", "non-blocking", 1), 3), (("bidir", "non-blocking", 1), 2)):
            extra_us = (float(slower[key]["predicted_ms"]) - float(rows[key]["predicted_ms"])) * 1000
            self.assertAlmostEqual(extra_us, steps * 10.0, places=6, msg=key)
        # Half the bandwidth: the large exchange costs more, the one-element one the same.
        _, thin = self.predict("--bandwidth-gbs", "2.5")
        big = ("ring", "non-blocking", 100000)
        self.assertGreater(float(thin[big]["predicted_ms"]), float(rows[big]["predicted_ms"]))
        small = ("ring", "non-blocking", 1)
        self.assertAlmostEqual(float(thin[small]["predicted_ms"]), float(rows[small]["predicted_ms"]),
                               delta=1e-4)

    def test_measured_transfer_times_replace_the_line_unless_asked_what_if(self):
        # A rendezvous table that takes the line's time at 8 KiB and ten times its
        # per-byte figure above: the large cells grow, the one-element cells (eager, no
        # eager table) do not; a what-if override describes the network by its lines
        # alone, so the table then changes nothing.
        line = PROFILE["network"]
        at = lambda size: line["latency_us"] + size * line["rendezvous_us_per_byte"]
        tabled = replaced(("network", "rendezvous_transfer_us"),
                          [[8192, at(8192)], [1 << 20, at(8192) + ((1 << 20) - 8192) * 0.002]])
        _, plain = self.predict()
        done = self.run_predict("--profile", self.profile(tabled, "tabled.json"), "--np", "4",
                                "--sizes", "1,100000", "--operations", "reduce",
                                "--types", "ring,bidir")
        self.assertEqual(done.returncode, 0, done.stderr)
        slow = {(r["type"], r["form"], int(r["elements"])): r for r in self.read_csv()}
        for key in plain:
            ratio = float(slow[key]["predicted_ms"]) / float(plain[key]["predicted_ms"])
            if key[2] == 1:
                self.assertAlmostEqual(ratio, 1.0, places=6, msg=key)
            else:
                self.assertGreater(ratio, 2.0, msg=key)
        _, plain_what_if = self.predict("--latency-us", "3")
        done = self.run_predict("--profile", self.profile(tabled, "tabled.json"), "--np", "4",
                                "--sizes", "1,100000", "--operations", "reduce",
                                "--types", "ring,bidir", "--latency-us", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        for row in self.read_csv():
            key = (row["type"], row["form"], int(row["elements"]))
            self.assertEqual(row["predicted_ms"], plain_what_if[key]["predicted_ms"], key)

    def test_each_cell_prints_its_bound_up_to_4096_processes_and_under_what_if(self):
        # The profile: L 1 us, 125000 elements in cache; all-reduce places at 0.5 / 1 ns
        # (copies, every process of a host at once: faster than its additions).
        cases = [
            # (what if, processes, elements, bound line)
            ((), 4, 1, "bound 0.002 ms, dependency depth: ceil(log2 4) = 2 latencies of 1 us"),
            # 150000 received: 125000 x 0.5 ns + 25000 x 1 ns.
            ((), 4, 100000, "bound 0.0875 ms, placing received data: 150000 elements "
                            "received per process at 0.5 ns in cache, 1 ns out of cache"),
            ((), 4096, 1, "bound 0.012 ms, dependency depth: ceil(log2 4096) = 12 latencies"),
            # 2 x 4095 / 4096 x 10^5 received: 125000 x 0.5 ns + 74951.17 x 1 ns.
            ((), 4096, 100000, "bound 0.137451 ms, placing received data: 199951 elements"),
            (("--latency-us", "11"), 4, 1, "bound 0.022 ms, dependency depth: ceil(log2 4) = "
                                           "2 latencies of 11 us"),
        ]
        for what_if, p, n, line in cases:
            with self.subTest(what_if=what_if, p=p, n=n):
                done = self.run_predict("--profile", self.profile(), "--np", "4,4096", "--sizes",
                                        "1,100000", "--operations", "reduce", "--types", "fan",
                                        "--forms", "non-blocking", *what_if)
                self.assertEqual(done.returncode, 0, done.stderr)
                cell = done.stdout.split(f"all-reduce on {p} processes, {n} elements")[1] \
                    .split("\n\n")[0].splitlines()
                self.assertTrue(cell[1].startswith(f"     {line}"), cell[1])
                self.assertTrue(cell[2].endswith("x fastest    x bound"), cell[2])
                bound = float(line.split()[1])
                ms, over = map(float, cell[3].split()[2:5:2])
                self.assertAlmostEqual(over, ms / bound, places=1)

    def test_counts_beyond_32_bits_are_named_not_predicted(self):
        done = self.run_predict("--profile", self.profile(), "--np", "4",
                                "--sizes", "1000,1073741824", "--operations", "gather",
                                "--types", "ring", "--forms", "non-blocking")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {int(r["elements"]): r for r in self.read_csv()}
        self.assertEqual(rows[1073741824]["predicted_ms"], "")
        self.assertEqual(rows[1073741824]["note"], "n x p exceeds a 32-bit count")
        self.assertGreater(float(rows[1000]["predicted_ms"]), 0)
        self.assertIn("ring: n x p exceeds a 32-bit count", done.stdout)

    def test_skips_are_said_once(self):
        done = self.run_predict("--profile", self.profile(), "--np", "3", "--sizes", "10",
                                "--operations", "reduce", "--types", "ring,bidir,mpi")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("skipping b_bidir, bidir on 3 processes: needs a power-of-two", done.stderr)
        self.assertIn(replay.LIBRARY_NOTE, done.stderr)
        self.assertEqual({r["type"] for r in self.read_csv()}, {"ring"})

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot not installed")
    def test_plots(self):
        plots = os.path.join(self.dir, "plots")
        self.predict("--plots", plots, "--quiet")
        self.assertEqual(sorted(os.listdir(plots)), ["reduce-p4-time.png"])
        self.assertGreater(os.path.getsize(os.path.join(plots, "reduce-p4-time.png")), 1000)


class TwoLevels(Tool):
    """A profile of two levels prices a pair inside a host by its host figures, under the
    placement asked for; one whose levels are alike predicts what one level does."""
    CELLS = ["--np", "4,8", "--sizes", "1,1000", "--operations", "gather,reduce",
             "--types", "ring,bidir,rec", "--forms", "non-blocking,blocking"]

    def rows(self, profile, name, *extra):
        done = self.run_predict("--profile", self.profile(profile, name), *self.CELLS, *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {(r["operation"], r["type"], r["form"], r["processes"], r["elements"]):
                float(r["predicted_ms"]) for r in self.read_csv()}

    def test_alike_levels_predict_as_one_level_in_either_placement(self):
        alike = dict(PROFILE, host={"network": dict(PROFILE["network"])})
        for map_by in ("node", "slot"):
            with self.subTest(map_by=map_by):
                one = self.rows(PROFILE, "one.json", "--ranks-per-host", "2", "--map-by", map_by)
                two = self.rows(alike, "two.json", "--ranks-per-host", "2", "--map-by", map_by)
                self.assertEqual(two, one)

    def test_a_faster_host_speeds_the_pairs_the_placement_puts_on_one_host(self):
        fast = dict(PROFILE["network"], latency_us=0.01, send_overhead_us=0.01,
                    recv_overhead_us=0.01, gap_us=0.01)
        slow = dict(PROFILE["network"], latency_us=100.0)
        one_level = dict(PROFILE, network=slow)
        two_levels = dict(PROFILE, network=slow, host={"network": fast})
        # One level under the same placement (it decides which links a host shares).
        one = self.rows(one_level, "one.json", "--ranks-per-host", "2", "--map-by", "node")
        blocks = self.rows(two_levels, "two.json", "--ranks-per-host", "2", "--map-by", "slot")
        dealt = self.rows(two_levels, "two.json", "--ranks-per-host", "2", "--map-by", "node")
        for key in one:
            operation, routine, form, p, n = key
            with self.subTest(key=key):
                if routine == "ring" and form == "non-blocking":
                    # Round-robin puts a ring's neighbours on different hosts: no pair of
                    # it is inside a host. In blocks half its pairs are: an eager step
                    # waits for its receive only, and every path around the ring crosses
                    # half as many links; a rendezvous step waits for its send's arrival
                    # too, so each process still has a link in every step.
                    self.assertEqual(dealt[key], one[key])
                    self.assertLess(blocks[key], (0.75 if n == "1" else 1.0) * one[key])
                else:
                    self.assertLess(min(blocks[key], dealt[key]), one[key])

    def test_the_bound_takes_the_placement_asked_for(self):
        # 5 processes, 4 per host, links of 100 us, 0.01 us inside a host. In blocks (4 + 1)
        # the lone process takes the 4 others' inputs across, 3 deep: 100 + 2 x 0.01 us;
        # round-robin (3 + 2) needs one fewer latency inside a host.
        fast = dict(PROFILE["network"], latency_us=0.01)
        two_levels = dict(PROFILE, network=dict(PROFILE["network"], latency_us=100.0),
                          host={"network": fast})
        for map_by, line in (("slot", "bound 0.10002 ms, dependency depth: one link latency "
                                      "of 100 us and 2 of 0.01 us inside a host"),
                             ("node", "bound 0.10001 ms, dependency depth: one link latency "
                                      "of 100 us and 1 of 0.01 us inside a host")):
            with self.subTest(map_by=map_by):
                done = self.run_predict("--profile", self.profile(two_levels, "two.json"),
                                        "--np", "5", "--sizes", "1", "--operations", "gather",
                                        "--types", "ring", "--forms", "non-blocking",
                                        "--ranks-per-host", "4", "--map-by", map_by)
                self.assertEqual(done.returncode, 0, done.stderr)
                cell = done.stdout.split("all-gather on 5 processes, 1 elements")[1]
                self.assertEqual(cell.splitlines()[1].partition(" (")[0], f"     {line}")


class Crossovers(unittest.TestCase):
    def row(self, label, n, ms):
        return Row("reduce", label, "non-blocking", 8, n, ms, ms, ms, 1)

    def test_interpolated_where_the_lead_changes(self):
        # a grows as n (1 ms at 10, 100 ms at 1000), b stays at 10 ms: they cross at 100.
        rows = [self.row("a", 10, 1.0), self.row("a", 1000, 100.0),
                self.row("b", 10, 10.0), self.row("b", 1000, 10.0),
                self.row("c", 10, 50.0), self.row("c", 1000, 500.0)]
        found = predict_tables.crossovers(rows)
        self.assertEqual(len(found), 1)
        op, p, n0, n1, new, old, at = found[0]
        self.assertEqual((op, p, n0, n1, new, old), ("reduce", 8, 10, 1000, "b", "a"))
        self.assertAlmostEqual(at, 100.0)

    def test_none_when_one_routine_leads_everywhere(self):
        rows = [self.row("a", n, 1.0) for n in (1, 10)] + [self.row("b", n, 2.0) for n in (1, 10)]
        self.assertEqual(predict_tables.crossovers(rows), [])


class WhatIf(unittest.TestCase):
    def test_the_measured_tables_and_contention_reach_the_predictor_unless_overridden(self):
        network = dict(PROFILE["network"], eager_transfer_us=[[8, 1.0], [64, 2.0]],
                       eager_transfer_one_pair_us=[[8, 0.5], [64, 1.0]],
                       concurrent_transfers=4, token_bucket_bytes_per_us=12.5,
                       token_bucket_burst_bytes=25000)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "p.json")
            with open(path, "w") as handle:
                json.dump(dict(PROFILE, network=network), handle)
            profile = model_profile.load_profile(path)
        words = replay.predictor_arguments(profile, replay.what_if(profile), 4)
        after = lambda option: words[words.index(option) + 1]
        self.assertEqual(after("--eager-transfer-us"), "8.0:1.0,64.0:2.0")
        self.assertEqual(after("--eager-transfer-one-pair-us"), "8.0:0.5,64.0:1.0")
        self.assertEqual(float(after("--concurrent-transfers")), 4.0)
        self.assertEqual(float(after("--token-bucket-bytes-per-us")), 12.5)
        self.assertEqual(float(after("--token-bucket-burst-bytes")), 25000)
        self.assertNotIn("--rendezvous-transfer-us", words)
        for override in ({"latency_us": 3.0}, {"bandwidth_gbs": 1.0}):
            with self.subTest(override):
                words = replay.predictor_arguments(
                    profile, replay.what_if(profile, **override), 4)
                self.assertFalse([w for w in words if "transfer" in w or "bucket" in w], words)

    def test_bandwidth_sets_the_rendezvous_figure_and_scales_the_eager_one(self):
        profile = {"network": dict(PROFILE["network"])}
        network = replay.what_if(profile, latency_us=7.0, bandwidth_gbs=2.0)
        self.assertEqual(network["latency_us"], 7.0)
        self.assertAlmostEqual(network["rendezvous_us_per_byte"], 0.0005)
        self.assertAlmostEqual(network["eager_us_per_byte"], 0.001)
        self.assertEqual(network["send_overhead_us"], PROFILE["network"]["send_overhead_us"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
