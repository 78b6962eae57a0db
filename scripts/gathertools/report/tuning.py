"""The tuning report, docs/tuning.md: per profile the tuner's Markdown, drawn again with
its plots from the profile's tuning.csv and run.json (gathertools.tuning.report), and the
profiles' summary, spliced into the report's generated blocks; each profile's own
tuning.md is written again beside its files.

    python3 -m gathertools.report.tuning REPORT OUT WORK "PROFILES"

OUT holds a folder per profile (scripts/tune.py --out); WORK is scratch.
"""
import os
import sys

from gathertools.bench.console import BenchError
from gathertools.tuning import report as tuning
from gathertools.tuning.harness import TuneError
from .markdown import splice_generated

TOOL = "tuning-report"
NOT_MEASURED = "Not measured yet.\n"


def blocks(out: str, work: str, profiles: list[str]) -> dict[str, str]:
    """The report's generated blocks: one per profile and the summary. Draws each measured
    profile's plots and writes its tuning.md."""
    found_blocks, found = {}, []
    for profile in profiles:
        directory = os.path.join(out, profile)
        if not os.path.exists(os.path.join(directory, tuning.RUN_NAME)):
            found_blocks[profile] = NOT_MEASURED
            continue
        context = tuning.Context.load_from(directory)
        cells = tuning.read_csv(os.path.join(directory, tuning.CSV_NAME))
        plots = tuning.plot(cells, directory, context)
        md = os.path.join(work, profile + ".md")
        # The profile's headings sit below this report's sections.
        tuning.write_markdown(md, cells, context, plots, f"tuning/{profile}", heading="###")
        with open(md) as f:
            found_blocks[profile] = "".join(f.readlines()[2:])
        tuning.write_markdown(os.path.join(directory, tuning.MARKDOWN_NAME), cells, context,
                              plots)
        found.append((profile, context, cells))
    found_blocks["summary"] = "\n".join(tuning.profiles_summary(found)) + "\n"
    return found_blocks


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 4:
        print("usage: python3 -m gathertools.report.tuning REPORT OUT WORK PROFILES",
              file=sys.stderr)
        return 2
    report, out, work, profiles = args
    try:
        splice_generated(report, blocks(out, work, profiles.split()), TOOL)
    except BenchError as error:
        print(str(error), file=sys.stderr)
        return 1
    except (TuneError, OSError, KeyError, ValueError) as error:
        print(f"{TOOL}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
