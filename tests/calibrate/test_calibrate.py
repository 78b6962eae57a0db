"""Tests of the calibration: the fit on synthetic measurements whose true figures are
known, its refusals, the command line of scripts/calibrate.sh and of the program, and
one short real run on 2 processes whose profile must be valid and sensible.
"""
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
CALIBRATE = os.path.join(SOURCE, "scripts", "calibrate.sh")
PROGRAM = os.environ.get("GATHER_CALIBRATE_EXE", "")
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")

from gathertools.model import fit
from gathertools.bench.environment import BENCHMARK_ENVIRONMENT
from gathertools.model import model_report
from gathertools.model import scale_report
from gathertools.model import derived, profile as model_profile


def synthetic_raw(truth, processes=4, hosts=1):
    """Raw measurements as gather_calibrate writes them, made from the model's own
    equations with the figures of truth, each point off by a small fixed wobble."""
    wobble = [1.0, 1.01, 0.99, 1.005, 0.995]
    limit = truth["eager_limit_bytes"]
    base = truth["send_overhead_us"] + truth["latency_us"] + truth["recv_overhead_us"]
    ping_pong = []
    sizes = sorted({8 * 2 ** k for k in range(20)} | {limit - 8, limit, limit + 8})
    for k, size in enumerate(sizes):
        if size <= limit:
            t = base + size * truth["eager_us_per_byte"]
        else:
            t = base + truth["rendezvous_handshake_us"] + size * truth["rendezvous_us_per_byte"]
        ping_pong.append([size, t * wobble[k % len(wobble)]])
    # Every pair exchanging at once has the figures of truth; one pair alone (the
    # ping-pong) is faster by the factors of truth's "one_pair" where given.
    exchange = ping_pong
    alone = truth.get("one_pair", {})
    ping_pong = [[size, (base - truth["latency_us"] + alone.get("latency_us", truth["latency_us"])
                         + size * alone.get("eager_us_per_byte", truth["eager_us_per_byte"])
                         if size <= limit else
                         base - truth["latency_us"] + alone.get("latency_us", truth["latency_us"])
                         + truth["rendezvous_handshake_us"]
                         + size * alone.get("rendezvous_us_per_byte",
                                            truth["rendezvous_us_per_byte"]))
                  * wobble[k % len(wobble)]] for k, (size, _) in enumerate(exchange)]
    gap = truth["gap_us"]
    round_trip = 2 * (base + 8 * truth["eager_us_per_byte"])
    counts = [256 * 2 ** k for k in range(12)]
    cut = truth["cache_bytes"] // 8

    def curve(inside, outside):
        return [[c, (inside if c <= cut else outside) * wobble[k % len(wobble)]]
                for k, c in enumerate(counts)]

    copy_rates, add_rates = truth["copy"], truth["add"]
    return {
        "mpi": "Synthetic MPI", "processes": processes, "hosts": hosts, "quick": False,
        "small_round_trip_us": round_trip,
        "send_return": {
            "receiver_delay_us": 200,
            "computing": {"limit_bytes": truth.get("computing_limit", limit),
                          "points": [[8, 0.1], [limit + 8, 201.0]]},
            "progressing": {"limit_bytes": limit, "points": [[8, 0.1], [limit + 8, 201.0]]}},
        "ping_pong_jump_bytes": truth.get("jump", limit),
        "ping_pong": ping_pong,
        "exchange": exchange,
        "relay": copy.deepcopy(exchange),
        "send_overhead_us": truth["send_overhead_us"],
        "isend_overhead_us": truth["send_overhead_us"],
        "recv_overhead_us": truth["recv_overhead_us"],
        "stream": {"messages": 1000, "bytes": 8, "total_us": round_trip + 1000 * gap},
        "kernels": {
            "copy": {"one": curve(copy_rates[0], copy_rates[1]),
                     "all": curve(copy_rates[2], copy_rates[3])},
            "add": {"one": curve(add_rates[0], add_rates[1]),
                    "all": curve(add_rates[2], add_rates[3])}},
        "barrier": [[2, 0.5], [processes, truth["barrier_us"]]],
    }


def idle_round_trips(raw, wait, small=40.0):
    """One message after idle, as gather_calibrate times it between hosts: 40 us and
    0.001 us per byte at the link's own speed, or the token bucket's wait(bytes) where
    that is longer; above the eager limit the handshake's round trips too."""
    sizes = sorted({8 * 2 ** k for k in range(18)} | {12 * 2 ** k for k in range(17)})
    limit = CLUSTER["eager_limit_bytes"]
    handshake = CLUSTER["rendezvous_handshake_us"]
    return [[x, small + max(0.001 * x, wait(x)) + raw["small_round_trip_us"] / 2
             + (handshake if x > limit else 0)] for x in sizes]


def metered(raw, rate=12.5, burst=25000):
    """The raw measurements across links metered by a token bucket."""
    raw["idle_round_trip"] = idle_round_trips(raw, lambda x: max(0.0, x - burst) / rate)
    return raw


SHARED_MEMORY = {
    "latency_us": 0.25, "send_overhead_us": 0.11, "recv_overhead_us": 0.22, "gap_us": 0.2,
    "eager_limit_bytes": 4040, "eager_us_per_byte": 4e-4, "rendezvous_us_per_byte": 3e-4,
    "rendezvous_handshake_us": 3.0, "cache_bytes": 524288,
    "one_pair": {"latency_us": 0.1, "eager_us_per_byte": 1e-4, "rendezvous_us_per_byte": 1e-4},
    "copy": (0.2, 0.7, 0.25, 1.4), "add": (0.15, 0.6, 0.2, 1.3), "barrier_us": 1.2,
}
CLUSTER = {
    "latency_us": 4300.0, "send_overhead_us": 2.0, "recv_overhead_us": 3.0, "gap_us": 5.0,
    "eager_limit_bytes": 65488, "eager_us_per_byte": 0.08, "rendezvous_us_per_byte": 0.08,
    "rendezvous_handshake_us": 8600.0, "cache_bytes": 1048576,
    "copy": (0.2, 0.7, 0.2, 0.7), "add": (0.15, 0.6, 0.15, 0.6), "barrier_us": 26000.0,
}


class FitTest(unittest.TestCase):
    def test_recovers_the_figures_the_measurements_were_made_from(self):
        for label, truth, processes, hosts in [("shared memory", SHARED_MEMORY, 4, 1),
                                               ("cluster", CLUSTER, 8, 8)]:
            with self.subTest(label):
                profile = fit.fit(synthetic_raw(truth, processes, hosts))
                self.assertEqual(fit.check_profile(profile), [])
                network = profile["network"]
                self.assertEqual(network["eager_limit_bytes"], truth["eager_limit_bytes"])
                for key in ("latency_us", "eager_us_per_byte", "rendezvous_us_per_byte",
                            "rendezvous_handshake_us", "gap_us"):
                    self.assertAlmostEqual(network[key] / truth[key], 1.0, delta=0.1, msg=key)
                self.assertEqual(network["send_overhead_us"], truth["send_overhead_us"])
                self.assertEqual(profile["compute"]["cache_bytes"], truth["cache_bytes"])
                for kernel in ("copy", "add"):
                    rates = profile["compute"][f"{kernel}_ns_per_element"]
                    for key, expected in zip(model_profile.RATE_KEYS, truth[kernel]):
                        self.assertAlmostEqual(rates[key] / expected, 1.0, delta=0.02,
                                               msg=f"{kernel} {key}")
                self.assertEqual(profile["barrier_us"], truth["barrier_us"])
                self.assertEqual(profile["measured"]["ranks_per_host"], -(-processes // hosts))
                for key, expected in truth.get("one_pair", {}).items():
                    self.assertAlmostEqual(profile["details"]["one_pair"][key] / expected,
                                           1.0, delta=0.1, msg=key)
                for part in ("eager", "rendezvous"):
                    self.assertGreater(profile["fit"][part]["r2"], 0.99)
                    self.assertLess(profile["fit"][part]["max_relative_error"], 0.03)

    def test_several_processes_per_host_take_the_relay_and_its_measured_steps(self):
        # The relay carries the true figures; the exchange of untouched buffers is twice
        # as fast above the limit and must not be used. One relay point dips below the
        # one before it: the table keeps the earlier time there.
        truth = SHARED_MEMORY
        limit = truth["eager_limit_bytes"]
        raw = synthetic_raw(truth, 4, 1)
        raw["exchange"] = [[size, t / 2 if size > limit else t] for size, t in raw["relay"]]
        self.assertAlmostEqual(
            fit.fit(raw)["network"]["rendezvous_us_per_byte"] / truth["rendezvous_us_per_byte"],
            1.0, delta=0.1)
        dip = next(k for k, (size, _) in enumerate(raw["relay"]) if size == 65536)
        raw["relay"][dip][1] = raw["relay"][dip - 1][1] * 0.9
        profile = fit.fit(raw)
        network = profile["network"]
        overheads = truth["send_overhead_us"] + truth["recv_overhead_us"]
        relay = dict((int(size), t) for size, t in raw["relay"])
        eager = network["eager_transfer_us"]
        rendezvous = network["rendezvous_transfer_us"]
        self.assertEqual([size for size, _ in eager], [s for s in sorted(relay) if s <= limit])
        self.assertEqual([size for size, _ in rendezvous], [s for s in sorted(relay) if s > limit])
        # Each point is its step less what the model charges besides (o_s + o_r, and the
        # handshake above the limit), or the point before it where that is more.
        handshake = network["rendezvous_handshake_us"]
        for table, before in ((eager, overheads), (rendezvous, overheads + handshake)):
            previous = 0.0
            for size, us in table:
                self.assertAlmostEqual(us, max(previous, relay[size] - before), places=3,
                                       msg=size)
                previous = us
        self.assertEqual(dict(rendezvous)[65536], dict(rendezvous)[32768])
        self.assertGreater(dict(rendezvous)[131072], dict(rendezvous)[65536])
        # The profile reads back, tables included, and without a relay (older raw
        # files) the exchange gives the figures and the tables.
        self.assertEqual(fit.check_profile(profile), [])
        del raw["relay"]
        older = fit.fit(raw)["network"]
        self.assertAlmostEqual(older["rendezvous_us_per_byte"] / truth["rendezvous_us_per_byte"],
                               0.5, delta=0.1)
        self.assertAlmostEqual(dict(older["rendezvous_transfer_us"])[1 << 20]
                               / dict(rendezvous)[1 << 20], 0.5, delta=0.05)

    def test_one_pair_relay_gives_the_tables_of_a_quiet_host(self):
        # 6 processes: the shared tables had 6 transfers in flight; one pair alone
        # moves large messages in half the time. An odd count leaves one process out
        # of the pairs: 7 processes, still 6 in flight. Without one-pair measurements
        # (2 processes write an empty list) the profile has no one-pair tables.
        limit = SHARED_MEMORY["eager_limit_bytes"]
        for processes, in_flight in ((6, 6), (7, 6)):
            with self.subTest(processes=processes):
                raw = synthetic_raw(SHARED_MEMORY, processes, 1)
                raw["relay_one_pair"] = [[size, t / 2 if size > limit else t]
                                         for size, t in raw["relay"]]
                network = fit.fit(raw)["network"]
                self.assertEqual(network["concurrent_transfers"], in_flight)
                shared = dict(network["rendezvous_transfer_us"])
                alone = dict(network["rendezvous_transfer_one_pair_us"])
                self.assertEqual(sorted(alone), sorted(shared))
                self.assertLess(alone[1 << 20], 0.6 * shared[1 << 20])
                self.assertEqual(network["eager_transfer_one_pair_us"],
                                 network["eager_transfer_us"])
        raw = synthetic_raw(SHARED_MEMORY, 2, 1)
        raw["relay_one_pair"] = []
        network = fit.fit(raw)["network"]
        self.assertNotIn("rendezvous_transfer_one_pair_us", network)
        self.assertNotIn("concurrent_transfers", network)

    def test_late_receives_across_hosts_become_the_late_table_less_the_receive_overhead(self):
        raw = synthetic_raw(CLUSTER, 8, 8)
        limit = CLUSTER["eager_limit_bytes"]
        raw["late_receive"] = [[limit + 8, 3000.0], [131072, 2900.0], [262144, 12000.0]]
        network = fit.fit(raw)["network"]
        o_r = CLUSTER["recv_overhead_us"]
        self.assertEqual(network["rendezvous_late_us"],
                         [[limit + 8, round(3000.0 - o_r, 4)], [131072, round(3000.0 - o_r, 4)],
                          [262144, round(12000.0 - o_r, 4)]])
        # A blocking send into a posted receive: its return less o_s and the handshake,
        # from the transfer's start.
        raw["posted_send"] = [[limit + 8, 9000.0], [262144, 9500.0]]
        before = CLUSTER["send_overhead_us"] + network["rendezvous_handshake_us"]
        sends = fit.fit(raw)["network"]["rendezvous_send_us"]
        self.assertEqual([size for size, _ in sends], [limit + 8, 262144])
        for (_, us), measured in zip(sends, (9000.0, 9500.0)):
            self.assertAlmostEqual(us, measured - before, places=3)
        # On one host the relay's tables time rendezvous transfers, late or not, and
        # a send returns with its arrival.
        shared = synthetic_raw(SHARED_MEMORY, 4, 1)
        shared["late_receive"] = raw["late_receive"]
        shared["posted_send"] = raw["posted_send"]
        self.assertNotIn("rendezvous_late_us", fit.fit(shared)["network"])
        self.assertNotIn("rendezvous_send_us", fit.fit(shared)["network"])
        del raw["posted_send"]
        del raw["late_receive"]
        self.assertNotIn("rendezvous_late_us", fit.fit(raw)["network"])

    def test_a_token_bucket_is_read_off_one_message_after_idle(self):
        # One message after idle: 40 us, 0.001 us per byte at the link's speed, and
        # beyond a burst of 25000 bytes the metered 12.5 bytes per us (the link's own
        # time hidden under it); above the eager limit the handshake's round trips.
        rate, burst = 12.5, 25000
        raw = synthetic_raw(CLUSTER, 8, 8)
        limit = CLUSTER["eager_limit_bytes"]

        def after_idle(wait):
            return idle_round_trips(raw, wait)

        raw["relay_one_pair"] = copy.deepcopy(raw["relay"])
        raw["late_receive"] = [[limit + 8, 3000.0], [262144, 22000.0]]
        metered(raw, rate, burst)
        profile = fit.fit(raw)
        network = profile["network"]
        self.assertAlmostEqual(network["token_bucket_bytes_per_us"] / rate, 1, delta=0.02)
        self.assertAlmostEqual(network["token_bucket_burst_bytes"] / burst, 1, delta=0.05)
        self.assertEqual(fit.check_profile(profile), [])
        # The link's own speed is a line: L from the relay's smallest step (not the
        # message after idle, which pays a wake-up), the per-byte figure (also the
        # sender's gap) from the messages after idle within the burst; the relay's
        # tables, metered at every size, and their contention are gone.
        relay_small = raw["relay"][0][1]
        o = CLUSTER["send_overhead_us"] + CLUSTER["recv_overhead_us"]
        self.assertAlmostEqual(network["latency_us"], relay_small - o, places=3)
        for key in ("eager_us_per_byte", "rendezvous_us_per_byte"):
            self.assertAlmostEqual(network[key], 0.001, delta=1e-4)
        for key in ("eager_transfer_us", "rendezvous_transfer_us", "eager_transfer_one_pair_us",
                    "rendezvous_transfer_one_pair_us", "concurrent_transfers"):
            self.assertNotIn(key, network)
        late = dict(network["rendezvous_late_us"])
        self.assertAlmostEqual(late[262144], 22000.0 - (262144 - burst) / rate
                               - CLUSTER["recv_overhead_us"], delta=60)
        # Times on one line (a delay, no bucket), a burst beyond every size measured and
        # one host: no bucket, the relay's tables stay.
        for name, change in (
                ("line", lambda r: r.update(idle_round_trip=after_idle(lambda x: x / rate))),
                ("large burst", lambda r: r.update(idle_round_trip=after_idle(
                    lambda x: max(0.0, x - 3e6) / rate))),
                ("one host", lambda r: r.update(hosts=1))):
            other = copy.deepcopy(raw)
            change(other)
            network = fit.fit(other)["network"]
            self.assertNotIn("token_bucket_bytes_per_us", network, name)
            self.assertNotIn("token_bucket_burst_bytes", network, name)

    def test_a_token_bucket_stands_on_many_sizes_through_late_ones(self):
        # On a busy machine even the shortest of a size's repetitions can come late by
        # whole scheduling slices (4 ms here): every third size does, one beyond the
        # burst by three slices. The bucket's figures stand on the sizes that did not.
        rate, burst = 12.5, 25000
        raw = metered(synthetic_raw(CLUSTER, 8, 8), rate, burst)
        clean = copy.deepcopy(raw["idle_round_trip"])
        raw["idle_round_trip"] = [[x, y + (4000.0 if k % 3 == 1 else 0.0)
                                   + (12000.0 if x == 393216 else 0.0)]
                                  for k, (x, y) in enumerate(clean)]
        profile = fit.fit(raw)
        network = profile["network"]
        self.assertAlmostEqual(network["token_bucket_bytes_per_us"] / rate, 1, delta=0.05)
        self.assertAlmostEqual(network["token_bucket_burst_bytes"] / burst, 1, delta=0.1)
        self.assertFalse(any("token bucket" in n for n in profile["fit"]["notes"]))
        # Where two sizes in three beyond the burst came late by one to five slices, or
        # most of the smallest sizes by two (ten times the quickest), or every message
        # took 800 us more (the burst then worth fewer than four trips), the profile has
        # no bucket, and a note says why.
        for label, late in (
                ("beyond the burst", lambda k, x: 4000.0 * (1 + k % 5) if x > 2 * burst and k % 3
                 else 0.0),
                ("the smallest sizes", lambda k, x: 8000.0 if x <= 4096 and k % 4 else 0.0),
                ("every size", lambda k, x: 800.0)):
            with self.subTest(label):
                other = copy.deepcopy(raw)
                other["idle_round_trip"] = [[x, y + late(k, x)] for k, (x, y) in enumerate(clean)]
                profile = fit.fit(other)
                self.assertNotIn("token_bucket_bytes_per_us", profile["network"])
                self.assertEqual(sum("token bucket" in n for n in profile["fit"]["notes"]), 1,
                                 profile["fit"]["notes"])

    def test_a_rings_steps_between_hosts_give_the_one_way_table(self):
        # Ring steps 300 us slower than the relay's exchanges at the first size above
        # the limit, 100 (a point measured low) at the next, 2000 at the largest: the
        # table is the difference, never falling; a ring faster than the exchange
        # costs nothing extra. Only where a token bucket meters the links.
        raw = metered(synthetic_raw(CLUSTER, 8, 8))
        limit = CLUSTER["eager_limit_bytes"]
        step = dict(raw["relay"])
        above = [x for x in sorted(step) if x > limit][:3]
        self.assertEqual(len(above), 3)
        for extra, expected in (((300.0, 100.0, 2000.0), [300.0, 300.0, 2000.0]),
                                ((-50.0, -10.0, -5.0), [0.001, 0.001, 0.001])):
            with self.subTest(extra=extra):
                raw["relay_ring"] = [[x, step[x] + e] for x, e in zip(above, extra)]
                profile = fit.fit(raw)
                self.assertEqual(profile["network"]["rendezvous_one_way_us"],
                                 [[int(x), e] for x, e in zip(above, expected)])
                self.assertEqual(fit.check_profile(profile), [])
                self.assertEqual(profile["details"]["relay_ring_us"], raw["relay_ring"])
        # Links without a bucket (a delay), one host (no ring was timed there), or an
        # older raw file: no table.
        unmetered = synthetic_raw(CLUSTER, 8, 8)
        unmetered["relay_ring"] = raw["relay_ring"]
        self.assertNotIn("rendezvous_one_way_us", fit.fit(unmetered)["network"])
        shared = synthetic_raw(SHARED_MEMORY, 8, 1)
        shared["relay_ring"] = raw["relay_ring"]
        self.assertNotIn("rendezvous_one_way_us", fit.fit(shared)["network"])
        del raw["relay_ring"]
        self.assertNotIn("rendezvous_one_way_us", fit.fit(raw)["network"])

    def test_between_hosts_the_barrier_is_the_back_to_back_figure(self):
        # The empty timed call on process 0 says 300 us, barriers in a row 7000 us each.
        for hosts, expected in ((8, 7000.0), (1, 300.0)):
            with self.subTest(hosts=hosts):
                raw = synthetic_raw(CLUSTER if hosts > 1 else SHARED_MEMORY, 8, hosts)
                raw["barrier"] = [[2, 100.0], [8, 300.0]]
                raw["barrier_back_to_back"] = [[2, 2500.0], [8, 7000.0]]
                profile = fit.fit(raw)
                self.assertEqual(profile["barrier_us"], expected)
                self.assertEqual(profile["details"]["barrier_back_to_back_us_by_processes"],
                                 [[2, 2500.0], [8, 7000.0]])
        # Measurements without it (older raw files) keep the empty call's figure.
        raw = synthetic_raw(CLUSTER, 8, 8)
        raw["barrier"] = [[2, 100.0], [8, 300.0]]
        self.assertEqual(fit.fit(raw)["barrier_us"], 300.0)

    def test_two_levels_keep_the_links_and_the_hosts_figures_apart(self):
        # 8 hosts of 2 processes: the links as one process per host measured them, the
        # hosts' pairs as shared memory, the whole job's barrier; two launches merged.
        def two_level(scale):
            link = synthetic_raw(CLUSTER, 8, 8)
            host = synthetic_raw(SHARED_MEMORY, 2, 1)
            return {"processes": 16, "hosts": 8, "quick": False,
                    "levels": {"link": link, "host": host},
                    "level_steps": {"link": [[8, 4400.0 * scale]], "host": [[8, 1.0 * scale]],
                                    "both": [[8, 4410.0 * scale]]},
                    "barrier": [[2, 100.0], [16, 400.0]],
                    "barrier_back_to_back": [[2, 4500.0], [16, 9000.0 * scale]]}
        raw = fit.merge([two_level(1.0), two_level(1.2), two_level(0.9)])
        profile = fit.fit_levels(raw)
        self.assertEqual(fit.check_profile(profile), [])
        measured = profile["measured"]
        self.assertEqual((measured["processes"], measured["hosts"], measured["ranks_per_host"]),
                         (16, 8, 2))
        for level, truth in ((profile["network"], CLUSTER),
                             (profile["host"]["network"], SHARED_MEMORY)):
            self.assertEqual(level["eager_limit_bytes"], truth["eager_limit_bytes"])
            for key in ("latency_us", "rendezvous_us_per_byte", "rendezvous_handshake_us"):
                self.assertAlmostEqual(level[key] / truth[key], 1.0, delta=0.1, msg=key)
        # Each level's relay gives its own transfer tables.
        self.assertLess(profile["host"]["network"]["eager_transfer_us"][0][1], 1.0)
        self.assertGreater(profile["network"]["eager_transfer_us"][0][1], 4000.0)
        # Every process of a host computing at once: the host level's kernels.
        rates = profile["compute"]["copy_ns_per_element"]
        self.assertAlmostEqual(rates["all_out_of_cache"] / SHARED_MEMORY["copy"][3], 1.0,
                               delta=0.02)
        self.assertEqual(profile["barrier_us"], 9000.0)
        self.assertEqual(profile["details"]["level_steps_us"]["both"], [[8, 4410.0]])
        self.assertEqual(set(profile["levels"]), {"network", "host.network", "compute",
                                                  "barrier_us"})
        broken = copy.deepcopy(raw)
        del broken["levels"]["host"]
        with self.assertRaises(fit.FitError):
            fit.fit_levels(broken)

    def test_launches_merge_by_the_median_of_each_figure(self):
        # Three launches: the true figures, then everything three times as slow, then
        # 10% slower; the median is the 10% slower launch, figure by figure, on the
        # first launch's sizes and limit, whatever the others found.
        truth = SHARED_MEMORY
        launches = [synthetic_raw(truth, 4, 1) for _ in range(3)]
        for raw, factor in zip(launches, (1.0, 3.0, 1.1)):
            for key in ("ping_pong", "exchange", "relay"):
                raw[key] = [[size, t * factor] for size, t in raw[key]]
            raw["send_overhead_us"] *= factor
        launches[1]["send_return"]["progressing"]["limit_bytes"] = 8192
        launches[2]["relay"] = launches[2]["relay"][:-1]  # a size the slower launch lacks
        merged = fit.merge(launches)
        self.assertEqual(merged["send_return"]["progressing"]["limit_bytes"],
                         truth["eager_limit_bytes"])
        self.assertAlmostEqual(merged["send_overhead_us"], truth["send_overhead_us"] * 1.1)
        middle = dict((x, y) for x, y in launches[2]["relay"])
        first = dict((x, y) for x, y in launches[0]["relay"])
        self.assertEqual([x for x, _ in merged["relay"]], [x for x, _ in launches[0]["relay"]])
        for x, y in merged["relay"]:
            # Where the 1.1 launch lacks the size, the median of 1 and 3 is 2.
            self.assertAlmostEqual(y, middle[x] if x in middle else 2 * first[x], msg=x)
        self.assertEqual(merged["kernels"], launches[0]["kernels"])
        self.assertEqual(fit.merge(launches[:1]), launches[0])
        # Through the command line: the profile says how many launches it took.
        with tempfile.TemporaryDirectory() as work:
            words = []
            for k, raw in enumerate(launches):
                path = os.path.join(work, f"raw{k}.json")
                with open(path, "w") as handle:
                    json.dump(raw, handle)
                words += ["--raw", path]
            out = os.path.join(work, "profile.json")
            self.assertEqual(fit.main(words + ["--out", out, "--pinned", "4-7"]), 0)
            with open(out) as handle:
                measured = json.load(handle)["measured"]
            self.assertEqual((measured["launches"], measured["pinned"]), (3, "4-7"))

    def test_one_process_per_host_takes_the_slower_per_byte_of_the_concurrent_exchange(self):
        # (one pair's rendezvous us/byte in the ping-pong, expected figure): the exchange
        # of every host at once runs at CLUSTER's 0.08.
        cases = [("exchange slower: its figure", 0.04, 0.08),
                 ("exchange faster: one pair's figure", 0.16, 0.16)]
        for label, one_pair, expected in cases:
            with self.subTest(label):
                truth = dict(CLUSTER, one_pair={"rendezvous_us_per_byte": one_pair})
                profile = fit.fit(synthetic_raw(truth, 8, 8))
                network = profile["network"]
                self.assertAlmostEqual(network["rendezvous_us_per_byte"] / expected, 1.0,
                                       delta=0.05)
                # The latency and the eager figure stay one pair's.
                self.assertAlmostEqual(network["latency_us"] / CLUSTER["latency_us"], 1.0,
                                       delta=0.05)
                self.assertAlmostEqual(profile["details"]["one_pair"]["rendezvous_us_per_byte"]
                                       / one_pair, 1.0, delta=0.05)

    def test_a_limit_away_from_the_library_parameter_is_noted(self):
        # The parameter counts a header: a little above the payload limit agrees.
        for parameter, agrees in [(4096, True), (4040, True), (65536, False), (256, False)]:
            with self.subTest(parameter=parameter):
                profile = fit.fit(synthetic_raw(SHARED_MEMORY), mca_eager_limit=parameter)
                check = profile["fit"]["eager_limit_check"]
                self.assertEqual(check["agrees"], agrees)
                self.assertGreater(check["ping_pong_step_at_limit"], 1.3)
                self.assertEqual(any("eager limit parameter" in n
                                     for n in profile["fit"]["notes"]), not agrees)

    def test_an_eager_limit_the_findings_disagree_on_is_said_not_trusted(self):
        # The blocking sends, the ping-pong's judged step and the library's parameter;
        # on a busy machine the sends once came out at 264 bytes against 4040 (here the
        # shared-memory default, whose parameter says 4096).
        truth = SHARED_MEMORY["eager_limit_bytes"]
        clear = {"window": [2048, 4104], "clear": True}
        unclear = {"window": [2048, 4104], "clear": False}
        cases = [
            # (label, sends, jump, parameter, launches' sends, used, consistent, said)
            ("all agree", truth, (truth, clear), 4096, None, truth, True, []),
            ("an older measurement: the jump is not weighed", truth, (1272, None), 4096,
             None, truth, True, []),
            ("the sends alone", 264, (truth, clear), 4096, None, truth, False,
             ["264 bytes", "4096 bytes", f"{truth} bytes used (the ping-pong's and the "
              "parameter's figure)"]),
            ("the sends alone, no parameter", 264, (truth, clear), None, None, 264, False,
             ["steps up after 4040 bytes", "264 bytes used (the blocking sends' figure)"]),
            ("no clear step", truth, (truth, unclear), 4096, None, truth, False,
             ["no clear step between 2048 and 4104 bytes"]),
            ("the parameter alone", truth, (truth, clear), 65536, None, truth, False,
             ["eager limit parameter says 65536 bytes"]),
            ("the launches", truth, (truth, clear), 4096, [truth, 264, truth], truth, False,
             ["the launches found 4040, 264, 4040 bytes"]),
        ]
        reference = fit.fit(synthetic_raw(SHARED_MEMORY), mca_eager_limit=4096)["network"]
        for label, sends, (jump, judged), parameter, launches, used, consistent, said in cases:
            with self.subTest(label):
                raws = []
                for found in launches or [sends]:
                    raw = synthetic_raw(SHARED_MEMORY)
                    raw["send_return"]["progressing"]["limit_bytes"] = found
                    raw["ping_pong_jump_bytes"] = jump
                    if judged:
                        raw["ping_pong_jump"] = judged
                    raws.append(raw)
                profile = fit.fit(fit.merge(raws), mca_eager_limit=parameter)
                check = profile["fit"]["eager_limit_check"]
                self.assertEqual(profile["network"]["eager_limit_bytes"], used)
                self.assertEqual((check["limit_bytes"], check["consistent"]), (used, consistent))
                notes = [n for n in profile["fit"]["notes"] if "eager limit" in n]
                self.assertEqual(len(notes), 0 if consistent else 1, notes)
                for text in said:
                    self.assertIn(text, notes[0])
                if used == truth:
                    # The figures the limit splits come out as from a consistent finding.
                    for key in ("eager_us_per_byte", "rendezvous_us_per_byte",
                                "rendezvous_handshake_us", "latency_us"):
                        self.assertEqual(profile["network"][key], reference[key], key)
        # On standard error too, once, through the command line.
        with tempfile.TemporaryDirectory() as work:
            raw = synthetic_raw(SHARED_MEMORY)
            raw["send_return"]["progressing"]["limit_bytes"] = 264
            raw["ping_pong_jump"] = clear
            path, out = os.path.join(work, "raw.json"), os.path.join(work, "p.json")
            with open(path, "w") as handle:
                json.dump(raw, handle)
            done = run([sys.executable, "-m", "gathertools.model.fit",
                        "--raw", path, "--out", out, "--mca-eager-limit", "4096"])
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = [line for line in done.stderr.splitlines() if "eager limit uncertain" in line]
            self.assertEqual(len(lines), 1, done.stderr)
            self.assertTrue(lines[0].startswith("fit.py: note: "), lines[0])
            with open(out) as handle:
                self.assertEqual(json.load(handle)["network"]["eager_limit_bytes"], truth)

    def test_noisy_small_messages_are_clamped_and_noted(self):
        # On a busy machine the eager line's intercept can fall below zero (here the
        # points lie on one with intercept -0.005 us); the profile must stay valid.
        raw = synthetic_raw(SHARED_MEMORY, processes=2, hosts=2)
        raw["ping_pong"] = [[size, 2e-3 * size - 0.005 if size <= 4040 else t]
                            for size, t in raw["ping_pong"]]
        profile = fit.fit(raw)
        self.assertEqual(fit.check_profile(profile), [])
        self.assertGreater(profile["network"]["latency_us"], 0)
        self.assertTrue(any("latency set to" in note for note in profile["fit"]["notes"]))

    def test_refuses_measurements_it_cannot_fit(self):
        raw = synthetic_raw(SHARED_MEMORY)

        def without(key):
            broken = copy.deepcopy(raw)
            del broken[key]
            return broken

        def changed(update):
            broken = copy.deepcopy(raw)
            update(broken)
            return broken

        cases = [
            ("missing ping-pong", without("ping_pong"), "lack ping_pong"),
            ("missing overhead", without("send_overhead_us"), "lack send_overhead_us"),
            ("zero overhead", changed(lambda r: r.update(recv_overhead_us=0)),
             "recv_overhead_us is not a positive number"),
            ("text for a number", changed(lambda r: r.update(processes="four")),
             "processes is not a positive number"),
            ("nothing above the limit",
             changed(lambda r: r.update(ping_pong=[p for p in r["ping_pong"]
                                                   if p[0] <= 4040])),
             "at least 2 points"),
            ("times that fall with size",
             changed(lambda r: r.update(ping_pong=[[p[0], 1e6 / p[0]] if p[0] > 4040 else p
                                                   for p in r["ping_pong"]])),
             "rendezvous per-byte slope is not positive"),
            ("no barrier at the job's size",
             changed(lambda r: r.update(barrier=[[2, 0.5]])), "no barrier measured"),
        ]
        for label, broken, message in cases:
            with self.subTest(label):
                with self.assertRaises(fit.FitError) as caught:
                    fit.fit(broken)
                self.assertIn(message, str(caught.exception))

    def test_check_profile_names_the_bad_key(self):
        good = fit.fit(synthetic_raw(SHARED_MEMORY))
        cases = [
            ("schema", lambda p: p.update(schema="other/1"), "schema"),
            ("network key", lambda p: p["network"].pop("gap_us"), "network.gap_us"),
            ("negative", lambda p: p["network"].update(latency_us=-1), "network.latency_us"),
            ("rate", lambda p: p["compute"]["add_ns_per_element"].update(all_in_cache="x"),
             "compute.add_ns_per_element.all_in_cache"),
            ("barrier", lambda p: p.pop("barrier_us"), "barrier_us"),
        ]
        for label, damage, key in cases:
            with self.subTest(label):
                profile = copy.deepcopy(good)
                damage(profile)
                problems = fit.check_profile(profile)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(key, problems[0])

    def test_command_line_reports_a_bad_raw_file_in_one_line(self):
        with tempfile.TemporaryDirectory() as work:
            raw = os.path.join(work, "raw.json")
            out = os.path.join(work, "profile.json")
            for label, content in [("malformed", "{not json"),
                                   ("incomplete", json.dumps({"processes": 2}))]:
                with self.subTest(label):
                    with open(raw, "w") as handle:
                        handle.write(content)
                    done = subprocess.run([sys.executable, "-m", "gathertools.model.fit", "--raw", raw,
                                           "--out", out], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                    self.assertFalse(os.path.exists(out))


def write_page(path, names, head=""):
    """A report page: head, then a generated block holding "old" for each of names."""
    with open(path, "w") as handle:
        handle.write(head + "".join(f"<!-- begin generated {n} -->\nold\n"
                                    f"<!-- end generated {n} -->\n" for n in names))


class ModelReportTest(unittest.TestCase):
    """The validation's figures on a fixture small enough to work out by hand."""

    # (operation, type, form, p, n): (measured ms, predicted ms)
    CELLS = {
        ("reduce", "ring", "non-blocking", 4, 1000): (1.0, 1.4),    # within
        ("reduce", "rec", "non-blocking", 4, 1000): (0.8, 0.5),     # 0.625: outside
        ("reduce", "fan", "blocking", 4, 1000): (2.0, 0.45),        # predicted fastest, 2.5x off
        ("reduce", "ring", "non-blocking", 4, 10000): (5.0, 5.0),
        ("reduce", "rec", "non-blocking", 4, 10000): (4.5, 6.0),    # predicted 2nd, within 1.25x
        ("reduce", "ring", "non-blocking", 4, 10): (0.01, 0.1),     # small size: not in targets
    }

    def write_fixture(self, work):
        measured = os.path.join(work, "measured.csv")
        predicted = os.path.join(work, "predicted.csv")
        with open(measured, "w") as m, open(predicted, "w") as q:
            m.write("operation,type,form,processes,elements,bytes,median_ms,min_ms,max_ms,"
                    "ratio_to_library,runs\n")
            q.write("operation,type,form,processes,elements,predicted_ms,events,status,note\n")
            for (op, t, form, p, n), (ms, pred) in self.CELLS.items():
                m.write(f"{op},{t},{form},{p},{n},{8 * n},{ms},{ms},{ms},1,3\n")
                q.write(f"{op},{t},{form},{p},{n},{pred},10,ok,\n")
            # The library is measured but never predicted; a refused cell has a note.
            m.write("reduce,mpi,library,4,1000,8000,0.1,0.1,0.1,1,3\n")
            q.write("reduce,ring,non-blocking,4,100000,,0,refused,count overflows\n")
        return measured, predicted

    def test_shares_and_fastest_routine(self):
        with tempfile.TemporaryDirectory() as work:
            measured_csv, predicted_csv = self.write_fixture(work)
            measured = model_report.load_measured(measured_csv)
            predicted, notes = model_report.load_predicted(predicted_csv)
        self.assertNotIn(("reduce", "mpi", "library", 4, 1000), measured)
        self.assertEqual(list(notes), [("reduce", "ring", "non-blocking", 4, 100000)])
        within, fastest = model_report.targets(measured, predicted)
        self.assertAlmostEqual(within, 3 / 5)  # of the n >= 1000 cells, rec and fan at 10^3 miss
        self.assertAlmostEqual(fastest, 1 / 2)
        cells = {(f["elements"]): f for f in model_report.fastest_cells(measured, predicted)}
        self.assertEqual(cells[1000]["predicted"][1], "fan")
        self.assertEqual(cells[1000]["measured"][1], "rec")
        self.assertAlmostEqual(cells[1000]["factor"], 2.5)
        self.assertFalse(cells[1000]["right"])
        self.assertTrue(cells[10000]["right"])
        self.assertEqual(cells[10000]["predicted"][1], "ring")

    def test_report_fills_its_blocks_and_refuses_a_page_without_them(self):
        with tempfile.TemporaryDirectory() as work:
            measured_csv, predicted_csv = self.write_fixture(work)
            page = os.path.join(work, "model.md")
            names = ("profiles", "summary", "targets", "plots", "ratios", "fastest",
                     "efficiency", "far")
            write_page(page, names, "kept text\n")
            argv = ["--measured", measured_csv, "--predicted", predicted_csv,
                    "--plots", os.path.join(work, "plots"), "--markdown", page]
            self.assertEqual(model_report.main(argv), 0)
            with open(page) as handle:
                text = handle.read()
            self.assertIn("kept text", text)
            self.assertNotIn("old", text)
            self.assertIn("| cells within 1.5x | 80% | 60% (missed) |", text)
            self.assertIn("`b_fan_reduce`", text)
            with open(page, "w") as handle:
                handle.write("no blocks here\n")
            self.assertEqual(model_report.main(argv), 1)


class ClusterReportTest(unittest.TestCase):
    """The cluster section of the report: per profile, its figures, shares, plot and
    fastest routines, and the targets of every profile side by side."""

    # (operation, type, form, n): (measured ms, predicted ms), all at p = 8.
    CELLS = {
        ("gather", "ring", "non-blocking", 1000): (30.0, 33.0),     # within
        ("gather", "bidir", "non-blocking", 1000): (20.0, 36.0),    # 1.8: outside; fastest
        ("gather", "rec", "blocking", 1000): (25.0, 21.0),          # predicted fastest, 1.25x
        ("gather", "ring", "non-blocking", 10000): (100.0, 110.0),  # predicted fastest, 1.25x
        ("gather", "bidir", "non-blocking", 10000): (80.0, 200.0),  # 2.5: outside; fastest
        ("gather", "ring", "non-blocking", 1000000): (900.0, 1000.0),
        ("gather", "bidir", "non-blocking", 1000000): (400.0, 1100.0),  # 2.75: outside
        ("gather", "ring", "non-blocking", 10): (20.0, 19.0),      # small: not in targets
    }

    def write(self, work, name, cells):
        profile = fit.fit(synthetic_raw(CLUSTER, 8, 8), cluster=f"t-{name}",
                          link=f"test link {name}")
        paths = [os.path.join(work, f"{name}.{suffix}") for suffix in
                 ("json", "measured.csv", "predicted.csv")]
        with open(paths[0], "w") as handle:
            json.dump(profile, handle)
        with open(paths[1], "w") as m, open(paths[2], "w") as q:
            m.write("operation,type,form,processes,elements,bytes,median_ms,min_ms,max_ms,"
                    "ratio_to_library,runs,hosts,ranks_per_host,delay_ms\n")
            q.write("operation,type,form,processes,elements,predicted_ms,events,status,note\n")
            for (op, t, form, n), (ms, pred) in cells.items():
                m.write(f"{op},{t},{form},8,{n},{8 * n},{ms},{ms},{ms},1,1,8,1,1\n")
                q.write(f"{op},{t},{form},8,{n},{pred},10,ok,\n")
            m.write("gather,mpi,library,8,1000,8000,10,10,10,1,1,8,1,1\n")
        return paths

    def test_each_profile_gets_its_validation_and_a_row_of_targets(self):
        with tempfile.TemporaryDirectory() as work:
            shm = ModelReportTest.write_fixture(ModelReportTest(), work)
            delay = self.write(work, "delay", self.CELLS)
            # Every cell exact on the second profile: both targets met.
            exact = {k: (ms, ms) for k, (ms, _) in self.CELLS.items()}
            band = self.write(work, "band", exact)
            page = os.path.join(work, "model.md")
            names = ("profiles", "summary", "targets", "plots", "ratios", "fastest",
                     "efficiency", "far", "network")
            write_page(page, names)
            plots = os.path.join(work, "plots")
            argv = ["--measured", shm[0], "--predicted", shm[1], "--plots", plots,
                    "--markdown", page,
                    "--network", "delay", *delay, "--network", "band", *band]
            self.assertEqual(model_report.main(argv), 0)
            with open(page) as handle:
                text = handle.read()
            block = text.split("<!-- begin generated network -->")[1]
            # Of the 7 cells at n >= 1000 on "delay", ring's three and rec are within; the
            # predicted fastest is 1.25x the measured fastest (bidir) at 10^3 and 10^4:
            # right, 2.25x at 10^6: wrong.
            self.assertIn("| test link delay | 57% (missed) | 67% (missed) |", block)
            self.assertIn("| test link band | 100% (met) | 100% (met) |", block)
            self.assertIn("| shared memory, p = 2, 4, 8 | 60% (missed) | 50% (missed) |", block)
            self.assertIn("### test link delay (delay)", block)
            self.assertIn("cluster `t-delay`", block)
            self.assertIn("| L, latency (us) | 4301", block.split("### test link band")[0])
            self.assertIn("#### delay, all-gather: predicted / measured", block)
            self.assertIn("| `ring_gather` | 0.95 | 1.10 | 1.10 | 1.11 |", block)
            self.assertIn("| `bidir_gather` | - | **1.80** | **2.50** | **2.75** |", block)
            self.assertIn("| `b_rec_gather` | - | 0.84 | - | - |", block)
            self.assertIn("| `ring_gather` | 2.25 **(miss)** |", block)
            for name in ("delay", "band"):
                for kind in ("ratio", "scatter"):
                    image = f"cluster-{name}-{kind}.png"
                    self.assertIn(f"(model/{image})", block)
                    self.assertGreater(os.path.getsize(os.path.join(plots, image)), 0)
            # A page without the block is refused, as for every other block.
            with open(page, "w") as handle:
                handle.write("".join(f"<!-- begin generated {n} -->\n<!-- end generated "
                                     f"{n} -->\n" for n in names[:-1]))
            self.assertEqual(model_report.main(argv), 1)


class ScaleReportTest(unittest.TestCase):
    """The extrapolation's block: sweeps across more hosts than the profile's, each count
    a row, and what lies beyond the cluster's limits left out and named."""

    def write(self, work, name, cells):
        """cells: {p: {(type, n): (measured ms, predicted ms)}}; the case arguments."""
        profile = fit.fit(synthetic_raw(CLUSTER, 8, 8), cluster=f"t-{name}", link="test")
        json_path = os.path.join(work, f"{name}.json")
        with open(json_path, "w") as handle:
            json.dump(profile, handle)
        cases = []
        for p, at_p in cells.items():
            measured, predicted = (os.path.join(work, f"{name}{p}.{s}.csv") for s in "mq")
            with open(measured, "w") as m, open(predicted, "w") as q:
                m.write("operation,type,form,processes,elements,bytes,median_ms,min_ms,"
                        "max_ms,ratio_to_library,runs,hosts,ranks_per_host,delay_ms\n")
                q.write("operation,type,form,processes,elements,predicted_ms,events,status,"
                        "note\n")
                for (t, n), (ms, pred) in at_p.items():
                    m.write(f"reduce,{t},non-blocking,{p},{n},{8 * n},{ms},{ms},{ms},1,1,{p},"
                            "1,1\n")
                    q.write(f"reduce,{t},non-blocking,{p},{n},{pred},10,ok,\n")
            cases += ["--case", name, json_path, measured, predicted]
        return cases

    def test_limits_leave_out_counts_and_sizes_and_say_so(self):
        good = {("ring", 1): (10.0, 11.0), ("rec", 1): (5.0, 5.5),
                ("ring", 1000): (20.0, 22.0), ("rec", 1000): (15.0, 16.0)}
        # At 32 hosts the 1000-element cells are 5x off: the shaper, beyond its bytes.
        bytes_off = {**good, ("ring", 1000): (100.0, 22.0), ("rec", 1000): (80.0, 16.0)}
        with tempfile.TemporaryDirectory() as work:
            delay = self.write(work, "d", {16: good, 32: bytes_off, 64: good})
            mbit = self.write(work, "m", {8: good, 16: bytes_off})
            page = os.path.join(work, "model.md")
            write_page(page, ["scale"], "kept\n")
            argv = [*delay, *mbit, "--limit", "32", "--profile-limit", "m", "8",
                    "--bytes-limit", "d", "1000", "16", "--plots", os.path.join(work, "p"),
                    "--markdown", page]
            self.assertEqual(scale_report.main(argv), 0)
            with open(page) as handle:
                text = handle.read()
        self.assertIn("kept", text)
        self.assertNotIn("old", text)
        # d: 64 beyond the limit; 32 keeps its 1-element cells only, all within.
        self.assertIn("| 16 | 4 | 100% | 1.10 | 2 | 100% | met |", text)
        self.assertIn("| 32 | 2 | 100% | 1.10 | 1 | 100% | met |", text)
        self.assertNotIn("| 64 |", text)
        self.assertIn("| all-reduce, 32 | 1.10 | - |", text)
        # m: its own limit, not the global one, leaves out 16.
        self.assertIn("| 8 | 4 | 100% |", text)
        self.assertIn("beyond the scale at which a step of the cluster costs one latency "
                      "(32 hosts): d at 64 hosts.", text)
        self.assertIn("own link settings costs one latency: m at 16 hosts (its limit: 8).", text)
        self.assertIn("a step of 1000 elements per rank (16 hosts): d at 32 hosts from 1000 "
                      "elements.", text)


def run(command, timeout=120, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


class DerivedProfileTest(unittest.TestCase):
    """The profiles the model report derives: the messages alone (copies and additions
    free), and nodes of a host's shared memory joined by assumed links; both still pass the
    predictor's reading of a profile."""

    def profile(self, processes=2):
        return fit.fit(synthetic_raw(SHARED_MEMORY, processes, 1))

    def test_messages_only_frees_the_kernels_and_nothing_else(self):
        base = self.profile()
        kept = copy.deepcopy(base)
        free = derived.messages_only(base)
        self.assertEqual(base, kept)  # the calibrated profile is left as it was
        for kernel in derived.KERNELS:
            self.assertEqual(set(free["compute"][kernel]), set(base["compute"][kernel]))
            self.assertEqual(set(free["compute"][kernel].values()), {0})
        others = {k: v for k, v in free["compute"].items() if k not in derived.KERNELS}
        self.assertEqual(others, {k: v for k, v in base["compute"].items()
                                  if k not in derived.KERNELS})
        self.assertEqual(free["network"], base["network"])
        self.assertEqual(list(free), list(base))

    def test_layout_what_if_and_its_command(self):
        links = fit.assumed_cluster(self.profile(), 2, 10)
        host = self.profile(8)
        profile = derived.layout_what_if(links, host)
        self.assertEqual(profile["network"], links["network"])
        self.assertEqual(profile["host"], {"network": host["network"]})
        self.assertEqual(profile["compute"], host["compute"])
        self.assertIn("64 processes per node; inside a node the shared memory of "
                      + host["measured"]["date"], profile["measured"]["link"])
        self.assertEqual(profile["measured"]["processes"], links["measured"]["processes"])
        with tempfile.TemporaryDirectory() as work:
            paths = [os.path.join(work, f"{name}.json") for name in ("links", "host", "out")]
            for path, data in zip(paths, (links, host)):
                with open(path, "w") as handle:
                    json.dump(data, handle)
            done = subprocess.run([sys.executable, "-m", "gathertools.model.derived",
                                   "layout-what-if", *paths], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(paths[2]) as handle:
                self.assertEqual(json.load(handle), profile)
            # Two levels the predictor reads as such.
            self.assertIsNotNone(model_profile.load_profile(paths[2])["host"])
            done = subprocess.run([sys.executable, "-m", "gathertools.model.derived",
                                   "messages-only", os.path.join(work, "none.json"), paths[2]],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1)
            self.assertTrue(done.stderr.startswith("derived: "), done.stderr)


class CommandLineTest(unittest.TestCase):
    def test_bad_options_get_one_line_and_a_non_zero_exit(self):
        # A cluster that is not up is refused before anything is built or run; so are a
        # name scripts/cluster.sh refuses and, without root, every name.
        root = os.geteuid() == 0
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "p.json")
            cases = [
                ([], "--out FILE is required"),
                (["--out"], "--out needs a file name"),
                (["--np", "0", "--out", out], "between 2 and"),
                (["--np", "1", "--out", out], "between 2 and"),
                (["--np", "four", "--out", out], "whole number"),
                (["--np", "-3", "--out", out], "whole number"),
                (["--np", "99999999999999999999", "--out", out], "between 2 and"),
                (["--bogus", "--out", out], "unknown option '--bogus'"),
                (["--waiting", "spin", "--out", out], "busy-poll or yield"),
                (["--cluster", "c", "--waiting", "busy-poll", "--out", out], "always yield"),
                (["--cluster", "calib-test-none", "--np", "8", "--out", out],
                 "cluster 'calib-test-none' is not up" if root else "root"),
                (["--cluster", "Bad_Name", "--out", out], "--name 'Bad_Name'" if root else "root"),
                (["--out", os.path.join(work, "no", "such", "p.json")], "cannot write"),
                (["--launches", "0", "--out", out], "from 1 to 99"),
                (["--launches", "many", "--out", out], "from 1 to 99"),
                (["--pin", "4;reboot", "--out", out], "list of cores such as 4-11"),
                (["--pin", "4-11", "--cluster", "c", "--out", out], "not with --cluster"),
                (["--cluster", "c", "--map-by", "cyclic", "--out", out],
                 "--map-by must be node (round-robin over the hosts) or slot"),
                (["--map-by", "slot", "--out", out], "give --cluster"),
                (["--cluster", "c", "--map-by"], "--map-by needs node or slot"),
            ]
            for words, message in cases:
                with self.subTest(words=words):
                    done = run(["bash", CALIBRATE] + words)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    lines = done.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    self.assertTrue(lines[0].startswith("calibrate.sh: "), lines[0])
                    self.assertIn(message, lines[0])
                    self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(PROGRAM, "GATHER_CALIBRATE_EXE is not set")
    def test_program_refuses_bad_words_and_a_single_process(self):
        with tempfile.TemporaryDirectory() as work:
            raw = os.path.join(work, "raw.json")
            cases = [
                (2, ["--raw", raw, "--fast"], "unknown option '--fast'"),
                (2, [], "--raw FILE is required"),
                (1, ["--raw", raw], "needs at least 2 processes"),
            ]
            for processes, words, message in cases:
                with self.subTest(words=words, processes=processes):
                    done = run(["timeout", "-k", "5", "60", MPIEXEC, "-np", str(processes),
                                PROGRAM] + words)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stderr.count("gather_calibrate: "), 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertFalse(os.path.exists(raw))


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def run_watched(command, program, timeout):
    """command, watching the processes named program that descend from it (the ranks it
    launches): (the finished process, the share of the ranks' time they spent waiting
    for a core, from their /proc/PID/schedstat)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        job = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        first, last = {}, {}
        deadline = time.monotonic() + timeout
        try:
            while job.poll() is None and time.monotonic() < deadline:
                if len(first) < 2:
                    for entry in os.listdir("/proc"):
                        if not entry.isdigit() or int(entry) in first:
                            continue
                        try:
                            with open(f"/proc/{entry}/comm") as f:
                                if f.read().strip() != program[:15]:
                                    continue
                        except OSError:
                            continue
                        ancestor = int(entry)
                        while ancestor not in (None, 0, 1, job.pid):
                            ancestor = parent_of(ancestor)
                        if ancestor == job.pid:
                            first[int(entry)] = None
                for pid in first:
                    try:
                        with open(f"/proc/{pid}/schedstat") as f:
                            ran, waited = map(int, f.read().split()[:2])
                    except (OSError, ValueError):
                        continue
                    seen = (time.monotonic(), ran, waited)
                    first[pid] = first[pid] or seen
                    last[pid] = seen
                time.sleep(0.05)
        finally:
            if job.poll() is None:
                job.kill()
            job.wait()
        out.seek(0)
        err.seek(0)
        done = subprocess.CompletedProcess(command, job.returncode,
                                           out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))
    watched = [p for p in last if first[p]]
    wall = sum(last[p][0] - first[p][0] for p in watched)
    waited = sum(last[p][2] - first[p][2] for p in watched) / 1e9
    return done, waited / wall if wall > 0 else 0.0


@unittest.skipUnless(PROGRAM, "GATHER_CALIBRATE_EXE is not set")
class RealRunTest(unittest.TestCase):
    # The share of their time the ranks waited for a core beyond which a blocking send
    # that returns early may lose its core for longer than the receiver waits, in
    # every one of its tries: the eager limit then cannot be told here.
    CROWDED = 0.5

    def test_quick_run_on_two_processes_writes_a_sensible_profile(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "profile.json")
            done, waited = run_watched(["bash", CALIBRATE, "--np", "2", "--quick", "--waiting",
                                        "yield", "--out", out], "gather_calibrate", 240)
            self.assertEqual(done.returncode, 0, done.stderr)
            steps = re.findall(r"calibrate: \[(\d+)/(\d+)\]", done.stderr)
            self.assertEqual([int(k) for k, _ in steps], list(range(1, len(steps) + 1)))
            self.assertTrue(steps and all(total == steps[-1][0] for _, total in steps), steps)
            with open(out) as handle:
                profile = json.load(handle)
        self.assertEqual(fit.check_profile(profile), [])
        # Only what holds on a loaded machine too: the figures' signs and the structure
        # of the search, not how fast anything was (a test machine may be busy).
        measured, network, compute = profile["measured"], profile["network"], profile["compute"]
        self.assertEqual((measured["processes"], measured["hosts"]), (2, 1))
        for key in ("latency_us", "send_overhead_us", "recv_overhead_us", "gap_us",
                    "eager_us_per_byte", "rendezvous_us_per_byte"):
            self.assertGreater(network[key], 0, key)
        self.assertGreaterEqual(network["rendezvous_handshake_us"], 0)
        self.assertGreaterEqual(network["gap_us"], network["send_overhead_us"])
        limit = network["eager_limit_bytes"]
        self.assertTrue(8 <= limit < 8 << 20 and limit % 8 == 0, network)
        # The limit is where the blocking send's behaviour changes: every size tried up
        # to it returned before its receive was posted (sooner than the receiver waited
        # before posting it), no size above ever did.
        blocking = profile["details"]["blocking_send"]
        delay = blocking["receiver_delay_us"]
        for size, microseconds in blocking["return_us"]["receiver_in_library"]:
            self.assertEqual(microseconds >= delay, size > limit, (size, microseconds))
        self.assertTrue(any(size == limit + 8 for size, _ in
                            blocking["return_us"]["receiver_in_library"]), blocking)
        # Both fits had points on their side of the limit, and the ping-pong spans 8 bytes
        # to 1 MiB around it.
        sizes = [size for size, _ in profile["details"]["ping_pong_half_round_trip_us"]]
        self.assertEqual((sizes[0], sizes[-1]), (8, 1 << 20))
        self.assertIn(limit, sizes)
        self.assertIn(limit + 8, sizes)
        for part in ("eager", "rendezvous"):
            self.assertGreaterEqual(profile["fit"][part]["points"], 2)
            self.assertLessEqual(profile["fit"][part]["r2"], 1.0)
        # Open MPI measures under the sweep's benchmark settings, whose shared-memory
        # eager limit the profile is to predict, not under the library's default.
        if "Open MPI" in measured["mpi"]:
            setting = int(BENCHMARK_ENVIRONMENT["OMPI_MCA_btl_vader_eager_limit"])
            if not setting - 128 <= limit <= setting and waited >= self.CROWDED:
                reason = (f"the sends found an eager limit of {limit} bytes for the setting's "
                          f"{setting} while the ranks waited {waited:.0%} of their time for a "
                          "core: too busy to tell the limit here")
                print(f"\nskipped: {self.id()}: {reason}", file=sys.stderr)
                self.skipTest(reason)
            self.assertTrue(setting - 128 <= limit <= setting, (limit, setting, waited))
        # The cross-check judged the ping-pong's step in its window; a disagreement is
        # a note, never silent.
        check = profile["fit"]["eager_limit_check"]
        self.assertEqual(check["limit_bytes"], limit)
        self.assertIn(check["ping_pong_jump_clear"], (True, False))
        self.assertEqual(check["consistent"],
                         not any("eager limit uncertain" in n for n in profile["fit"]["notes"]))
        # The relay ran at every size of the exchange, and the transfer tables hold one
        # point per relay size on each side of the limit, never falling.
        relay = [size for size, _ in profile["details"]["relay_us"]]
        self.assertEqual(relay, [size for size, _ in profile["details"]["exchange_us"]])
        # One message after idle is measured between hosts only.
        self.assertEqual(profile["details"]["idle_round_trip_us"], [])
        self.assertNotIn("token_bucket_bytes_per_us", network)
        # Sends into posted receives go to 8 MiB even when quick (a socket buffer's
        # drain shows only there); late receives stop at the quick run's 1 MiB.
        self.assertEqual(profile["details"]["posted_send_us"][-1][0], 8 << 20)
        self.assertEqual(profile["details"]["late_receive_us"][-1][0], 1 << 20)
        for key in ("late_receive_us", "posted_send_us"):
            self.assertTrue(profile["details"][key], key)
            self.assertTrue(all(size > limit for size, _ in profile["details"][key]), key)
        tables = network["eager_transfer_us"] + network["rendezvous_transfer_us"]
        self.assertEqual([size for size, _ in tables], relay)
        self.assertTrue(all(size <= limit for size, _ in network["eager_transfer_us"]))
        for table in (network["eager_transfer_us"], network["rendezvous_transfer_us"]):
            self.assertEqual([us for _, us in table], sorted(us for _, us in table))
        self.assertGreater(profile["barrier_us"], 0)
        # On one host the closing barrier is the empty timed call's; barriers back to
        # back are measured at the same process counts.
        details = profile["details"]
        self.assertEqual(profile["barrier_us"], dict(details["barrier_us_by_processes"])[2])
        self.assertEqual([q for q, _ in details["barrier_back_to_back_us_by_processes"]],
                         [q for q, _ in details["barrier_us_by_processes"]])
        self.assertGreater(compute["cache_bytes"], 0)
        for kernel in ("copy_ns_per_element", "add_ns_per_element"):
            self.assertTrue(all(compute[kernel][k] > 0 for k in model_profile.RATE_KEYS), compute)


if __name__ == "__main__":
    unittest.main()
