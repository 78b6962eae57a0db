"""The launches of one or more configurations summarised per host count: the step's cost in
one-way latencies (the ring's time over its steps, and the bucket's extra steps over the
ring's, which leaves the barrier out), how far the shaper kept up, the launch's time and
the machine's load; the largest count up to which a step costs one latency; Markdown and a
gnuplot plot."""
import csv
import math
import os
import subprocess

from bench import stats
from bench.console import SweepError, first_meaningful_line

from .campaign import FIELDS


def read(path):
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as error:
        raise SweepError(f"cannot read {path}: {error}")
    missing = [k for k in ("label", "hosts", "type", "time_ms") if rows and k not in rows[0]]
    if missing:
        raise SweepError(f"{path} is not a step-cost CSV (no {missing[0]} column)")
    return rows


def header(path):
    with open(path, newline="") as f:
        return next(csv.reader(f), [])


def write(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)


def summary(rows):
    """{label: [per host count: dict]} in the order the labels first appear."""
    by = {}
    for r in rows:
        by.setdefault(r["label"], {}).setdefault(int(r["hosts"]), []).append(r)
    out = {}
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
    return out


def step_cost(entry):
    """A step in latencies without the closing barrier (the bucket's extra steps) where
    measured, else the ring's time over its steps."""
    return entry.get("extra_step", entry.get("step"))


def limit(entries, tolerance):
    """The largest host count up to which every count's step costs at most 1 + tolerance
    latencies (step_cost), and the first count beyond, if any."""
    within, beyond = None, None
    for e in entries:
        cost = step_cost(e)
        if cost is None or beyond is not None:
            continue
        if cost <= 1 + tolerance:
            within = e["hosts"]
        else:
            beyond = e["hosts"]
    return within, beyond


def number(x, digits=2):
    return "" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def markdown(summaries, tolerance):
    lines = []
    for label, entries in summaries.items():
        first = entries[0]
        lines += [f"**{label}** (delay {first['delay_ms']} ms per host link, ranks on cores "
                  f"{first['rank_cpus']}, shaper on {first['shaper_cpus']}, waiting ranks "
                  f"{'sleep' if first['waiting'] == 'sleep' else 'yield'})", "",
                  f"| hosts | latency L (ms) | ring, {first['elements']} element"
                  f"{'' if first['elements'] == 1 else 's'} (ms) | step / L | 95% interval "
                  "| bucket's extra step / L | frames late > 100 us | launch (s) | load |",
                  "|---:|---:|---:|---:|---|---:|---:|---:|---|"]
        for e in entries:
            interval = (f"{number(e['step_low'])} - {number(e['step_high'])}"
                        if e.get("ring_enough") else f"({e['launches']} launches)")
            load = f"{e['load'][0]:.0f} - {e['load'][1]:.0f}" if e["load"] else ""
            late = "" if math.isnan(e["late_share"]) else f"{100 * e['late_share']:.1f}%"
            lines.append(f"| {e['hosts']} | {number(e['latency_ms'], 3)} | "
                         f"{number(e.get('ring_ms'), 1)} | {number(e.get('step'))} | {interval} | "
                         f"{number(e.get('extra_step'))} | {late} | {number(e['launch_s'], 1)} | "
                         f"{load} |")
        within, beyond = limit(entries, tolerance)
        measure = ("the bucket's extra step" if any("extra_step" in e for e in entries)
                   else "the ring's step")
        lines += ["", f"A step ({measure}) costs at most {1 + tolerance:.2f} L up to "
                  f"{within if within else 'no measured count of'} hosts"
                  + (f"; at {beyond} hosts more." if beyond else "."), ""]
    return "\n".join(lines) + "\n"


def plot(summaries, path):
    blocks, plots = [], []
    for i, (label, entries) in enumerate(summaries.items()):
        points = [(e["hosts"], e["step"]) for e in entries if "step" in e]
        if not points:
            continue
        blocks.append(f"$d{i} << EOD\n" + "\n".join(f"{h} {s:.6g}" for h, s in points) + "\nEOD")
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
    done = subprocess.run(["gnuplot"], input="\n".join(script) + "\n", capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SweepError(f"gnuplot failed: {first_meaningful_line(done.stderr)}")
    os.chmod(path, 0o644)
