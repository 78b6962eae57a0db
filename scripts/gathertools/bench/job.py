"""One sweep: its plan, its launches and its rows, written to the CSV as they complete."""
import csv
import random
from dataclasses import dataclass, field

from gathertools.lab.cluster import LINK_FIELDS, LOAD_FIELDS, link_for, load_average
from gathertools.model.bounds import BOUND_FIELDS, rounded
from . import stats
from .console import BenchError, Progress, say
from .launching import LaunchConfig, Launcher
from .measure import FastestGroups, Outcome, Rounds, fixed_rounds, settle
from .plan import build_plan, iterations_for, rotated
from .registry import Registry
from .rows import CSV_FIELDS, HANG_FIELD, make_rows


@dataclass(frozen=True)
class SweepSettings:
    """What one sweep measures and how: its launches (launch), the program's registry, the
    plan (operations, TYPE words, forms, process counts, sizes, calls per launch), the
    repetition (repeats rounds; with until_settled shuffled by seed and bounded by budget
    seconds; threshold), whether every launch verifies (-v), the CSV, the bounds (None:
    no profile), the tool's name on its lines and whether the seed is said."""
    launch: LaunchConfig
    registry: Registry
    operations: tuple
    types: tuple
    forms: tuple
    np: tuple
    sizes: tuple
    csv: str
    iterations: str = "auto"
    repeats: int = 3
    threshold: float = stats.THRESHOLD
    verify: bool = False
    until_settled: bool = False
    budget: float | None = None
    seed: int | None = None
    bounds: object = None
    name: str = "sweep"
    say_seed: bool = True

    @property
    def link(self) -> dict | None:
        return self.launch.link


@dataclass
class Result:
    """A sweep's rows and how many cells they fill; with --until-settled also what settle
    did (outcome), the seed of its order and the groups still open when it stopped
    ([(cell, members)]); how many launches it made and how many of them were ended as hung
    in MPI_Finalize after their results."""
    rows: list
    cells: int = 0
    outcome: Outcome | None = None
    seed: int | None = None
    open_cells: list = field(default_factory=list)
    launches: int = 0
    finalize_hangs: int = 0


class CsvOut:
    """The sweep's CSV, written row by row as cells complete; with the bound of every
    cell where bounds (bounds.Bounds) has a profile for one of processes."""

    def __init__(self, path: str, link: dict | None, bounds=None, processes=()) -> None:
        self.link = link
        self.bounds = bounds if bounds and any(bounds.profile(p) for p in processes) else None
        self.file = open(path, "w", newline="")
        self.writer = csv.DictWriter(
            self.file, fieldnames=CSV_FIELDS + (BOUND_FIELDS if self.bounds else ()) +
            (LINK_FIELDS if link else ()) + (HANG_FIELD,))
        self.writer.writeheader()
        self.file.flush()

    def write(self, rows: list, load: tuple = ("", "")) -> None:
        """The rows of one cell; load (before its first launch, after its last) goes with
        the link profile."""
        for r in rows:
            r.link = link_for(self.link, r.processes)
            if self.bounds:
                r.bound = rounded(self.bounds.of(r.operation, r.processes, r.elements, r.link))
            if r.link:
                r.link.update(zip(LOAD_FIELDS, load))
            self.writer.writerow(r.csv())
        self.file.flush()

    def close(self) -> None:
        self.file.close()


def new_seed() -> int:
    """A seed short enough to type again."""
    return random.SystemRandom().randrange(1, 1000000)


def sweep(settings: SweepSettings, library_variants: list) -> Result:
    """Measures the plan of settings: settings.repeats rounds in rotating order, or with
    until_settled that many rounds in shuffled order (seed, else a new one, said) and then
    rounds of the routines that may still be fastest, within budget seconds. Returns a
    Result."""
    name = settings.name
    units, per_cell, groups, notes = build_plan(settings, library_variants)
    for note in notes:
        say(note, name)
    if not units:
        raise BenchError("nothing to run: every combination was skipped")
    launcher = Launcher(settings.launch, settings.verify)
    # (operation, processes, group) -> [load before the first launch, after the last]
    loads: dict = {}

    def launch(u):
        before = load_average()
        times = launcher.run(u.variant, u.processes, u.group,
                             iterations_for(u.group, settings.iterations))
        key = (u.variant.operation, u.processes, u.group)
        loads[key] = (loads[key][0] if key in loads else before, load_average())
        return times

    rounds = Rounds(launch)
    out = CsvOut(settings.csv, settings.link, settings.bounds, settings.np)
    rule = FastestGroups(units, settings.threshold)
    result = Result([], len(rule.cells))
    written = set()

    def flush_cell(op, p, group, members):
        rows = make_rows(per_cell[(op, p)], op, p, group, rounds.samples, members,
                         launcher.finalize_hangs)
        out.write(rows, loads.get((op, p, group), ("", "")))
        result.rows.extend(rows)
        written.add((op, p, group))

    def once(op, p, group):
        # One decision per cell, at the full level: the plain sweep looks only once.
        members = {}
        for n in group:
            data = {v: rounds.samples.get((v, p, n), []) for v in per_cell[(op, p)]}
            members[n] = set(stats.fastest_group(data, settings.threshold).members)
        return members

    def looked(op, p, group):
        # The groups of the last look, if there was one.
        if not rule.groups:
            return None
        return {n: set(rule.groups[(op, p, n)].members) for n in group}

    def flush_rest(members_of):
        for p in settings.np:
            for op in settings.operations:
                for group in groups:
                    if per_cell[(op, p)] and (op, p, group) not in written:
                        flush_cell(op, p, group, members_of(op, p, group))

    try:
        if settings.until_settled:
            result.seed = new_seed() if settings.seed is None else settings.seed
            if settings.say_seed:
                say(f"launch order shuffled with seed {result.seed} (--seed {result.seed} "
                    f"shuffles alike)", name)
            result.outcome = settle(rounds, units, rule, settings.repeats, settings.budget,
                                    random.Random(result.seed), Progress(None, name))
            result.open_cells = rule.open_cells()
            flush_rest(looked)
        else:
            remaining = {(op, p, group): settings.repeats * len(per_cell[(op, p)])
                         for p in settings.np for op in settings.operations for group in groups}

            def after_launch(unit, _):
                key = (unit.variant.operation, unit.processes, unit.group)
                remaining[key] -= 1
                if remaining[key] == 0:
                    flush_cell(*key, once(*key))

            fixed_rounds(rounds, units, settings.repeats, rotated,
                         Progress(len(units) * settings.repeats, name), after_launch)
    except BaseException:
        # Keep what was measured: rows of the cells not yet complete, from fewer launches,
        # with the groups of the last look where there was one.
        flush_rest(looked if settings.until_settled else once)
        out.close()
        raise
    out.close()
    result.launches, result.finalize_hangs = launcher.launches, launcher.hung_launches
    Progress.clear()
    return result
