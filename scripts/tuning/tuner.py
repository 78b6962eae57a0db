"""One tuning run, in its order:

1. pilot: one launch of one call of the library's default per block (under the collective
   probe with Open MPI: what the default runs in every cell), which also sets how many
   calls the block's launches time (plan.iterations);
2. measuring: rounds of the default, every algorithm of the library forced and the
   hand-written routines until each comparison is decided (measuring.TuneRule) or
   MEASURING_SHARE of the budget is spent; the choice per cell;
3. the files (the library's selection file, env.sh), then, with Open MPI, the proof under
   the probe that the file's algorithm runs in every cell;
4. validation: the library's call with and without the file, interleaved
   (validation.ValidationRule), in the rest of the budget; rules slower with the file
   revert and the files are written again (and proven again);
5. the report: tuning.csv, tuning.md, run.json and the plots.

A file that is not in force is a TuneError: one line, exit status 1.
"""
import os
import random
import shutil
import socket
import tempfile
import time

from . import (algorithms, decisions, envfile, harness, measuring, outputs, plan, probe,
               report, validation)
from .decisions import DEFAULT

# The share of the budget the measuring may spend; the validation has the rest.
MEASURING_SHARE = 0.75
# Rounds of every routine before the first decision (the sweep's default).
INITIAL_ROUNDS = 3
NAME = "tune"


def load_average():
    """The load averages over 1, 5 and 15 minutes."""
    return harness.load_average(3) or "?"


class Tuner:
    def __init__(self, args, catalogue, registry, routines, own_tree=None, link=None):
        self.args = args
        self.catalogue = catalogue
        self.own_tree = own_tree
        self.link = link
        self.launcher = harness.Launcher(args)
        self.blocks = plan.blocks(args.operations, args.np, args.sizes, catalogue, registry,
                                  routines)
        self.probing = args.mpi == algorithms.OPENMPI
        self.clock = time.monotonic
        self.start = self.clock()
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(
            1, 1000000)
        self.baseline = []        # the probe's records of the default, without the file
        self.cells = []
        self.context = report.Context(
            registry.library, args.mpi, self.title(), self.profile(), link, args.cluster or "",
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), budget=args.budget,
            load=[load_average()], threshold=args.threshold, seed=self.seed,
            pin=args.pin or "")

    # ---------------------------------------------------------------- where

    def title(self):
        counts = ", ".join(map(str, self.args.np))
        if self.link:
            return f"test cluster {self.args.cluster} ({self.link['hosts']} hosts), {counts} processes"
        return f"shared memory on {socket.gethostname()}, {counts} processes"

    def profile(self):
        """The profile in words per process count (the files' headings record it)."""
        found = {}
        for p in self.args.np:
            if self.link:
                found[p] = "across " + harness.link_text(harness.link_for(self.link, p))
            else:
                pinned = f", ranks pinned to cores {self.args.pin}" if self.args.pin else ""
                found[p] = (f"shared memory on {socket.gethostname()} ({os.cpu_count()} "
                            f"cores){pinned}")
        return found

    def heading(self):
        lines = [f"Tuned by scripts/tune.py for {self.context.library} at {self.context.started}"]
        counts = sorted(self.context.profile)
        for p in counts:
            lines.append(f"{p} processes: {self.context.profile[p]}")
        return lines

    # ---------------------------------------------------------------- launches

    def elapsed(self):
        return self.clock() - self.start

    def say(self, message):
        harness.sweep.say(message, NAME)

    def probed(self, block, variant, iterations, scratch):
        """One launch under the collective probe: its times and every rank's records."""
        directory = tempfile.mkdtemp(dir=scratch)
        times = self.launcher.run(variant, block.processes, block.group, iterations,
                                  probe.probe_words(self.args.probe, directory))
        return times, probe.read_records(directory, ranks=block.processes)

    def pilot(self, scratch):
        progress = harness.Progress(len(self.blocks), NAME)
        for i, block in enumerate(self.blocks):
            progress.show(i, f"pilot, {block.units([block.default])[0]}", 0)
            if self.probing:
                times, records = self.probed(block, block.default, 1, scratch)
                self.baseline += records
            else:
                times = self.launcher.run(block.default, block.processes, block.group, 1)
            block.iterations = plan.iterations(block, self.args.iterations, times)
        harness.Progress.clear()
        self.context.launches["pilot"] = len(self.blocks)

    def rounds(self):
        by_unit = {(b.operation, b.processes, b.group): b.iterations for b in self.blocks}
        return harness.Rounds(lambda u: self.launcher.run(
            u.variant, u.processes, u.group,
            by_unit[(u.variant.operation, u.processes, u.group)]), self.clock)

    def budget_left(self, share=1.0):
        return max(0.0, self.args.budget * share - self.elapsed())

    def measure(self):
        rule = measuring.TuneRule(self.blocks, self.args.threshold)
        rounds = self.rounds()
        units = [u for b in self.blocks for u in b.units()]
        self.say(f"measuring {len(units)} kinds of launch (the default, {self.forced_count()} "
                 f"forced algorithms and the hand-written routines per group of sizes) in "
                 f"{harness.clock(self.budget_left(MEASURING_SHARE))} at most; launch order "
                 f"seed {self.seed}")
        outcome = harness.settle(rounds, units, rule, INITIAL_ROUNDS,
                                 self.budget_left(MEASURING_SHARE), random.Random(self.seed),
                                 harness.Progress(name=NAME))
        self.context.launches["measuring"] = outcome.launches
        self.context.budget_spent = outcome.budget_spent
        self.context.open_cells = sum(len(members) for _, members in rule.open_cells())
        if outcome.budget_spent:
            self.say(f"the measuring's share of the budget is spent with "
                     f"{harness.plural(self.context.open_cells, 'comparison')} open: their "
                     "cells keep the default")
        self.cells = measuring.cells(self.blocks, rounds.samples, rule,
                                     decisions.message_bytes, self.args.threshold)
        self.name_defaults(rounds.samples)

    def forced_count(self):
        return len({v for b in self.blocks for v in b.forced})

    def name_defaults(self, samples):
        by_key = {c.key: c for c in self.cells}
        for block in self.blocks:
            for cell in block.cells:
                result = by_key[cell]
                if self.probing:
                    result.default_algorithm = probe.ran_text(self.baseline, *cell[:2],
                                                              result.bytes)
                    result.named_by = "probe"
                else:
                    result.default_algorithm = measuring.ALIKE_JOIN.join(
                        measuring.alike(block, cell, samples, self.args.threshold)) or \
                        measuring.NONE_ALIKE
                    result.named_by = "timing"

    # ---------------------------------------------------------------- files

    def table(self):
        table = decisions.DecisionTable(self.args.mpi)
        for c in self.cells:
            table.set(c.operation, c.processes, c.elements, DEFAULT if c.reverted else c.chosen)
        return table

    def write_files(self, table):
        path = outputs.write_selection(self.args.out, table, self.catalogue, self.heading(),
                                       self.own_tree)
        self.context.files = [os.path.basename(path), envfile.FILE_NAME]
        return path

    def prove(self, table, scratch):
        """Open MPI: the probe shows the file's algorithm ran in every cell, or TuneError."""
        settings = envfile.settings(self.args.out)
        records = []
        progress = harness.Progress(len(self.blocks), NAME)
        for i, block in enumerate(self.blocks):
            tuned = plan.tuned_variant(block.operation, settings)
            progress.show(i, f"proving the file in force, {block.units([tuned])[0]}", 0)
            records += self.probed(block, tuned, 1, scratch)[1]
        harness.Progress.clear()
        self.context.launches["proof"] = self.context.launches.get("proof", 0) + len(self.blocks)
        verdict = probe.check_in_force(table, self.catalogue, records, self.baseline)
        if table.is_default():
            self.context.in_force = ("the file keeps the library's own choice everywhere, "
                                     "and the library's calls ran as without it")
            if verdict.wrong:
                raise harness.TuneError(verdict.summary())
            return verdict
        if not verdict.in_force:
            raise harness.TuneError(verdict.summary())
        self.context.in_force = verdict.summary()
        return verdict

    # ---------------------------------------------------------------- validation

    def validate(self, table):
        settings = envfile.settings(self.args.out)
        pairs = validation.pairs(self.blocks, settings, table, not self.probing)
        rule = validation.ValidationRule(pairs, table, self.args.threshold)
        rounds = self.rounds()
        units = [u for pair in pairs for u in pair.units()]
        self.say(f"validating: the library's call with and without the file, "
                 f"{len(self.cells)} cells, in {harness.clock(self.budget_left())} at most")
        outcome = harness.settle(rounds, units, rule, validation.VALIDATION_ROUNDS,
                                 self.budget_left(), random.Random(self.seed + 1),
                                 harness.Progress(name=NAME))
        self.context.launches["validating"] = outcome.launches
        by_key = {c.key: c for c in self.cells}
        reverted = validation.record(by_key, pairs, rounds.samples, self.args.threshold)
        if not self.probing:
            proof = validation.timing_proof(by_key, pairs, rounds.samples, self.args.threshold)
            if proof.chosen:
                if not proof.in_force and proof.against:
                    raise harness.TuneError(proof.summary())
                self.context.in_force = proof.summary()
            else:
                self.context.in_force = "the file keeps the library's own choice everywhere"
        return reverted

    # ---------------------------------------------------------------- the run

    def run(self):
        # The probe's records are written where the ranks run: on a real cluster's nodes
        # only a directory they share reaches back here, so there under --out.
        remote = self.launcher.path.remote
        scratch = tempfile.mkdtemp(prefix=".tune-probe-", dir=self.args.out if remote else None)

        def publish():
            """The files of the choices as they stand, proven in force where the probe can."""
            table = self.table()
            self.write_files(table)
            if self.probing:
                self.prove(table, scratch)
            return table

        try:
            self.pilot(scratch)
            self.measure()
            reverted = self.validate(publish())
            if reverted:
                self.say(f"{harness.plural(len(reverted), 'rule')} slower with the file beyond "
                         f"noise revert to the default ({report.where(reverted[0])}); the file is "
                         "written again")
                publish()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        self.context.seconds = self.elapsed()
        self.context.load.append(load_average())
        return self.finish()

    def finish(self):
        out = self.args.out
        report.write_csv(os.path.join(out, report.CSV_NAME), self.cells, self.link)
        self.context.save(out)
        # The report and the summary from the CSV as written, so that they read the same
        # as the tuning report's, which draws them from the files.
        cells = report.read_csv(os.path.join(out, report.CSV_NAME))
        plots = report.plot(cells, out, self.context) if harness.have_gnuplot() else []
        report.write_markdown(os.path.join(out, report.MARKDOWN_NAME), cells, self.context,
                              plots)
        lines = report.summary_lines(cells) + [self.context.in_force]
        lines.append(f"took {harness.clock(self.context.seconds)}; wrote "
                     + ", ".join(os.path.join(out, name) for name in self.context.files
                                 + [report.CSV_NAME, report.MARKDOWN_NAME] + plots))
        return lines
