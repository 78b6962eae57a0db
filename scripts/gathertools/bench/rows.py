"""A sweep's rows: one per routine and cell (operation, processes, elements), as the CSV
holds them and the tables read them."""
import csv
import math
from dataclasses import dataclass
from typing import Any, Iterable, Optional

from gathertools.lab.cluster import LINK_FIELDS
from gathertools.model.bounds import bound_fields, read_bound
from . import stats
from .console import BenchError

CSV_FIELDS = ("operation", "type", "form", "processes", "elements", "bytes", "median_ms",
              "min_ms", "max_ms", "ratio_to_library", "runs", "launches", "ci_low_ms",
              "ci_high_ms", "fastest_group")
# The last column: how many of the launches behind a row were still running after their
# results were in and were ended as hung in MPI_Finalize (their results kept).
HANG_FIELD = "finalize_hangs"


@dataclass
class Row:
    """A routine's figure in one cell: the median, smallest and largest of its launches'
    figures, how many launches (runs), the ratio to the library's median in the same cell,
    the 95% interval of the median (nan where the launches are too few for 95%) and whether
    it belongs to the cell's fastest group (None where that is not known: older CSVs); how
    many of its launches hung in MPI_Finalize after their results (finalize_hangs); the
    least time any algorithm could take there (bound), where a profile gives one."""
    operation: str
    type: str
    form: str
    processes: int
    elements: int
    median_ms: float
    min_ms: float
    max_ms: float
    runs: int
    ratio: float = math.nan
    link: Optional[dict] = None     # LINK_FIELDS of a sweep across a test cluster
    ci_low: float = math.nan
    ci_high: float = math.nan
    in_group: Optional[bool] = None
    finalize_hangs: int = 0
    bound: Any = None  # bounds.Bound of the cell from the run's profile; None: no profile

    @property
    def label(self) -> str:
        return ("b_" if self.form == "blocking" else "") + self.type

    @property
    def is_library(self) -> bool:
        return self.type.startswith("mpi")

    @property
    def is_baseline(self) -> bool:
        return self.type == "mpi"

    @property
    def has_interval(self) -> bool:
        return not math.isnan(self.ci_low)

    @property
    def upper_ms(self) -> float:
        """The top of the median's interval, or of the range where there is none."""
        return self.ci_high if self.has_interval else self.max_ms

    def csv(self) -> dict:
        def number(x: float) -> str:
            return "" if math.isnan(x) else f"{x:.6f}"
        return {"operation": self.operation, "type": self.type, "form": self.form,
                "processes": self.processes, "elements": self.elements,
                "bytes": self.elements * 8, "median_ms": f"{self.median_ms:.6f}",
                "min_ms": f"{self.min_ms:.6f}", "max_ms": f"{self.max_ms:.6f}",
                "ratio_to_library": "" if math.isnan(self.ratio) else f"{self.ratio:.4f}",
                "runs": self.runs, "launches": self.runs, "ci_low_ms": number(self.ci_low),
                "ci_high_ms": number(self.ci_high),
                "fastest_group": "" if self.in_group is None else int(self.in_group),
                **(bound_fields(self.bound) if self.bound else {}),
                **(self.link or {}), HANG_FIELD: self.finalize_hangs}


def make_rows(variants: Iterable[Any], operation: str, processes: int, sizes: Iterable[int],
              runs: dict, groups: Optional[dict] = None,
              hangs: Optional[dict] = None) -> list[Row]:
    """The rows of one operation and process count at sizes, from runs {(variant, processes,
    elements): [ms per launch]}; groups {elements: members of the fastest group}; hangs
    {(variant, processes, elements): launches ended in MPI_Finalize}."""
    rows = []
    for n in sizes:
        cell = []
        for v in variants:
            times = runs.get((v, processes, n))
            if times:
                interval = stats.median_interval(times)
                low, high = (interval.low, interval.high) if interval.enough else (math.nan,) * 2
                # Rounded as the CSV holds them, so tables from a CSV read the same.
                cell.append(Row(operation, v.type_word, v.form, processes, n,
                                round(stats.median(times), 6), round(min(times), 6),
                                round(max(times), 6), len(times), ci_low=round(low, 6),
                                ci_high=round(high, 6),
                                in_group=None if groups is None else v in groups.get(n, ()),
                                finalize_hangs=(hangs or {}).get((v, processes, n), 0)))
        base = next((r for r in cell if r.is_baseline), None)
        for r in cell:
            if base and base.median_ms > 0:
                r.ratio = round(r.median_ms / base.median_ms, 4)
        rows.extend(cell)
    return rows


def read_rows(path: str) -> list[Row]:
    """The rows of a sweep's CSV; one from before the intervals and groups reads without."""
    rows = []

    def optional(record, key):
        return float(record[key]) if record.get(key) else math.nan

    try:
        with open(path, newline="") as f:
            for record in csv.DictReader(f):
                group = record.get("fastest_group")
                rows.append(Row(record["operation"], record["type"], record["form"],
                                int(record["processes"]), int(record["elements"]),
                                float(record["median_ms"]), float(record["min_ms"]),
                                float(record["max_ms"]), int(record.get("runs") or 1),
                                float(record["ratio_to_library"] or "nan"),
                                # Sweeps from before the cores and loads lack them.
                                {k: record.get(k) or "" for k in LINK_FIELDS}
                                if record.get("hosts") else None,
                                optional(record, "ci_low_ms"), optional(record, "ci_high_ms"),
                                bool(int(group)) if group else None,
                                int(record.get(HANG_FIELD) or 0), read_bound(record)))
    except (OSError, KeyError, ValueError) as error:
        raise BenchError(f"cannot read {path} as a sweep CSV: {error}")
    return rows
