"""The launches of one or more configurations summarised per host count: the step's cost in
one-way latencies (the ring's time over its steps, and the bucket's extra steps over the
ring's, which leaves the barrier out), how far the shaper kept up, the launch's time and
the machine's load; the largest count up to which a step costs one latency; Markdown and a
gnuplot plot."""
import csv
import math
import os

from gathertools.bench import stats
from gathertools.bench.console import BenchError
from gathertools.report.gnuplot import data_block, run_gnuplot
from .campaign import FIELDS

# {configuration label: [its figures per host count]} (summary).
Summaries = dict[str, list[dict]]


def read(path: str) -> list[dict[str, str]]:
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as error:
        raise BenchError(f"cannot read {path}: {error}")
    missing = [k for k in ("label", "hosts", "type", "time_ms") if rows and k not in rows[0]]
    if missing:
        raise BenchError(f"{path} is not a step-cost CSV (no {missing[0]} column)")
    return rows


def header(path: str) -> list[str]:
    with open(path, newline="") as f:
        return next(csv.reader(f), [])


def write(path: str, rows: list[dict]) -> None:
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)


def summary(rows: list[dict[str, str]]) -> Summaries:
    """{label: [per host count: dict]} in the order the labels first appear."""
    by: dict = {}
    for r in rows:
        by.setdefault(r["label"], {}).setdefault(int(r["hosts"]), []).append(r)
    out: dict = {}
    for label, counts in by.items():
        out[label] = []
        for hosts, launches in sorted(counts.items()):
            latency = float(launches[0]["latency_ms"])
            ring = [float(r["time_ms"]) for r in launches if r["type"] == "ring"]
            buck = [float(r["time_ms"]) for r in launches if r["type"] == "buck"]
            entry = {"hosts": hosts, "latency_ms": latency, "launches": len(ring),
                     "rank_cpus": launches[0]["rank_cpus"],
                     "shaper_cpus": launches[0]["shaper_cpus"],
                     "waiting": launches[0]["waiting"], "delay_ms": launches[0]["delay_ms"],
                     # Rows from before the column: the 1-element all-reduce.
                     "elements": int(launches[0].get("elements") or 1)}
            if ring:
                interval = stats.median_interval(ring)
                steps = hosts - 1
                entry.update(ring_ms=stats.median(ring), ring_low=interval.low,
                             ring_high=interval.high, ring_enough=interval.enough,
                             step=stats.median(ring) / steps / latency,
                             step_low=interval.low / steps / latency,
                             step_high=interval.high / steps / latency)
            if ring and buck:
                entry["extra_step"] = (stats.median(buck) - stats.median(ring)) / (hosts - 1) / latency
            frames = sum(int(r["shaper_frames"] or 0) for r in launches)
            late = sum(int(r["shaper_late"] or 0) for r in launches)
            entry["late_share"] = late / frames if frames else math.nan
            entry["launch_s"] = stats.median([float(r["launch_s"]) for r in launches])
            loads = [float(r[k]) for r in launches for k in ("load_before", "load_after")
                     if r[k]]
            entry["load"] = (min(loads), max(loads)) if loads else None
            entry["up_s"] = launches[0]["up_s"]
            out[label].append(entry)
    over_one_element(out)
    return out


def step_cost(entry: dict) -> float | None:
    """A step in latencies without the closing barrier (the bucket's extra steps) where
    measured, else the ring's time over its steps."""
    return entry.get("extra_step", entry.get("step"))


def one_element(summaries: Summaries, label: str) -> list[dict] | None:
    """Of the configuration label with more than 1 element, the entries of the first
    1-element one measured in the same settings (cores, waiting, delay), or None."""
    first = summaries[label][0]
    same = ("rank_cpus", "shaper_cpus", "waiting", "delay_ms")
    for entries in summaries.values():
        if entries[0]["elements"] == 1 and all(entries[0][k] == first[k] for k in same):
            return entries
    return None


def over_one_element(summaries: Summaries) -> None:
    """Sets each entry's "over_one" (summary does): with more than 1 element, the ring's
    time over its time with 1 element at the same host count: the bytes' share of a step,
    which the links' byte time keeps small while the shaper keeps up."""
    for label, entries in summaries.items():
        if entries[0]["elements"] == 1:
            continue
        reference = {e["hosts"]: e for e in one_element(summaries, label) or []}
        for e in entries:
            base = reference.get(e["hosts"], {}).get("ring_ms")
            if base and "ring_ms" in e:
                e["over_one"] = e["ring_ms"] / base


def limit(entries: list[dict], tolerance: float) -> tuple[int | None, int | None]:
    """The largest host count up to which every count's step costs at most 1 + tolerance
    latencies (step_cost), with more than 1 element at most 1 + tolerance times the step
    with 1 element (over_one_element), and the first count beyond, if any."""
    within, beyond = None, None
    for e in entries:
        cost = step_cost(e) if e["elements"] == 1 else e.get("over_one")
        if cost is None or beyond is not None:
            continue
        if cost <= 1 + tolerance:
            within = e["hosts"]
        else:
            beyond = e["hosts"]
    return within, beyond


def bytes_limit(summaries: Summaries, tolerance: float) -> tuple[int, int] | None:
    """(elements, hosts) of the first configuration of more than 1 element measured in the
    first configuration's settings: up to hosts its step costs at most 1 + tolerance times
    the step with 1 element. None if there is none or no count is within."""
    labels = list(summaries)
    for label in labels[1:]:
        entries = summaries[label]
        if entries[0]["elements"] > 1 and one_element(summaries, label) is summaries[labels[0]]:
            within, _ = limit(entries, tolerance)
            return (entries[0]["elements"], within) if within else None
    return None


def number(x: float | None, digits: int = 2) -> str:
    return "" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def markdown(summaries: Summaries, tolerance: float) -> str:
    lines = []
    for label, entries in summaries.items():
        first = entries[0]
        bytes_ = first["elements"] > 1
        against = "over 1 element" if bytes_ else "bucket's extra step / L"
        lines += [f"**{label}** (delay {first['delay_ms']} ms per host link, ranks on cores "
                  f"{first['rank_cpus']}, shaper on {first['shaper_cpus']}, waiting ranks "
                  f"{'sleep' if first['waiting'] == 'sleep' else 'yield'})", "",
                  f"| hosts | latency L (ms) | ring, {first['elements']} element"
                  f"{'s' if bytes_ else ''} (ms) | step / L | 95% interval | {against} "
                  "| frames late > 100 us | launch (s) | load |",
                  "|---:|---:|---:|---:|---|---:|---:|---:|---|"]
        for e in entries:
            interval = (f"{number(e['step_low'])} - {number(e['step_high'])}"
                        if e.get("ring_enough") else f"({e['launches']} launches)")
            load = f"{e['load'][0]:.0f} - {e['load'][1]:.0f}" if e["load"] else ""
            late = "" if math.isnan(e["late_share"]) else f"{100 * e['late_share']:.1f}%"
            lines.append(f"| {e['hosts']} | {number(e['latency_ms'], 3)} | "
                         f"{number(e.get('ring_ms'), 1)} | {number(e.get('step'))} | {interval} | "
                         f"{number(e.get('over_one' if bytes_ else 'extra_step'))} | {late} | "
                         f"{number(e['launch_s'], 1)} | "
                         f"{load} |")
        within, beyond = limit(entries, tolerance)
        reach = (f"{within if within else 'no measured count of'} hosts"
                 + (f"; at {beyond} hosts more." if beyond else "."))
        if bytes_:
            lines += ["", f"With {first['elements']} elements a step costs at most "
                      f"{1 + tolerance:.2f} times its cost with 1 element up to {reach}", ""]
            continue
        measure = ("the bucket's extra step" if any("extra_step" in e for e in entries)
                   else "the ring's step")
        lines += ["", f"A step ({measure}) costs at most {1 + tolerance:.2f} L up to {reach}",
                  ""]
    return "\n".join(lines) + "\n"


def plot(summaries: Summaries, path: str) -> None:
    blocks, plots = [], []
    for i, (label, entries) in enumerate(summaries.items()):
        points = [(e["hosts"], e["step"]) for e in entries if "step" in e]
        if not points:
            continue
        blocks.append(data_block(f"d{i}", points, digits=6))
        plots.append(f"$d{i} using 1:2 with linespoints lw 2 pt 7 title '{label}' noenhanced")
    if not plots:
        return
    script = blocks + ["set terminal pngcairo enhanced size 1000,600 font ',10'",
                       f"set output '{path}'", "set logscale x 2", "set grid",
                       "set key outside right top", "set xlabel 'hosts (one rank each)'",
                       "set ylabel 'ring all-reduce time / steps / one-way latency'",
                       "set title 'Ring all-reduce: the cost of a step across the "
                       "test cluster'", "set yrange [0:*]",
                       "set arrow from graph 0, first 1 to graph 1, first 1 nohead "
                       "lc rgb '#000000' lw 2",
                       "plot " + ", \\\n  ".join(plots)]
    run_gnuplot("\n".join(script) + "\n")
    os.chmod(path, 0o644)
