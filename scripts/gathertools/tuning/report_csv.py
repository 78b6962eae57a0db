"""A tuning run's files: tuning.csv (every cell) and run.json (the run's circumstances,
from which tuning.md can be drawn again), written and read back."""
import csv
import json
import math
import os
from dataclasses import dataclass, field
from typing import Any

from gathertools.bench import stats
from gathertools.lab.cluster import LINK_FIELDS, link_for
from gathertools.model.bounds import BUSY_POLL, YIELD
from . import validation
from .environment import YIELD_SETTING
from .decisions import DEFAULT
from .measuring import Cell, Figure

# A comparison of two figures: the statistics' own, or one read back from the CSV (Ratio).
Compared = Any

CSV_NAME = "tuning.csv"
MARKDOWN_NAME = "tuning.md"
RUN_NAME = "run.json"
DEFAULT_WORD = "default"
CSV_FIELDS = (
    "operation", "processes", "elements", "bytes", "default_algorithm", "default_named_by",
    "chosen_algorithm", "default_median_ms", "default_ci_low_ms", "default_ci_high_ms",
    "default_launches", "chosen_median_ms", "chosen_ci_low_ms", "chosen_ci_high_ms",
    "chosen_launches", "gain", "gain_low", "gain_high", "fastest_forced",
    "fastest_forced_median_ms", "fastest_forced_gain", "fastest_forced_gain_low",
    "fastest_forced_gain_high", "fastest_forced_verdict", "best_routine",
    "best_routine_median_ms", "best_routine_ci_low_ms", "best_routine_ci_high_ms",
    "routine_over_library", "routine_over_library_low", "routine_over_library_high", "room",
    "untuned_median_ms", "untuned_ci_low_ms", "untuned_ci_high_ms", "untuned_launches",
    "tuned_median_ms", "tuned_ci_low_ms", "tuned_ci_high_ms", "tuned_launches",
    "validated_gain", "validated_gain_low", "validated_gain_high", "validation", "reverted")


@dataclass
class Context:
    """The circumstances of a run, as run.json keeps them."""
    library: str
    mpi: str
    title: str                  # where it was tuned, in a few words
    profile: dict               # processes -> the profile in words
    link: dict | None = None    # the test cluster's link profile (cluster.LINK_FIELDS)
    cluster: str = ""
    started: str = ""           # UTC
    seconds: float = 0.0
    launches: dict = field(default_factory=dict)   # phase -> launches
    budget: float = 0.0
    budget_spent: bool = False
    open_cells: int = 0
    load: list = field(default_factory=list)       # [before, after]: load averages
    threshold: float = stats.THRESHOLD
    seed: int = 0
    in_force: str = ""          # the proof's one line
    pin: str = ""
    files: list = field(default_factory=list)
    transport: str = ""         # the transport the launches used, in words
    settings: dict = field(default_factory=dict)         # the transport settings taken
    caller_settings: dict = field(default_factory=dict)  # the caller's, kept in env.sh
    settings_reverted: bool = False
    trials: list = field(default_factory=list)           # transport.Trial records
    comparisons: int = 0        # algorithm against default, in one launch each

    @property
    def waiting(self) -> str:
        """How the launches' waiting ranks waited: they yield across a test cluster (its
        launcher sets it) or where the settings say so, else they poll (Open MPI's default
        where every process has a core, as the tuner's launches here do)."""
        settings = dict(self.caller_settings, **self.settings)
        return YIELD if self.link or settings.get(YIELD_SETTING) == "1" else BUSY_POLL

    def save(self, directory: str) -> None:
        path = os.path.join(directory, RUN_NAME)
        with open(path + ".partial", "w") as f:
            json.dump(self.__dict__, f, indent=1)
        os.replace(path + ".partial", path)

    @staticmethod
    def load_from(directory: str) -> "Context":
        with open(os.path.join(directory, RUN_NAME)) as f:
            data = json.load(f)
        data["profile"] = {int(k): v for k, v in data["profile"].items()}
        return Context(**data)


def number(x: float | None, digits: int = 6) -> str:
    return "" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def figure_fields(prefix: str, f: Figure | None, launches: bool = True) -> dict:
    found: dict[str, object] = {f"{prefix}_median_ms": number(f.median) if f else "",
             f"{prefix}_ci_low_ms": number(f.low) if f else "",
             f"{prefix}_ci_high_ms": number(f.high) if f else ""}
    if launches:
        found[f"{prefix}_launches"] = f.launches if f else ""
    return found


def comparison_fields(prefix: str, c: Compared | None) -> dict[str, str]:
    return {prefix: number(c.ratio, 4) if c else "",
            f"{prefix}_low": number(c.low, 4) if c else "",
            f"{prefix}_high": number(c.high, 4) if c else ""}


def validation_word(cell: Cell) -> str:
    c = cell.validated
    if c is None:
        return ""
    return validation.verdict_word(c)


def csv_row(cell: Cell) -> dict:
    row = {"operation": cell.operation, "processes": cell.processes, "elements": cell.elements,
           "bytes": cell.bytes, "default_algorithm": cell.default_algorithm,
           "default_named_by": cell.named_by,
           "chosen_algorithm": DEFAULT_WORD if cell.chosen is DEFAULT else cell.chosen}
    row.update(figure_fields("default", cell.default))
    chosen = cell.default if cell.chosen is DEFAULT else cell.chosen_figure
    row.update(figure_fields("chosen", chosen))
    row.update(comparison_fields("gain", cell.gain))
    if cell.chosen is DEFAULT:
        row["gain"] = "1.0000"
    row.update({"fastest_forced": cell.best_library,
                "fastest_forced_median_ms": number(cell.best_library_figure.median)
                if cell.best_library_figure else ""})
    row.update(comparison_fields("fastest_forced_gain", cell.best_library_gain))
    row["fastest_forced_verdict"] = cell.best_library_verdict or (
        stats.UNDECIDED if cell.best_library else "")
    row["best_routine"] = cell.best_routine
    row.update(figure_fields("best_routine", cell.best_routine_figure, launches=False))
    row.update(comparison_fields("routine_over_library", cell.routine_over_library))
    row["room"] = int(cell.room) if cell.best_routine else ""
    row.update(figure_fields("untuned", cell.untuned))
    row.update(figure_fields("tuned", cell.tuned))
    row.update(comparison_fields("validated_gain", cell.validated))
    row["validation"] = validation_word(cell)
    row["reverted"] = int(cell.reverted)
    return row


def write_csv(path: str, cells: list[Cell], link: dict | None = None) -> None:
    fields = CSV_FIELDS + (LINK_FIELDS if link else ())
    with open(path + ".partial", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        for cell in cells:
            row = csv_row(cell)
            if link:
                row.update(link_for(link, cell.processes) or {})
            writer.writerow(row)
    os.replace(path + ".partial", path)


class Ratio:
    """A comparison read back from the CSV: ratio, low, high and the verdict."""

    def __init__(self, ratio: float, low: float, high: float, verdict: str = "") -> None:
        self.ratio, self.low, self.high, self.verdict = ratio, low, high, verdict

    @property
    def faster(self) -> bool:
        return self.verdict == stats.FASTER

    @property
    def slower(self) -> bool:
        return self.verdict == stats.SLOWER

    @property
    def settled(self) -> bool:
        return self.verdict not in ("", stats.UNDECIDED)


def read_csv(path: str) -> list[Cell]:
    """The Cells of a tuning.csv."""
    def value(row, key):
        return float(row[key]) if row.get(key) not in (None, "") else math.nan

    def fig(row, prefix):
        if not row.get(f"{prefix}_median_ms"):
            return None
        launches = row.get(f"{prefix}_launches")
        return Figure(value(row, f"{prefix}_median_ms"), value(row, f"{prefix}_ci_low_ms"),
                      value(row, f"{prefix}_ci_high_ms"), int(launches) if launches else 0)

    def ratio(row, prefix, verdict=""):
        if not row.get(prefix):
            return None
        return Ratio(value(row, prefix), value(row, f"{prefix}_low"), value(row, f"{prefix}_high"),
                     verdict)

    cells = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            chosen = row["chosen_algorithm"]
            cell = Cell(row["operation"], int(row["processes"]), int(row["elements"]),
                        int(row["bytes"]), fig(row, "default"), row["default_algorithm"],
                        row["default_named_by"], DEFAULT if chosen == DEFAULT_WORD else chosen)
            if cell.chosen is not DEFAULT:
                cell.chosen_figure = fig(row, "chosen")
                cell.gain = ratio(row, "gain", stats.FASTER)
            cell.best_library = row["fastest_forced"]
            if row["fastest_forced_median_ms"]:
                cell.best_library_figure = Figure(value(row, "fastest_forced_median_ms"),
                                                  math.nan, math.nan, 0)
            cell.best_library_gain = ratio(row, "fastest_forced_gain")
            cell.best_library_verdict = row["fastest_forced_verdict"]
            cell.best_routine = row["best_routine"]
            cell.best_routine_figure = fig(row, "best_routine")
            cell.routine_over_library = ratio(row, "routine_over_library")
            cell.room = row["room"] == "1"
            cell.untuned, cell.tuned = fig(row, "untuned"), fig(row, "tuned")
            cell.validated = ratio(row, "validated_gain", row["validation"])
            cell.reverted = row["reverted"] == "1"
            cells.append(cell)
    return cells

