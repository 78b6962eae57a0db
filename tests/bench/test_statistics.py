"""Tests of the launches' statistics (scripts/gathertools/bench/stats.py) and of the adaptive repetition
(scripts/gathertools/bench/measure.py) on synthetic launches.

The launches come from the fake launcher's timing model (fake_mpirun.figure: a known median
per routine and lognormal noise, drawn per routine and launch from a seed), launched
in-process on a simulated clock: hundreds of trials then take seconds, and every trial is
the same on every machine, however busy (fixed seeds, no wall-clock time). The command
lines around the loop (shuffling, the seed, the budget, bad options) are tested through the
fake launcher itself in test_sweep.py.
"""
import math
import os
import random
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
from bench import fake_mpirun as fake
from gathertools.bench import stats
from gathertools.bench.measure import FastestGroups, Rounds, settle
from gathertools.bench.plan import Unit
from gathertools.bench.registry import Variant

NOISE = 0.1          # lognormal: the launches of a routine spread by about 10%
LAUNCH_SECONDS = 0.5  # one launch, as on a quiet machine
BUDGET = 150          # seconds: the main job's budget on 4 processes
TRIALS = 200


class Clock:
    """Simulated seconds, advanced by each launch."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def trial(costs, seed, budget=BUDGET, sizes=(1000,)):
    """settle over one routine per TYPE word of costs (the median per element), in one
    cell per size. Returns the outcome, the rule, the launches per TYPE word and the cells."""
    clock = Clock()
    units = [Unit(Variant("reduce", t, "non-blocking"), 4, sizes) for t in costs]
    launched = {t: 0 for t in costs}

    def launch(unit):
        clock.now += LAUNCH_SECONDS
        t = unit.variant.type
        before, launched[t] = launched[t], launched[t] + 1
        return {n: fake.figure(costs[t], n, before, NOISE, seed, f"{t} {n}") for n in unit.group}

    rule = FastestGroups(units)
    outcome = settle(Rounds(launch, clock), units, rule, 3, budget, random.Random(seed))
    return outcome, rule, launched, [("reduce", 4, n) for n in sizes]


def named(rule, cell):
    return tuple(v.type for v in rule.groups[cell].members)


def lognormal_launches(count, seed, cost=1.0, n=1000):
    return [fake.figure(cost, n, k, NOISE, seed, "x") for k in range(count)]


class IntervalTest(unittest.TestCase):
    def test_order_statistics_and_their_exact_coverage(self):
        cases = [
            # launches, interval of the sorted launches 0 .. n-1, coverage, enough for 95%
            (1, (0, 0), 0.0, False),
            (3, (0, 2), 0.75, False),
            (5, (0, 4), 0.9375, False),      # the range of 5 covers the median with 15/16
            (6, (0, 5), 0.96875, True),
            (10, (1, 8), 0.978515625, True),
            (20, (5, 14), 0.9586105346679688, True),
        ]
        for n, (low, high), coverage, enough in cases:
            with self.subTest(n=n):
                interval = stats.median_interval(list(reversed(range(n))))
                self.assertEqual((interval.low, interval.high), (low, high))
                self.assertAlmostEqual(interval.coverage, coverage, places=12)
                self.assertEqual(interval.enough, enough)
        self.assertEqual(stats.launches_for_interval(), 6)

    def test_the_interval_covers_the_true_median_at_its_rate(self):
        # (c) The interval's coverage is exact for any continuous distribution: over many
        # samples from a known one the rate lies within 3 standard errors of it, and it is
        # at least the nominal 95% wherever the launches suffice.
        for n in (6, 10, 25):
            covered = 0
            exact = None
            for trial_seed in range(2000):
                launches = lognormal_launches(n, f"coverage {n} {trial_seed}")
                interval = stats.median_interval(launches)
                exact = interval.coverage
                covered += interval.low <= fake.true_median(1.0, 1000) <= interval.high
            with self.subTest(n=n):
                self.assertGreaterEqual(exact, stats.LEVEL)
                error = math.sqrt(exact * (1 - exact) / 2000)
                self.assertLess(abs(covered / 2000 - exact), 3 * error, (covered, exact))

    def test_the_ratio_interval_covers_the_true_ratio_at_its_rate(self):
        # 8 launches against 8: the interval from the 14th smallest to the 14th largest of
        # the 64 ratios covers the true ratio with 1 - 2 P(U <= 13) = 0.9502 (tables of the
        # Mann-Whitney distribution) when the two differ by a factor, as here by 1.1.
        covered = 0
        for trial_seed in range(2000):
            a = lognormal_launches(8, f"ratio a {trial_seed}", cost=1.1)
            b = lognormal_launches(8, f"ratio b {trial_seed}")
            c = stats.compare(a, b)
            covered += c.low <= 1.1 <= c.high
        error = math.sqrt(0.9502 * 0.0498 / 2000)
        self.assertLess(abs(covered / 2000 - 0.9502), 3 * error, covered)


class CompareTest(unittest.TestCase):
    def test_rank_bounds_match_the_published_critical_values(self):
        # Two-sided 5% critical values of U (k is one more): 4/4 0, 5/5 2, 6/9 10,
        # 8/8 13, 10/10 23; 3/3 has none.
        for (m, n), k in (((3, 3), 0), ((4, 4), 1), ((5, 5), 3), ((6, 9), 11), ((9, 6), 11),
                          ((8, 8), 14), ((10, 10), 24)):
            with self.subTest(m=m, n=n):
                self.assertEqual(stats.rank_bound(m, n, 0.05), k)

    def test_the_normal_approximation_agrees_with_the_exact_bound_where_it_takes_over(self):
        exact = stats.EXACT_PAIRS
        try:
            stats.EXACT_PAIRS = 10 ** 9
            exact_bounds = [stats.rank_bound(50, 50 + d, 0.05) for d in range(3)]
        finally:
            stats.EXACT_PAIRS = exact
        approximate = [stats.rank_bound(50, 50 + d, 0.05) for d in range(3)]
        for e, a in zip(exact_bounds, approximate):
            self.assertLessEqual(abs(e - a), 2, (exact_bounds, approximate))

    def test_verdicts(self):
        base = [1.00, 1.01, 0.99, 1.02, 0.98, 1.00]
        cases = [
            # a's launches, b's, threshold, verdict
            ([2 * x for x in base], base, 0.03, stats.SLOWER),
            ([0.5 * x for x in base], base, 0.03, stats.FASTER),
            ([1.001 * x for x in base], base, 0.03, stats.TIED),
            # 4% apart: beyond a 3% threshold only in part of its interval, beyond 0 wholly
            ([1.04 * x for x in base], base, 0.03, stats.UNDECIDED),
            ([1.04 * x for x in [1.00, 1.001, 0.999, 1.002, 0.998, 1.0]],
             [1.00, 1.001, 0.999, 1.002, 0.998, 1.0], 0.0, stats.SLOWER),
            # 3 against 3 launches cannot reach 95%, however far apart
            ([10.0, 11.0, 12.0], [1.0, 1.1, 1.2], 0.03, stats.UNDECIDED),
            # zero figures (below gather's resolution) compare as the resolution
            ([0.0] * 6, base, 0.03, stats.FASTER),
        ]
        for a, b, threshold, verdict in cases:
            with self.subTest(a=a, threshold=threshold):
                c = stats.compare(a, b, threshold)
                self.assertEqual(c.verdict, verdict)
                self.assertLessEqual(c.low, c.ratio)
                self.assertLessEqual(c.ratio, c.high)
                self.assertEqual(c.differ, verdict in (stats.FASTER, stats.SLOWER))
                self.assertEqual(stats.compare(b, a, threshold).verdict,
                                 {stats.FASTER: stats.SLOWER, stats.SLOWER: stats.FASTER}
                                 .get(verdict, verdict), "the verdict turns with the order")
        too_few = stats.compare([10.0, 11.0, 12.0], [1.0, 1.1, 1.2])
        self.assertEqual((too_few.low, too_few.high), (0.0, math.inf))
        with self.assertRaises(ValueError):
            stats.compare(base, base, -0.01)

    def test_looks_share_the_error_rate(self):
        self.assertLess(sum(stats.look_alpha(j) for j in range(1, 100000)), stats.ALPHA)
        # The first look can decide on 4 launches each, as a single decision at 95% can.
        self.assertEqual(stats.decidable_launches(stats.look_alpha(1)), 4)
        self.assertEqual(stats.decidable_launches(stats.ALPHA), 4)
        self.assertTrue(all(stats.look_alpha(j + 1) < stats.look_alpha(j) for j in range(1, 50)))


class GroupTest(unittest.TestCase):
    def test_a_routine_shown_slower_stays_out_and_a_settled_group_is_kept(self):
        fast = [1.00, 1.01, 0.99, 1.02]
        tracker = stats.GroupTracker()
        samples = {"a": fast, "b": [2 * x for x in fast], "c": [1.0 * x for x in fast]}
        self.assertEqual(tracker.update(samples, None).members, ["a", "c", "b"],
                         "before any decision every routine is in the group")
        group = tracker.update(samples, 0.05)
        self.assertEqual(group.members, ["a", "c"])
        self.assertFalse(group.settled, "4 launches cannot tie a and c within 3%")
        # b's later launches are fast, but it was shown slower: it stays out.
        samples["b"] = [0.5] * 20
        self.assertEqual(tracker.update(samples, 0.05).members, ["a", "c"])
        # a and c tie within 3% on enough launches; the group is kept from then on.
        samples["a"] = [1.0 + 0.001 * (k % 5) for k in range(30)]
        samples["c"] = [1.0 + 0.001 * (k % 7) for k in range(30)]
        self.assertTrue(tracker.update(samples, 0.05).settled)
        samples["c"] = [5.0] * 30
        self.assertEqual(tracker.update(samples, 0.05).members, ["a", "c"])
        self.assertTrue(stats.fastest_group({"alone": [1.0]}, alpha=0.05).settled)


class AdaptiveTrialsTest(unittest.TestCase):
    """Trials of the whole loop: three rounds, then the routines still open, within the
    main job's budget (300 launches of 0.5 s)."""

    def test_a_10_percent_faster_routine_is_named_alone_and_the_slower_never(self):
        # (a) True medians 10% apart, noise 10%. Naming the slower alone needs its whole
        # interval of the ratio more than 3% below 1 while the truth is 10% above it: less
        # likely than telling identical routines apart (at most 5% in all, test below),
        # by far (a 1-in-10^4 event per look here), so it must happen in no trial. Naming
        # the faster alone is the loop's power: the interval must clear the 3% threshold,
        # leaving 6.6% of the 10% (0.66 of the noise) to detect, and by the normal
        # approximation of the Mann-Whitney statistic the last looks (after rounds 108 and
        # 150, at their shares of 5%) reach 84% and 96%, so "most trials" is asserted as at
        # least 3 in 4.
        alone = {"ring": 0, "rec": 0}
        for seed in range(TRIALS):
            outcome, rule, launched, (cell,) = trial({"ring": 1.0, "rec": 1.1}, seed)
            group = named(rule, cell)
            if len(group) == 1:
                alone[group[0]] += 1
                self.assertTrue(outcome.settled)
        self.assertEqual(alone["rec"], 0)
        self.assertGreaterEqual(alone["ring"], 0.75 * TRIALS, alone)

    def test_identical_routines_are_named_together(self):
        # (b) Every look decides at its share of 5% (stats.look_alpha), so the chance that
        # any look tells two identical routines apart is at most 5% by the union bound, and
        # the 3% threshold each interval must clear lowers it further: both are named in at
        # least 95% of the trials.
        together = 0
        for seed in range(TRIALS):
            outcome, rule, launched, (cell,) = trial({"ring": 1.0, "rec": 1.0}, seed)
            together += len(named(rule, cell)) == 2
        self.assertGreaterEqual(together, 0.95 * TRIALS)

    def test_only_routines_that_may_be_fastest_are_launched_again(self):
        # A routine 3 times slower is out at the first look (4 launches of each) in both of
        # its cells; the two tied ones go on until the budget.
        outcome, rule, launched, cells = trial({"ring": 1.0, "rec": 1.0, "pipe": 3.0}, 1,
                                               sizes=(1000, 1000000))
        self.assertEqual(launched["pipe"], 4)
        self.assertEqual(launched["ring"], launched["rec"])
        self.assertGreater(launched["ring"], 100)
        for cell in cells:
            self.assertEqual(sorted(named(rule, cell)), ["rec", "ring"])

    def test_a_caller_rule_decides_which_routines_stay_open(self):
        # A rule of the kind a tuner needs: a routine stays open while its comparison with
        # the library's is undecided, the library while any routine is.
        class AgainstLibrary:
            def __init__(self, units):
                self.units = units
                self.looks = []

            def update(self, samples, alpha):
                self.looks.append(alpha)
                base = next(u for u in self.units if u.variant.type == "mpi")
                undecided = {u for u in self.units if u is not base and (
                    alpha is None or not stats.compare(
                        samples[(u.variant, 4, 1000)], samples[(base.variant, 4, 1000)],
                        alpha=alpha).settled)}
                return undecided | {base} if undecided else set()

            def open_cells(self):
                return []

        clock = Clock()
        costs = {"mpi": 1.0, "ring": 0.5, "rec": 1.0}
        units = [Unit(Variant("reduce", t, "non-blocking"), 4, (1000,)) for t in costs]
        launched = {t: 0 for t in costs}

        def launch(unit):
            clock.now += LAUNCH_SECONDS
            t = unit.variant.type
            launched[t] += 1
            return {1000: fake.figure(costs[t], 1000, launched[t], NOISE, 4, t)}

        rule = AgainstLibrary(units)
        outcome = settle(Rounds(launch, clock), units, rule, 3, 30, random.Random(4))
        # ring, twice as fast, is decided at the first look; rec, the library's equal, is
        # not, and goes on with the library until the budget.
        self.assertEqual(launched["ring"], 4)
        self.assertEqual(launched["rec"], launched["mpi"])
        self.assertEqual(outcome.launches, 60)
        self.assertFalse(outcome.settled)
        self.assertEqual(rule.looks[:2], [stats.look_alpha(1), stats.look_alpha(2)],
                         "the first look after round 4, the next after round 6")

    def test_the_budget_stops_the_loop_and_the_open_cells_are_reported(self):
        # (e) Identical routines never settle within 20 s: the budget stops the loop after
        # its 40 launches of 0.5 s, and their cell is reported open with both.
        outcome, rule, launched, (cell,) = trial({"ring": 1.0, "rec": 1.0}, 3, budget=20)
        self.assertEqual((outcome.launches, outcome.rounds), (40, 20))
        self.assertTrue(outcome.budget_spent)
        self.assertFalse(outcome.settled)
        self.assertEqual(sorted(u.variant.type for u in outcome.open), ["rec", "ring"])
        self.assertEqual([(c, sorted(v.type for v in members))
                          for c, members in rule.open_cells()], [(cell, ["rec", "ring"])])
        # The first round always completes, even past the budget.
        outcome, rule, launched, _ = trial({"ring": 1.0, "rec": 1.0, "fan": 2.0}, 3, budget=0.1)
        self.assertEqual((outcome.launches, launched), (3, {"ring": 1, "rec": 1, "fan": 1}))


if __name__ == "__main__":
    unittest.main(verbosity=2)
