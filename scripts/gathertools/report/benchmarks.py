"""The benchmark report, docs/benchmarks.md: the machine's table and the sweep's tables
spliced into its generated blocks (scripts/benchmark-report.sh draws the tables).

    python3 -m gathertools.report.benchmarks REPORT MACHINE.md TABLES.md

TABLES.md is the sweep's Markdown (scripts/sweep.py --markdown): what comes before its
"<!-- details -->" line goes to the summary block, after the machine's table; the rest to
the details block. A report that does not exist yet starts from a page of the two blocks.
"""
import sys

from gathertools.bench.console import BenchError
from .markdown import DETAILS, splice_generated

TOOL = "benchmark-report"
TEMPLATE = ("# Benchmarks\n\n<!-- begin generated summary -->\n<!-- end generated summary -->\n\n"
            "<!-- begin generated details -->\n<!-- end generated details -->\n")


def blocks(machine: str, tables: str) -> dict[str, str]:
    """The report's generated blocks from the machine's table and the sweep's Markdown."""
    summary, _, details = tables.partition(DETAILS)
    return {"summary": machine + "\n" + summary.strip() + "\n", "details": details.strip() + "\n"}


def write_report(report: str, machine_path: str, tables_path: str) -> None:
    with open(machine_path) as f:
        machine = f.read()
    with open(tables_path) as f:
        tables = f.read()
    splice_generated(report, blocks(machine, tables), TOOL, TEMPLATE)


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 3:
        print("usage: python3 -m gathertools.report.benchmarks REPORT MACHINE TABLES",
              file=sys.stderr)
        return 2
    try:
        write_report(*args)
    except (BenchError, OSError) as error:
        print(str(error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
