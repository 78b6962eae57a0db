"""The network report, docs/network.md: the link profiles' table (from each profile's
cluster.txt, the output of scripts/cluster.sh up and down, and its measured.txt), each
profile's sweep tables and the step costs, spliced into the report's generated blocks
(scripts/network-report.sh draws the tables).

    python3 -m gathertools.report.network REPORT OUT WORK "PROFILES" "TITLES"

OUT holds a folder per profile (cluster.txt, measured.txt, sweep.csv); WORK the sweep's
Markdown per profile (PROFILE.md) and the step costs' (stepcost.md); PROFILES the names
in order, TITLES their "NAME=title" lines.
"""
import os
import re
import sys

from gathertools.bench.console import BenchError
from .markdown import DETAILS, splice_generated

TOOL = "network-report"
PROFILE_HEAD = ("| profile | hosts | ranks | link, each way | shapers on cores | ping round trip "
                "(min/avg/max) | up | down | measured |")
NOT_MEASURED = "Not measured yet.\n"


def parse_status(text: str) -> dict[str, str]:
    """The key=value lines of scripts/cluster.sh up, status and down (a key given twice:
    its last value)."""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def cluster_state(out: str, profile: str) -> dict[str, str]:
    """What the profile's cluster.txt says of its cluster; {} where it was not measured."""
    path = os.path.join(out, profile, "cluster.txt")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return parse_status(f.read())


def profile_row(title: str, status: dict[str, str], measured: str) -> str:
    """The profile's line of the link profiles' table."""
    s = status
    return (f"| {title} | {s['hosts']} | {s['hosts']} | {s['profile']} | "
            f"{s.get('shaper_cpus', 'any')} | "
            f"{s['rtt_min_ms']} / {s['rtt_ms']} / {s['rtt_max_ms']} ms | {s['up_seconds']} s "
            f"| {s.get('down_seconds', '?')} s | {measured} |")


def sweep_section(tables: str) -> str:
    """A profile's sweep Markdown as its section of the report: without the details line,
    its headings two levels below the report's sections."""
    text = tables.replace(DETAILS, "")
    text = re.sub(r"^(#{3,4}) ", lambda m: "#" + m.group(1) + " ", text, flags=re.M)
    return text.strip() + "\n"


def read(path: str) -> str:
    with open(path) as f:
        return f.read()


def blocks(out: str, work: str, profiles: list[str], titles: dict[str, str]) -> dict[str, str]:
    """The report's generated blocks: one per profile, the profiles' table and, where
    measured, the step costs."""
    rows = [PROFILE_HEAD, "|---|---|---|---|---|---|---|---|---|"]
    found = {}
    for p in profiles:
        status = cluster_state(out, p)
        md = os.path.join(work, p + ".md")
        if not status or not os.path.exists(md):
            found[p] = NOT_MEASURED
            continue
        measured = read(os.path.join(out, p, "measured.txt")).strip()
        rows.append(profile_row(titles[p], status, measured))
        found[p] = sweep_section(read(md))
    found["profiles"] = "\n".join(rows) + "\n"
    stepcost = os.path.join(work, "stepcost.md")
    if os.path.exists(stepcost):
        found["stepcost"] = (read(stepcost) + "\n![the cost of a step by the number of "
                             "hosts](network/stepcost/step-cost.png)\n")
    return found


def titles_of(text: str) -> dict[str, str]:
    """{name: title} of "NAME=title" lines."""
    return dict(line.split("=", 1) for line in text.splitlines())


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 5:
        print("usage: python3 -m gathertools.report.network REPORT OUT WORK PROFILES TITLES",
              file=sys.stderr)
        return 2
    report, out, work, profiles, titles = args
    try:
        splice_generated(report, blocks(out, work, profiles.split(), titles_of(titles)), TOOL)
    except (BenchError, OSError, KeyError, ValueError) as error:
        print(f"{TOOL}: {error}" if not isinstance(error, BenchError) else str(error),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
