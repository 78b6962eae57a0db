"""The tuning report, docs/tuning.md: per profile where and how it was tuned, the run's
summary and the link to the profile's own tuning.md, and the profiles' summary, spliced
into the report's generated blocks; each profile's tuning.md (its decisions, plots, the
room the library leaves and every cell) is drawn again with its plots from the profile's
tuning.csv and run.json (gathertools.tuning.report_csv, report_markdown, report_plots).

    python3 -m gathertools.report.tuning REPORT OUT "PROFILES"

OUT holds a folder per profile (scripts/tune.py --out).
"""
import os
import sys

from gathertools.bench.console import BenchError
from gathertools.tuning.report_csv import CSV_NAME, MARKDOWN_NAME, RUN_NAME, Context, read_csv
from gathertools.tuning.report_markdown import (circumstances, profiles_summary, summary_items,
                                                write_markdown)
from gathertools.tuning.report_plots import plot
from gathertools.tuning.harness import TuneError
from .markdown import splice_generated

TOOL = "tuning-report"
NOT_MEASURED = "Not measured yet.\n"


def profile_block(profile: str, cells: list, context: Context) -> str:
    """A profile's section of the report: where and how it was tuned, its summary and the
    link to its own page."""
    page = f"tuning/{profile}/{MARKDOWN_NAME}"
    lines = circumstances(context) + [""] + summary_items(cells, context) + [
        "", f"The decisions by message size, the plots, the room the library leaves and every "
        f"cell: [{page}]({page})."]
    return "\n".join(lines) + "\n"


def blocks(out: str, profiles: list[str]) -> dict[str, str]:
    """The report's generated blocks: one per profile and the summary. Draws each measured
    profile's plots and writes its tuning.md."""
    found_blocks, found = {}, []
    for profile in profiles:
        directory = os.path.join(out, profile)
        if not os.path.exists(os.path.join(directory, RUN_NAME)):
            found_blocks[profile] = NOT_MEASURED
            continue
        context = Context.load_from(directory)
        cells = read_csv(os.path.join(directory, CSV_NAME))
        plots = plot(cells, directory, context)
        write_markdown(os.path.join(directory, MARKDOWN_NAME), cells, context, plots)
        found_blocks[profile] = profile_block(profile, cells, context)
        found.append((profile, context, cells))
    found_blocks["summary"] = "\n".join(profiles_summary(found)) + "\n"
    return found_blocks


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 3:
        print("usage: python3 -m gathertools.report.tuning REPORT OUT PROFILES",
              file=sys.stderr)
        return 2
    report, out, profiles = args
    try:
        splice_generated(report, blocks(out, profiles.split()), TOOL)
    except BenchError as error:
        print(str(error), file=sys.stderr)
        return 1
    except (TuneError, OSError, KeyError, ValueError) as error:
        print(f"{TOOL}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
