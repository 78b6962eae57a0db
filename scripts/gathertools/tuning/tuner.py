"""One tuning run, in its order, every launch in the application's environment
(environment.py):

1. pilot: one launch of one call of the library's default per block (under the collective
   probe with Open MPI: what the default runs in every cell), which also sets how many
   iterations gather's launches of the hand-written routines time;
2. transport: the job-wide settings of the transport (transport.py), each value of an axis
   launched alternately with the settings taken so far, every algorithm in every launch;
3. measuring: gather_paired launches of the default and every algorithm of the library in
   each cell, under the settings taken, until each comparison is decided
   (inlaunch.PairedRule) or MEASURING_SHARE of the budget is spent; the choice per cell;
   then the hand-written routines, launch by launch against the library's default and the
   choice (measuring.TuneRule), for the room the library leaves;
4. the files (the library's selection file, env.sh), then, with Open MPI, the proof under
   the probe that a plain client under env.sh runs the file's algorithm in every cell;
5. validation: the client from a clean shell with and without env.sh, interleaved
   (validation.ValidationRule), in the rest of the budget; a rule under which the client is
   slower beyond noise reverts, and so do the settings (with every rule chosen under them)
   where a cell without a rule is slower; the files are written and proven again;
6. the report: tuning.csv, tuning.md, run.json and the plots.

A file that is not in force is a TuneError: one line, exit status 1.
"""
import dataclasses
import os
import random
import shutil
import socket
import tempfile
import time

from gathertools.bench import console, stats
from gathertools.bench.console import Progress, clock
from gathertools.bench.measure import Outcome, Rounds, settle
from gathertools.bench.registry import TITLES
from gathertools.bench.tables import plural
from gathertools.lab import cluster
from gathertools.lab.cluster import link_for, link_text
from . import (algorithms, decisions, envfile, environment, harness, inlaunch, measuring, outputs,
               plan, probe, programs, report_csv, report_markdown, report_plots, transport,
               validation)
from .decisions import DEFAULT

# The share of the budget the measuring may spend; the validation has the rest. Of the
# measuring's share the transport settings may spend TRANSPORT_SHARE.
MEASURING_SHARE = 0.7
TRANSPORT_SHARE = 0.3
# Rounds of every routine before the first decision (the sweep's default).
INITIAL_ROUNDS = 3
# Seconds the timed calls of one size of a gather_paired or gather_client launch take at
# most (the programs stop there by their own clock, which holds on a loaded machine too,
# where the pilot's one call says little); the most calls (the programs' default).
PAIRED_SECONDS = 0.5
CLIENT_SECONDS = 0.25
MOST_CALLS = 200
NAME = "tune"


def load_average():
    """The load averages over 1, 5 and 15 minutes."""
    return cluster.load_average(3) or "?"


class Tuner:
    def __init__(self, args, launch, tools, catalogue, registry, routines, own_tree=None,
                 link=None):
        # args: the parsed options; launch: their launch configuration (the application's
        # environment); tools: the programs it launches (programs.TunerPrograms).
        self.args = args
        self.tools = tools
        self.catalogue = catalogue
        self.own_tree = own_tree
        self.link = link
        self.launcher = programs.TunerLauncher(launch)
        self.blocks = plan.blocks(args.operations, args.np, args.sizes, catalogue, registry,
                                  routines)
        self.probing = args.mpi == algorithms.OPENMPI
        self.clock = time.monotonic
        self.start = self.clock()
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(
            1, 1000000)
        self.baseline = []        # the probe's records of the default, without the file
        self.cells = []
        # The caller's own settings of the libraries, which every launch ran with.
        self.caller = environment.library_settings(self.launcher.environment)
        self.taken = {}           # the transport settings taken
        self.trials = []
        self.measuring_launch_seconds = 0.0   # the mean of the measuring's launches
        across = bool(args.cluster) or self.launcher.path.remote
        self.context = report_csv.Context(
            registry.library, args.mpi, self.title(), self.profile(), link, args.cluster or "",
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), budget=args.budget,
            load=[load_average()], threshold=args.threshold, seed=self.seed,
            pin=args.pin or "")
        self.context.transport = transport.transport_text(
            args.mpi, across, self.launcher.environment, self.launcher.path.kind == "cluster")
        self.axes = transport.axes_for(args.mpi, across)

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
                found[p] = "across " + link_text(link_for(self.link, p))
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
        console.say(message, NAME)

    def probed(self, block, variant, iterations, scratch):
        """One launch under the collective probe: its times and every rank's records."""
        directory = tempfile.mkdtemp(dir=scratch)
        times = self.launcher.run(variant, block.processes, block.group, iterations,
                                  probe.probe_words(self.tools.probe, directory))
        return times, probe.read_records(directory, ranks=block.processes)

    def pilot(self, scratch):
        progress = Progress(len(self.blocks), NAME)
        for i, block in enumerate(self.blocks):
            progress.show(i, f"pilot, {block.units([block.default])[0]}", 0)
            if self.probing:
                times, records = self.probed(block, block.default, 1, scratch)
                self.baseline += records
            else:
                times = self.launcher.run(block.default, block.processes, block.group, 1)
            block.iterations = plan.iterations(block, self.args.iterations, times)
        Progress.clear()
        self.context.launches["pilot"] = len(self.blocks)

    def budget_left(self, share=1.0):
        return max(0.0, self.args.budget * share - self.elapsed())

    # ---------------------------------------------------------------- candidates

    def library_numbers(self, operation):
        """{algorithm name: the number gather_paired takes}: Open MPI's coll tuned numbers;
        MPICH's from gather_paired --list, so that no value the library cannot name is
        ever asked for."""
        if self.args.mpi == algorithms.OPENMPI:
            return {a.name: a.number for a in self.catalogue.by_operation.get(operation, {})
                    .values()}
        out = self.launcher.run_program(1, [self.tools.paired, "--list", operation], {},
                                        lambda text: False)
        return listed_numbers(out)

    def candidates(self):
        """{cell: {candidate word: choice}} of every cell with an algorithm to time."""
        numbers = {op: self.library_numbers(op) for op in self.args.operations}
        found = {}
        for block in self.blocks:
            for cell in block.cells:
                op, p, n = cell
                words = candidate_words([a for a in block.forced.values()], numbers[op])
                if words and decisions.message_bytes(op, p, n) > 0:
                    found[cell] = words
        return found

    def paired_settings(self):
        return programs.DYNAMIC_RULES if self.args.mpi == algorithms.OPENMPI else {}

    def paired_rounds(self, seconds):
        settings = self.paired_settings()
        return inlaunch.PairedRounds(lambda group: self.launcher.paired(
            self.tools.paired, group, MOST_CALLS, seconds, settings), self.clock)

    def measuring_rounds(self, rule):
        """The measuring's launches: each times, size by size, the default and only the
        candidates of the cell still undecided (a decision stands, so a decided one needs
        no launch more), and leaves out the sizes with none."""
        settings = self.paired_settings()

        def launch(group):
            members = [dataclasses.replace(m, candidates=open_now) for m in group.members
                       if (open_now := rule.open_candidates(m))]
            return self.launcher.paired(
                self.tools.paired, dataclasses.replace(group, members=tuple(members or
                                                                            group.members)),
                MOST_CALLS, PAIRED_SECONDS, settings)
        return inlaunch.PairedRounds(launch, self.clock)

    # ---------------------------------------------------------------- transport

    def search_transport(self, cells):
        """Takes the job-wide settings axis by axis (transport.py)."""
        if not self.axes or not cells:
            return
        cells = transport.search_cells(cells, decisions.message_bytes)
        share_end = self.elapsed() + self.budget_left(MEASURING_SHARE) * TRANSPORT_SHARE
        for i, (axis, values) in enumerate(self.axes):
            base = transport.frozen(self.taken)
            tried = [transport.frozen(dict(self.taken, **v)) for v in values]
            rule = transport.SettingRule({c: tuple(w) for c, w in cells.items()}, base, tried,
                                         self.args.threshold)
            rounds = self.paired_rounds(PAIRED_SECONDS * transport.CALLS_SHARE)
            units = programs.paired_groups(rule.unit(c, v) for c in cells
                                           for v in [base] + tried)
            left = max(0.0, share_end - self.elapsed()) / (len(self.axes) - i)
            self.say(f"transport: {axis}, {len(tried)} values against the settings taken "
                     f"({programs.settings_text(base)}), {len(units)} kinds of launch in "
                     f"{clock(left)} at most")
            end = self.elapsed() + left
            launched = self.one_round(rounds, units, end, "transport", self.seed + 10 + i)
            if len(launched) < len(units):
                self.context.launches["transport"] = self.context.launches.get(
                    "transport", 0) + rounds.launches
                self.say(f"transport: {axis}: one round of its {len(units)} launches takes more "
                         f"than {clock(left)} (a launch took "
                         f"{clock(rounds.elapsed() / max(1, rounds.launches))}); not "
                         "searched, the settings taken stay")
                continue
            outcome = self.settle_until(rounds, units, inlaunch.GroupedRule(rule, units),
                                        INITIAL_ROUNDS - 1, end, self.seed + 10 + i)
            self.context.launches["transport"] = self.context.launches.get("transport", 0) \
                + outcome.launches

            def names(cell, word, cell_words=cells):
                return "default" if word in (None, programs.DEFAULT_CANDIDATE) \
                    else cell_words[cell][word]

            trials = transport.choose(rule, rounds.samples, axis, names)
            self.trials += trials
            for t in trials:
                if t.taken:
                    self.taken = dict(t.settings)
                    self.say(f"transport: taking {programs.settings_text(transport.frozen(t.settings))}"
                             f" (faster beyond noise in {t.faster} of {len(cells)} cells, slower "
                             "in none)")

    # ---------------------------------------------------------------- measuring

    def measure(self):
        cells = self.candidates()
        self.search_transport(cells)
        settings = transport.frozen(self.taken)
        units = {cell: programs.PairedUnit(*cell, tuple(words), settings)
                 for cell, words in cells.items()}
        rule = inlaunch.PairedRule(units.values(), self.args.threshold)
        rounds = self.measuring_rounds(rule)
        groups = programs.paired_groups(units.values())
        self.say(f"measuring {len(units)} cells in {plural(len(groups), 'kind')} of launch "
                 f"(the default and every algorithm, "
                 f"{sum(len(w) for w in cells.values())} comparisons) under "
                 f"{programs.settings_text(settings)}, in "
                 f"{clock(self.budget_left(MEASURING_SHARE))} at most; launch order "
                 f"seed {self.seed}")
        share_end = self.elapsed() + self.budget_left(MEASURING_SHARE)
        kept = self.first_round(rounds, groups, share_end)
        outcome = self.settle_until(rounds, kept, inlaunch.GroupedRule(rule, kept),
                                    inlaunch.INITIAL_ROUNDS - 1, share_end, self.seed)
        self.context.launches["measuring"] = outcome.launches
        self.measuring_launch_seconds = outcome.seconds / max(1, outcome.launches)
        self.context.open_cells = sum(len(members) for _, members in rule.open_cells())
        # Comparisons left open by cells the first round dropped (their launches to the
        # first look did not fit) are open for want of budget too.
        self.context.budget_spent = outcome.budget_spent or self.context.open_cells > 0
        self.context.comparisons = sum(len(w) for w in cells.values())
        if outcome.budget_spent:
            self.say(f"the measuring's share of the budget is spent with "
                     f"{plural(self.context.open_cells, 'comparison')} open: their "
                     "cells keep the default")
        self.cells = []
        for block in self.blocks:
            for cell in block.cells:
                unit = units.get(cell)
                self.cells.append(paired_cell(cell, unit, cells.get(cell, {}),
                                              rounds.samples.get(unit, []) if unit else [],
                                              rule, self.args.threshold))
        self.name_defaults()
        self.measure_routines()

    def one_round(self, rounds, units, end, what, seed):
        """One launch of every unit, in shuffled order, while the run's elapsed seconds are
        below end: the rounds that follow (settle) always complete their first, which on a
        loaded machine (a launch of seconds) ran far past a share of the budget. Returns
        the units launched."""
        order = list(units)
        random.Random(seed).shuffle(order)
        progress = Progress(len(order), NAME)
        for i, unit in enumerate(order):
            if self.elapsed() >= end:
                break
            progress.show(i, f"{what}, first round, {unit}", rounds.time_left(order[i:]))
            rounds.run(unit)
        Progress.clear()
        return [u for u in order if u in rounds.durations]

    def settle_until(self, rounds, units, rule, initial, end, seed):
        """The rounds after one_round's (settle) until the run's elapsed seconds
        reach end. settle always completes its first round: where that round would not fit
        (going by each unit's last launch), it is not started, and the launches so far are
        all (the rule looks at them once, as settle would at the budget's end)."""
        if units and rounds.time_left(units) <= end - self.elapsed():
            return settle(rounds, units, rule, initial,
                                  rounds.elapsed() + max(0.0, end - self.elapsed()),
                                  random.Random(seed), Progress(None, NAME))
        rule.update(rounds.samples, None)
        return Outcome(rounds.launches, 1, rounds.elapsed(), False, bool(units),
                       list(units))

    def first_round(self, rounds, units, share_end):
        """One launch of every unit; then the units whose launches to the first look fit in
        the measuring's share, the cheapest per comparison first: a comparison decides
        nothing before that look (inlaunch.INITIAL_ROUNDS launches), so on a machine too
        slow for every cell to get there the budget goes to the cells that can. The others
        keep the default, and the tuner says so."""
        launched = self.one_round(rounds, units, share_end, "measuring", self.seed)
        rest = max(0.0, share_end - self.elapsed())
        kept, needed = [], 0.0
        for unit in sorted(launched, key=lambda u: rounds.durations[u] / u.comparisons):
            more = (inlaunch.INITIAL_ROUNDS - 1) * rounds.durations[unit]
            if needed + more > rest:
                break
            kept.append(unit)
            needed += more
        if len(kept) < len(units):
            left = sum(u.comparisons for u in units if u not in kept)
            self.say(f"measuring: the {inlaunch.INITIAL_ROUNDS} launches a comparison needs fit "
                     f"for {len(kept)} of {len(units)} kinds of launch in {clock(rest)} (a launch "
                     f"took {clock(rounds.elapsed() / max(1, rounds.launches))}); the "
                     f"other cells' {plural(left, 'comparison')} stay open and keep the "
                     "default")
        # In the order of the units given, as settle shuffles them itself.
        return [u for u in units if u in kept]

    def measure_routines(self):
        """The hand-written routines, launch by launch, against the library's default and
        the cell's choice forced: room where a routine beats both beyond noise."""
        by_key = {c.key: c for c in self.cells}
        blocks = []
        for block in self.blocks:
            if not block.hand:
                continue
            chosen = {by_key[c].chosen for c in block.cells} - {DEFAULT}
            forced = {v: a for v, a in block.forced.items() if a.name in
                      {algorithms.split_choice(name)[0] for name in chosen}}
            blocks.append(plan.Block(block.operation, block.processes, block.group,
                                     block.default, forced, block.hand, block.iterations))
        if not blocks:
            return
        units = [u for b in blocks for u in b.units()]
        # The rounds before the first look must fit, or the launches decide nothing (and
        # the first round, which always completes, would run into the validation's share).
        first = max(INITIAL_ROUNDS, stats.decidable_launches(stats.look_alpha(1)))
        needed = first * len(units) * self.measuring_launch_seconds
        if needed >= self.budget_left(MEASURING_SHARE):
            self.say(f"hand-written routines: {first} rounds of {len(units)} launches take about "
                     f"{clock(needed)}, {clock(self.budget_left(MEASURING_SHARE))}"
                     " left of the measuring's share of the budget; not timed")
            return
        rule = measuring.TuneRule(blocks, self.args.threshold)
        for b in blocks:
            for cell in b.cells:
                for v in b.forced:
                    rule.verdicts[(cell, v)] = measuring.FASTER
        by_unit = {(b.operation, b.processes, b.group): b.iterations for b in blocks}
        rounds = Rounds(lambda u: self.launcher.run(
    u.variant, u.processes, u.group, by_unit[(u.variant.operation, u.processes,
                                              u.group)]), self.clock)
        self.say(f"hand-written routines: {len(units)} kinds of launch, in "
                 f"{clock(self.budget_left(MEASURING_SHARE))} at most")
        outcome = settle(rounds, units, rule, INITIAL_ROUNDS,
                         self.budget_left(MEASURING_SHARE), random.Random(self.seed + 2),
                         Progress(None, NAME))
        self.context.launches["routines"] = outcome.launches
        for found in measuring.cells(blocks, rounds.samples, rule, decisions.message_bytes,
                                     self.args.threshold):
            cell = by_key[found.key]
            cell.best_routine, cell.best_routine_figure = found.best_routine, found.best_routine_figure
            cell.routine_over_library, cell.room = found.routine_over_library, found.room

    def name_defaults(self):
        for result in self.cells:
            if self.probing:
                result.default_algorithm = probe.ran_text(self.baseline, *result.key[:2],
                                                          result.bytes)
                result.named_by = "probe"
            else:
                result.named_by = "timing"

    # ---------------------------------------------------------------- files

    def table(self):
        table = decisions.DecisionTable(self.args.mpi)
        for c in self.cells:
            table.set(c.operation, c.processes, c.elements, DEFAULT if c.reverted else c.chosen)
        return table

    def others(self):
        """What env.sh puts in force besides the files: the caller's settings, then the
        transport settings taken."""
        return dict(self.caller, **self.taken)

    def write_files(self, table):
        path = outputs.write_selection(self.args.out, table, self.catalogue, self.heading(),
                                       self.own_tree, self.others())
        self.context.files = [os.path.basename(path), envfile.FILE_NAME]
        self.context.settings = dict(self.taken)
        self.context.caller_settings = dict(self.caller)
        return path

    def env_file(self):
        return os.path.join(os.path.abspath(self.args.out), envfile.FILE_NAME)

    def prove(self, table, scratch):
        """Open MPI: the probe shows that the client under env.sh ran the file's algorithm
        in every cell, or TuneError."""
        records = []
        groups = {}    # (operation, processes) -> sizes, one launch each
        for cell in self.cells:
            op, p, n = cell.key
            groups.setdefault((op, p), []).append(n)
        progress = Progress(len(groups), NAME)
        for i, ((op, p), sizes) in enumerate(groups.items()):
            progress.show(i, f"proving the file in force, client {TITLES[op]} on {p}", 0)
            directory = tempfile.mkdtemp(dir=scratch)
            self.launcher.client(self.tools.client, op, p, sizes, 1, self.env_file(),
                                 probe.probe_words(self.tools.probe, directory))
            records += probe.read_records(directory, ranks=p)
        Progress.clear()
        self.context.launches["proof"] = self.context.launches.get("proof", 0) + len(groups)
        verdict = probe.check_in_force(table, self.catalogue, records, self.baseline)
        if table.is_default():
            self.context.in_force = ("the file keeps the library's own choice everywhere, "
                                     "and the library's calls ran as without it")
            if verdict.wrong:
                raise harness.TuneError(verdict.summary())
            return verdict
        # Rules that name the library's own choice (a tie the timing could not tell from a
        # gain) are harmless: the calls ran as the file says.
        if not (verdict.in_force or verdict.indistinct):
            raise harness.TuneError(verdict.summary())
        self.context.in_force = verdict.summary()
        return verdict

    # ---------------------------------------------------------------- validation

    def client_launch(self, unit):
        """{elements: ms} of one client launch of the unit's sizes."""
        v = unit.variant
        env_file = self.env_file() if v.algorithm else None
        words = [self.tools.client]
        if v.settings:
            # MPICH's algorithm forced on top of env.sh: through env, after the shell.
            words = ["env"] + [f"{k}={value}" for k, value in v.settings] + words
        return self.launcher.client(words[-1], v.operation, unit.processes, unit.group,
                                    MOST_CALLS, env_file, words[:-1], CLIENT_SECONDS)

    def validate(self, table):
        keys = [c.key for c in self.cells]
        pairs = validation.pairs(keys, table, self.catalogue, not self.probing)
        rule = validation.ValidationRule(pairs, table, self.args.threshold, bool(self.taken))
        rounds = Rounds(self.client_launch, self.clock)
        units = [u for pair in pairs for u in pair.units()]
        self.say(f"validating: a plain client from a clean shell with and without env.sh, "
                 f"{len(self.cells)} cells, in {clock(self.budget_left())} at most")
        end = self.elapsed() + self.budget_left()
        launched = self.one_round(rounds, units, end, "validating", self.seed + 1)
        # Only pairs launched both ways go on; the others stay undecided (a rule there
        # keeps the default).
        going = [u for pair in pairs if all(u in launched for u in pair.units())
                 for u in pair.units()]
        if len(going) < len(units):
            missing = sum(len(pair.cells) for pair in pairs if pair.units()[0] not in going)
            self.say(f"validating: one round of {len(units)} launches takes more than the "
                     f"budget left; {plural(missing, 'cell')} not validated")
        outcome = self.settle_until(rounds, going, rule, validation.VALIDATION_ROUNDS - 1, end,
                                    self.seed + 1)
        self.context.launches["validating"] = self.context.launches.get("validating", 0) \
            + outcome.launches
        by_key = {c.key: c for c in self.cells}
        reverted = validation.record(by_key, pairs, rounds.samples, self.args.threshold)
        if self.taken:
            # A cell the file leaves to the library, slower under env.sh: the settings.
            slower = [c for c in self.cells if c.chosen is DEFAULT and c.validated is not None
                      and c.validated.slower]
            if slower:
                self.say(f"the client is slower beyond noise under the settings taken "
                         f"({report_markdown.where(slower[0])}): they revert, and with them "
                         "every rule chosen under them")
                self.taken = {}
                self.context.settings_reverted = True
                for c in self.cells:
                    if c.chosen is not DEFAULT and not c.reverted:
                        c.reverted = True
                        reverted.append(c)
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
                slower = [c for c in reverted if validation.revert_reason(c) == validation.SLOWER]
                undecided = [c for c in reverted
                             if validation.revert_reason(c) == validation.UNDECIDED]
                if slower:
                    self.say(f"{plural(len(slower), 'rule')} under which the client is "
                             "slower beyond noise revert to the default "
                             f"({report_markdown.where(slower[0])})")
                if undecided:
                    self.say(f"{plural(len(undecided), 'rule')} whose validation stayed "
                             "undecided keep the library's own choice "
                             f"({report_markdown.where(undecided[0])})")
                self.say("the files are written again")
                publish()
            elif self.context.settings_reverted:
                publish()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        self.context.seconds = self.elapsed()
        self.context.load.append(load_average())
        self.context.trials = [trial_record(t) for t in self.trials]
        return self.finish()

    def finish(self):
        out = self.args.out
        report_csv.write_csv(os.path.join(out, report_csv.CSV_NAME), self.cells, self.link)
        self.context.save(out)
        # The report and the summary from the CSV as written, so that they read the same
        # as the tuning report's, which draws them from the files.
        cells = report_csv.read_csv(os.path.join(out, report_csv.CSV_NAME))
        plots = report_plots.plot(cells, out, self.context) if harness.have_gnuplot() else []
        report_markdown.write_markdown(os.path.join(out, report_csv.MARKDOWN_NAME), cells,
                                       self.context, plots)
        lines = report_markdown.summary_lines(cells, self.taken) + [self.context.in_force]
        lines.append(f"settings taken: {programs.settings_text(transport.frozen(self.taken))}; "
                     f"transport: {self.context.transport}")
        lines.append(f"took {clock(self.context.seconds)}; wrote "
                     + ", ".join(os.path.join(out, name) for name in self.context.files
                                 + [report_csv.CSV_NAME, report_csv.MARKDOWN_NAME] + plots))
        return lines


def listed_numbers(text):
    """{name: number} of gather_paired --list's "ID NAME" lines."""
    found = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0].isdigit():
            found[words[1]] = int(words[0])
    return found


def candidate_words(algorithms_, numbers):
    """{gather_paired's candidate word: choice} of the algorithms a cell may force, each by
    the number the library gives it (one it does not name is left out), a segmented one
    once per segment size."""
    found = {}
    for a in algorithms_:
        if a.name not in numbers:
            continue
        for choice in algorithms.choices(a):
            segment = algorithms.split_choice(choice)[1]
            word = str(numbers[a.name]) + (f"{algorithms.SEGMENT_JOIN}{segment}" if segment else "")
            found[word] = choice
    return found


def paired_cell(cell, unit, words, launches, rule, threshold):
    """A measuring.Cell from a cell's gather_paired launches."""
    op, p, n = cell
    default = inlaunch.figures(launches, programs.DEFAULT_CANDIDATE)
    result = measuring.Cell(op, p, n, decisions.message_bytes(op, p, n),
                            measuring.figure(default))
    if not launches:
        return result
    gains = {w: inlaunch.compare_ratios(inlaunch.ratios(launches, w), threshold)
             for w in words if inlaunch.ratios(launches, w)}
    chosen = rule.choice(unit, launches)
    if chosen is not None:
        result.chosen = words[chosen]
        result.chosen_figure = measuring.figure(inlaunch.figures(launches, chosen))
        result.gain = gains[chosen]
    if gains:
        best = min(gains, key=lambda w: gains[w].ratio)
        result.best_library = words[best]
        result.best_library_figure = measuring.figure(inlaunch.figures(launches, best))
        result.best_library_gain = gains[best]
        result.best_library_verdict = rule.verdict(unit, best) or ""
        # Where no probe names it: the algorithms the default does not differ from.
        result.default_algorithm = measuring.ALIKE_JOIN.join(
            words[w] for w, g in gains.items() if not g.differ) or measuring.NONE_ALIKE
    return result


def trial_record(t):
    return {"axis": t.axis, "settings": t.settings, "verdict": t.verdict, "faster": t.faster,
            "slower": t.slower, "taken": t.taken,
            "cells": [[list(cell), *values] for cell, values in t.cells.items()]}
