#!/usr/bin/env python3
"""Compares the cost model's predictions with measured times and writes the generated
blocks of docs/model.md, with CSV and gnuplot PNGs beside it.

    model_report.py --measured SWEEP.csv --predicted PRED.csv [--profiles P.json...]
                    [--extrapolated EXTRA.csv --cluster-profile C.json]
                    [--network NAME PROFILE.json SWEEP.csv PRED.csv]...
                    --plots DIR --markdown docs/model.md [--plot-link PATH]

SWEEP.csv is scripts/sweep.py's CSV; PRED.csv and EXTRA.csv are scripts/predict.py's
(operation, type, form, processes, elements, predicted_ms, ..., note). Only hand-written
routines are compared: the library's collective has no schedule to replay.
"""

import argparse
import csv
import json
import os
import sys

from gathertools.bench.console import BenchError
from gathertools.bench.registry import FORMS, OPERATIONS, TITLES
from gathertools.bench.rows import read_rows
from gathertools.report.gnuplot import ensure_gnuplot, run_gnuplot
from gathertools.report.markdown import MissingBlock, splice_blocks

WITHIN = 1.5           # a cell is "within" when predicted/measured lies in [1/1.5, 1.5]
FASTEST = 1.25         # the predicted fastest is "right" when within 1.25x of the measured fastest
LARGE = 1000           # the targets hold at n >= this
TARGET_SHARE = 0.8
FAR_ABOVE = 2.0        # efficiency: measured over model above this is reported


# A cell of a sweep or a prediction: (operation, type, form, processes, elements).
Key = tuple[str, str, str, int, int]
Times = dict[Key, float]   # ms per cell


class ReportError(Exception):
    pass


def form_word(text: str) -> str:
    text = text.strip().lower()
    if text in ("blocking", "b", "true", "1"):
        return "blocking"
    if text in ("non-blocking", "nonblocking", "nb", "false", "0"):
        return "non-blocking"
    return text


def routine_name(op: str, type_: str, form: str) -> str:
    return ("b_" if form == "blocking" else "") + f"{type_}_{op}"


def read_csv(path: str) -> list[dict[str, str]]:
    try:
        with open(path, newline="") as handle:
            return list(csv.DictReader(handle))
    except OSError as error:
        raise ReportError(f"cannot read {path}: {error}")


def key_of(row: dict[str, str]) -> Key:
    return (row["operation"], row["type"], form_word(row["form"]), int(row["processes"]),
            int(row["elements"]))


def load_measured(path: str) -> Times:
    """{(operation, type, form, processes, elements): median ms} of the hand-written
    routines in a sweep's CSV."""
    cells = {}
    for row in read_rows(path):
        if row.type == "mpi" or row.form not in FORMS:
            continue
        cells[(row.operation, row.type, row.form, row.processes, row.elements)] = row.median_ms
    if not cells:
        raise ReportError(f"{path} has no measured hand-written routine")
    return cells


def load_predicted(path: str) -> tuple[Times, dict[Key, str]]:
    """{key: ms} and {key: note} for the cells without a prediction."""
    times, notes = {}, {}
    for row in read_csv(path):
        key = key_of(row)
        value = (row.get("predicted_ms") or "").strip()
        if value:
            times[key] = float(value)
        else:
            notes[key] = row.get("note", "") or row.get("status", "")
    return times, notes


def pairs(measured: Times, predicted: Times) -> list[tuple[Key, float]]:
    keys = sorted(set(measured) & set(predicted))
    if not keys:
        raise ReportError("no cell is both measured and predicted")
    return [(k, predicted[k] / measured[k]) for k in keys]


def within(ratio: float) -> bool:
    return 1 / WITHIN <= ratio <= WITHIN


def share(values: list) -> float:
    return sum(values) / len(values) if values else float("nan")


def fastest_cells(measured: Times, predicted: Times) -> list[dict]:
    """Per (operation, processes, elements): the measured and the predicted fastest
    hand-written routine, over the routines both measured and predicted."""
    groups: dict = {}
    for key in set(measured) & set(predicted):
        op, type_, form, p, n = key
        groups.setdefault((op, p, n), []).append(key)
    result = []
    for (op, p, n), keys in sorted(groups.items()):
        keys = sorted(keys)  # ties go to the same routine on every run
        best_measured = min(keys, key=lambda k: measured[k])
        best_predicted = min(keys, key=lambda k: predicted[k])
        factor = measured[best_predicted] / measured[best_measured]
        result.append({"operation": op, "processes": p, "elements": n,
                       "measured": best_measured, "predicted": best_predicted,
                       "factor": factor, "right": factor <= FASTEST})
    return result


def percent(x: float) -> str:
    return "n/a" if x != x else f"{100 * x:.0f}%"


def fmt_ratio(r: float) -> str:
    return f"{r:.2f}" if r < 10 else f"{r:.0f}"


def summary_block(measured: Times, predicted: Times, label: str) -> str:
    ratios = pairs(measured, predicted)
    fastest = fastest_cells(measured, predicted)
    lines = [f"| {label} | cells | within {WITHIN}x | median predicted/measured | "
             f"predicted fastest within {FASTEST}x |", "|---|---|---|---|---|"]
    ps = sorted({k[3] for k, _ in ratios})
    for scope, test in [("all sizes", lambda n: True), (f"n >= {LARGE}", lambda n: n >= LARGE),
                        (f"n < {LARGE}", lambda n: n < LARGE)]:
        for p in ps + [None]:
            chosen = [r for k, r in ratios if test(k[4]) and (p is None or k[3] == p)]
            best = [f["right"] for f in fastest if test(f["elements"])
                    and (p is None or f["processes"] == p)]
            if not chosen:
                continue
            name = f"{scope}, p = {p}" if p else f"**{scope}, every p**"
            lines.append(f"| {name} | {len(chosen)} | {percent(share([within(r) for r in chosen]))}"
                         f" | {fmt_ratio(median(chosen))} | {percent(share(best))} "
                         f"({len(best)} cells) |")
    return "\n".join(lines)


def median(values: list[float]) -> float:
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def size_cells(ratios: list, op: str, sizes: list) -> list[str]:
    """A ratio table's cells for OPERATION op: per size the median of its ratios (pairs'
    (key, ratio), the key's size fifth), "-" where none was measured."""
    cells = []
    for n in sizes:
        chosen = [r for k, r in ratios if k[0] == op and k[4] == n]
        cells.append(fmt_ratio(median(chosen)) if chosen else "-")
    return cells


def targets(measured: Times, predicted: Times) -> tuple[float, float]:
    ratios = [r for k, r in pairs(measured, predicted) if k[4] >= LARGE]
    best = [f["right"] for f in fastest_cells(measured, predicted) if f["elements"] >= LARGE]
    return share([within(r) for r in ratios]), share(best)


def routines_of(measured: Times, op: str) -> list[tuple[str, str]]:
    """(type, form) of op's routines in the order the sweep measured them (its CSV
    follows the program's registry), each type's non-blocking form first."""
    types = list(dict.fromkeys(k[1] for k in measured if k[0] == op))
    found = {(k[1], k[2]) for k in measured if k[0] == op}
    return sorted(found, key=lambda tf: (types.index(tf[0]), tf[1] != "non-blocking"))


def ratio_table(measured: Times, predicted: Times, notes: dict[Key, str]) -> str:
    """Rows: routine; columns: sizes; cells: predicted/measured at each p."""
    ratios = dict(pairs(measured, predicted))
    sizes = sorted({k[4] for k in measured})
    ps = sorted({k[3] for k in measured})
    out = []
    for op in OPERATIONS:
        routines = routines_of(measured, op)
        if not routines:
            continue
        out.append(f"\n#### {TITLES[op]}: predicted / measured, at p = "
                   f"{' / '.join(map(str, ps))}\n")
        out.append("| routine | " + " | ".join(f"n = {n:g}" for n in sizes) + " |")
        out.append("|---|" + "---|" * len(sizes))
        for type_, form in routines:
            cells = []
            for n in sizes:
                parts = []
                for p in ps:
                    key = (op, type_, form, p, n)
                    if key in ratios:
                        r = ratios[key]
                        text = fmt_ratio(r)
                        parts.append(text if within(r) else f"**{text}**")
                    elif key in notes:
                        parts.append("x")
                    else:
                        parts.append("-")
                cells.append(" / ".join(parts))
            out.append(f"| `{routine_name(op, type_, form)}` | " + " | ".join(cells) + " |")
    return "\n".join(out)


def fastest_table(measured: Times, predicted: Times) -> str:
    out = ["| operation | p | n | measured fastest | predicted fastest | its measured time "
           "over the fastest |", "|---|---|---|---|---|---|"]
    for f in fastest_cells(measured, predicted):
        if f["elements"] < LARGE:
            continue
        m, p = f["measured"], f["predicted"]
        mark = "" if f["right"] else " **(miss)**"
        out.append(f"| {TITLES[f['operation']]} | {f['processes']} | {f['elements']:g} | "
                   f"`{routine_name(m[0], m[1], m[2])}` | `{routine_name(p[0], p[1], p[2])}` | "
                   f"{f['factor']:.2f}{mark} |")
    return "\n".join(out)


def efficiency_table(measured: Times, predicted: Times, elements: int,
                     messages: Times | None = None
                     ) -> tuple[str, list[tuple[str, int, float, float, float]]]:
    """Measured over modelled time at one size; with messages (the model's time with
    copies and additions free), each cell also says what share of the model they take."""
    messages = messages or {}
    ratios = {k: measured[k] / predicted[k] for k in set(measured) & set(predicted)
              if k[4] == elements}
    if not ratios:
        return f"No cell at n = {elements:g} is both measured and predicted.", []
    ps = sorted({k[3] for k in ratios})
    out = ["| routine | " + " | ".join(f"p = {p}" for p in ps) + " |",
           "|---|" + "---|" * len(ps)]
    far = []
    for op in OPERATIONS:
        routines = [r for r in routines_of(measured, op)
                    if any(k[:3] == (op,) + r for k in ratios)]
        for type_, form in routines:
            cells = []
            for p in ps:
                key = (op, type_, form, p, elements)
                if key not in ratios:
                    cells.append("-")
                    continue
                r = ratios[key]
                text = f"**{r:.2f}**" if r > FAR_ABOVE else f"{r:.2f}"
                if key in messages and predicted[key] > 0:
                    text += f" ({100 * (1 - messages[key] / predicted[key]):.0f}%)"
                cells.append(text)
                if r > FAR_ABOVE:
                    far.append((routine_name(op, type_, form), p, r, measured[key],
                                predicted[key]))
            out.append(f"| `{routine_name(op, type_, form)}` | " + " | ".join(cells) + " |")
    return "\n".join(out), far


def profile_table(profiles: list[tuple[str, dict]]) -> str:
    if not profiles:
        return ""
    keys = [("network", "latency_us", "L, latency (us)"),
            ("network", "send_overhead_us", "o_s, send overhead (us)"),
            ("network", "recv_overhead_us", "o_r, receive overhead (us)"),
            ("network", "gap_us", "g, gap (us)"),
            ("network", "eager_limit_bytes", "eager limit (bytes)"),
            ("network", "eager_us_per_byte", "G eager (us/byte)"),
            ("network", "rendezvous_us_per_byte", "G rendezvous (us/byte)"),
            ("network", "rendezvous_handshake_us", "rendezvous handshake (us)"),
            ("compute", "cache_bytes", "cache (bytes per buffer)"),
            (None, "barrier_us", "barrier of a timed call (us)")]
    names = [name for name, _ in profiles]
    out = ["| figure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for section, key, label in keys:
        values = [(p[section] if section else p)[key] for _, p in profiles]
        out.append(f"| {label} | " + " | ".join(f"{v:g}" for v in values) + " |")
    for kernel in ("copy", "add"):
        for rate in ("in_cache", "out_of_cache", "all_in_cache", "all_out_of_cache"):
            values = [p["compute"][f"{kernel}_ns_per_element"][rate] for _, p in profiles]
            out.append(f"| {kernel} {rate.replace('_', ' ')} (ns/element) | "
                       + " | ".join(f"{v:g}" for v in values) + " |")
    for part in ("eager", "rendezvous"):
        values = [p["fit"].get(part) for _, p in profiles]
        out.append(f"| fit {part}: r2, max relative error, points | " + " | ".join(
            f"{v['r2']:.3f}, {v['max_relative_error']:.2f}, {v['points']}" if v else "assumed"
            for v in values) + " |")
    return "\n".join(out)


def plot_ratios(measured: Times, predicted: Times, plots: str, name: str,
                by_form: bool = False) -> list[str]:
    """Predicted/measured over size and predicted over measured, a colour per process
    count (or, by_form, per form: at one process count that is what tells them apart)."""
    if by_form:
        groups = [(form, lambda k, form=form: k[2] == form) for form in FORMS]
    else:
        groups = [(f"p = {p}", lambda k, p=p: k[3] == p)
                  for p in sorted({k[3] for k in measured})]
    data = os.path.join(plots, f"{name}.dat")
    with open(data, "w") as handle:
        for title, member in groups:
            handle.write(f"# {title}\n")
            for k, r in pairs(measured, predicted):
                if member(k):
                    handle.write(f"{measured[k]} {predicted[k]} {k[4]} {r}\n")
            handle.write("\n\n")
    ps = [title for title, _ in groups]
    colours = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd")
    style = [f"with points pt 7 ps 0.6 lc rgb '{colours[i % len(colours)]}' title '{p}'"
             for i, p in enumerate(ps)]
    plotted = ", ".join(f"'{name}.dat' index {i} using 3:4 {style[i]}" for i in range(len(ps)))
    run_gnuplot(f"""set terminal pngcairo size 900,520 noenhanced
set output '{name}-ratio.png'
set logscale xy
set xlabel 'elements per process'
set ylabel 'predicted / measured'
set grid
set key outside right
set xrange [0.5:2e6]
set yrange [0.05:20]
plot 1.5 with lines lc 'gray' dt 2 title 'within 1.5x', 1/1.5 with lines lc 'gray' dt 2 notitle, \\
     1 with lines lc 'black' notitle, {plotted}
set output '{name}-scatter.png'
set xlabel 'measured (ms)'
set ylabel 'predicted (ms)'
set xrange [*:*]
set yrange [*:*]
plot x with lines lc 'black' title 'predicted = measured', 1.5*x with lines lc 'gray' dt 2 \\
     title '1.5x', x/1.5 with lines lc 'gray' dt 2 notitle, \\
     {", ".join(f"'{name}.dat' index {i} using 1:2 {style[i]}" for i in range(len(ps)))}
""", plots)
    return [f"{name}-ratio.png", f"{name}-scatter.png"]


def extrapolation(predicted: Times, notes: dict[Key, str], plots: str) -> tuple[str, list[str]]:
    """Winner tables and a plot per operation of the best predicted time per routine."""
    ps = sorted({k[3] for k in predicted})
    sizes = sorted({k[4] for k in predicted})
    out = []
    images = []
    for op in OPERATIONS:
        keys = [k for k in predicted if k[0] == op]
        if not keys:
            continue
        out.append(f"\n#### {TITLES[op]}: predicted fastest routine "
                   "(and its time in ms)\n")
        out.append("| n \\ p | " + " | ".join(str(p) for p in ps) + " |")
        out.append("|---|" + "---|" * len(ps))
        for n in sizes:
            row = []
            for p in ps:
                cell = [k for k in keys if k[3] == p and k[4] == n]
                if not cell:
                    refused = [k for k in notes if k[0] == op and k[3] == p and k[4] == n]
                    row.append("count overflows" if refused else "-")
                    continue
                best = min(sorted(cell), key=lambda k: predicted[k])
                row.append(f"`{routine_name(op, best[1], best[2])}` {predicted[best]:.3g}")
            out.append(f"| {n:g} | " + " | ".join(row) + " |")
        # Time over p at each size for every routine: one panel per size.
        routines = sorted({(k[1], k[2]) for k in keys})
        data = os.path.join(plots, f"extrapolation-{op}.dat")
        with open(data, "w") as handle:
            for n in sizes:
                for type_, form in routines:
                    handle.write(f"# {routine_name(op, type_, form)} n={n}\n")
                    for p in ps:
                        key = (op, type_, form, p, n)
                        if key in predicted:
                            handle.write(f"{p} {predicted[key]}\n")
                    handle.write("\n\n")
        panels = []
        for i, n in enumerate(sizes):
            lines = ", ".join(
                f"'extrapolation-{op}.dat' index {i * len(routines) + j} using 1:2 with "
                f"linespoints title '{routine_name(op, t, f)}'" + ("" if i == 0 else " ")
                for j, (t, f) in enumerate(routines))
            panels.append(f"set title 'n = {n:g}'\nplot {lines}\n")
        columns = 2
        rows = -(-len(sizes) // columns)
        image = f"extrapolation-{op}.png"
        run_gnuplot(f"""set terminal pngcairo size 1200,{360 * rows} noenhanced font ',9'
set output '{image}'
set multiplot layout {rows},{columns}
set logscale xy
set xlabel 'processes'
set ylabel 'predicted ms'
set grid
set key outside right font ',7'
{''.join(panels)}unset multiplot
""", plots)
        images.append(image)
    return "\n".join(out), images


def target_rows(label: str, reached_within: float, reached_fastest: float) -> list[str]:
    def verdict(x):
        return "(met)" if x >= TARGET_SHARE else "(missed)"
    return [f"| {label} | {percent(reached_within)} {verdict(reached_within)} | "
            f"{percent(reached_fastest)} {verdict(reached_fastest)} |"]


def network_section(name: str, profile: dict, measured: Times, predicted: Times,
                    notes: dict[Key, str], plots: str,
                    link: str) -> tuple[str, tuple[float, float]]:
    """The shared-memory validation again for one cluster profile: its figures, the
    summary, a plot, the per-cell ratios and the fastest routines. Returns the
    Markdown and the two target shares."""
    title = profile["measured"].get("link") or name
    hosts = profile["measured"]["hosts"]
    images = plot_ratios(measured, predicted, plots, f"cluster-{name}", by_form=True)
    reached = targets(measured, predicted)
    out = [f"### {title} ({name})\n",
           f"Calibrated across {hosts} hosts of cluster `{profile['measured'].get('cluster')}` "
           f"({profile['measured']['processes']} processes, "
           f"{profile['measured']['ranks_per_host']} per host"
           f"{', on cores ' + profile['measured']['cores'] if profile['measured'].get('cores') else ''}"
           f") on "
           f"{profile['measured']['date']}"
           f"{' (quick)' if profile['measured'].get('quick') else ''}.\n",
           profile_table([(name, profile)]), "",
           summary_block(measured, predicted, name), "",
           "| target (n >= 1000) | wanted | reached |", "|---|---|---|",
           f"| cells within {WITHIN}x | {percent(TARGET_SHARE)} | {percent(reached[0])} "
           f"{'(met)' if reached[0] >= TARGET_SHARE else '(missed)'} |",
           f"| predicted fastest within {FASTEST}x of the measured fastest | "
           f"{percent(TARGET_SHARE)} | {percent(reached[1])} "
           f"{'(met)' if reached[1] >= TARGET_SHARE else '(missed)'} |", "",
           "\n\n".join(f"![{image}]({link}/{image})" for image in images),
           ratio_table(measured, predicted, notes).replace("\n#### ", f"\n#### {name}, "), "",
           f"#### {name}: is the predicted fastest the measured fastest? (n >= {LARGE})\n",
           fastest_table(measured, predicted)]
    return "\n".join(out), reached


def replace_block(text: str, name: str, content: str) -> str:
    """text with content (one newline added) as its generated block name."""
    try:
        return splice_blocks(text, {name: content + "\n"})
    except MissingBlock:
        raise ReportError(f"the report has no block <!-- begin generated {name} --> ... "
                          f"<!-- end generated {name} -->")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--measured", required=True)
    parser.add_argument("--predicted", required=True)
    parser.add_argument("--profiles", nargs="*", default=[])
    parser.add_argument("--messages-only", help="predictions with copies and additions free")
    parser.add_argument("--extrapolated")
    parser.add_argument("--cluster-profile")
    parser.add_argument("--network", nargs=4, action="append", default=[],
                        metavar=("NAME", "PROFILE", "MEASURED", "PREDICTED"),
                        help="a cluster profile's validation: its profile JSON, the sweep "
                        "CSV measured across it and the predictions from the profile")
    parser.add_argument("--plots", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--plot-link", default="model")
    parser.add_argument("--machine", help="Markdown that describes the measurement run")
    args = parser.parse_args(argv)
    try:
        ensure_gnuplot("model_report")
        measured = load_measured(args.measured)
        predicted, notes = load_predicted(args.predicted)
        profiles = []
        for path in args.profiles:
            with open(path) as handle:
                profile = json.load(handle)
            profiles.append((f"p = {profile['measured']['processes']}", profile))
        if args.cluster_profile:
            with open(args.cluster_profile) as handle:
                profiles.append(("typical cluster (assumed)", json.load(handle)))
        os.makedirs(args.plots, exist_ok=True)
        with open(args.markdown) as handle:
            text = handle.read()
        images = plot_ratios(measured, predicted, args.plots, "shm")
        reached_within, reached_fastest = targets(measured, predicted)
        link = args.plot_link
        if args.machine:
            with open(args.machine) as handle:
                text = replace_block(text, "machine", handle.read().strip())
        text = replace_block(text, "profiles", profile_table(profiles))
        text = replace_block(text, "summary", summary_block(measured, predicted, "shared memory"))
        text = replace_block(text, "targets", "\n".join([
            "| target (n >= 1000, shared memory) | wanted | reached |", "|---|---|---|",
            f"| cells within {WITHIN}x | {percent(TARGET_SHARE)} | {percent(reached_within)} "
            f"{'(met)' if reached_within >= TARGET_SHARE else '(missed)'} |",
            f"| predicted fastest within {FASTEST}x of the measured fastest | "
            f"{percent(TARGET_SHARE)} | {percent(reached_fastest)} "
            f"{'(met)' if reached_fastest >= TARGET_SHARE else '(missed)'} |"]))
        text = replace_block(text, "plots", "\n\n".join(
            f"![{image}]({link}/{image})" for image in images))
        text = replace_block(text, "ratios", ratio_table(measured, predicted, notes))
        text = replace_block(text, "fastest", fastest_table(measured, predicted))
        messages = load_predicted(args.messages_only)[0] if args.messages_only else None
        efficiency, far = efficiency_table(measured, predicted, 1000000, messages)
        text = replace_block(text, "efficiency", efficiency)
        text = replace_block(text, "far", "\n".join(
            f"- `{name}` at p = {p}: measured {m:.3f} ms, model {q:.3f} ms ({r:.1f}x)"
            for name, p, r, m, q in sorted(far, key=lambda f: -f[2])) or "None.")
        if args.network:
            sections = []
            rows = ["| profile (n >= 1000) | cells within 1.5x (target 80%) | predicted "
                    "fastest within 1.25x (target 80%) |", "|---|---|---|"]
            rows += target_rows("shared memory, p = 2, 4, 8", reached_within, reached_fastest)
            for name, profile_path, measured_path, predicted_path in args.network:
                with open(profile_path) as handle:
                    profile = json.load(handle)
                cluster_measured = load_measured(measured_path)
                cluster_predicted, cluster_notes = load_predicted(predicted_path)
                section, reached = network_section(name, profile, cluster_measured,
                                                   cluster_predicted, cluster_notes,
                                                   args.plots, link)
                sections.append(section)
                rows += target_rows(profile["measured"].get("link") or name, *reached)
                print(f"model_report: {name}: within {WITHIN}x at n >= {LARGE}: "
                      f"{percent(reached[0])}; predicted fastest right: {percent(reached[1])}",
                      file=sys.stderr)
            text = replace_block(text, "network", "\n".join(rows) + "\n\n"
                                 + "\n\n".join(sections))
        if args.extrapolated:
            extra, extra_notes = load_predicted(args.extrapolated)
            table, extra_images = extrapolation(extra, extra_notes, args.plots)
            text = replace_block(text, "extrapolation", table + "\n\n" + "\n\n".join(
                f"![{image}]({link}/{image})" for image in extra_images))
        with open(args.markdown, "w") as handle:
            handle.write(text)
        print(f"model_report: within {WITHIN}x at n >= {LARGE}: {percent(reached_within)}; "
              f"predicted fastest right: {percent(reached_fastest)}", file=sys.stderr)
    except (ReportError, BenchError, OSError, ValueError, KeyError) as error:
        print(f"model_report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
