"""What a tuning run reports: tuning.csv (every cell), tuning.md (the decision table per
operation and process count as size ranges, the gains, the room the library leaves),
run.json (the run's circumstances, from which tuning.md can be drawn again), the plots of
the default's time against the tuned one, and the summary printed at the end.

Gains are times over the default's: the Hodges-Lehmann estimate of the ratio of the two
medians with its 95% interval (below 1 is faster). The gain of a cell is measured twice:
while choosing (the chosen algorithm forced, against the default) and in the validation
(the library's call with the written file, against it without), which is the figure that
counts.

    python3 -m gathertools.tuning.report DIR [--markdown FILE] [--plots DIR] [--plot-link PATH]

draws tuning.md (or FILE) and the plots (into DIR, or PATH as the Markdown links them)
again from DIR's tuning.csv and run.json.
"""
import argparse
import os
import sys

from . import harness
from .report_csv import CSV_NAME, MARKDOWN_NAME, Context, read_csv
from .report_markdown import write_markdown
from .report_plots import plot

# The command; the parts live in report_csv (the run's files), report_markdown (its words)
# and report_plots.


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m gathertools.tuning.report",
                                description="Draws a tuning run's tuning.md and plots again "
                                            "from its tuning.csv and run.json.")
    p.add_argument("directory")
    p.add_argument("--markdown", help="where tuning.md goes (default DIR/tuning.md)")
    p.add_argument("--plots", help="draw the plots into this directory (default DIR)")
    p.add_argument("--plot-link", default="", help="the plots' directory as the Markdown links it")
    p.add_argument("--heading", default="#", help="the Markdown heading level of the title")
    args = p.parse_args(argv)
    try:
        context = Context.load_from(args.directory)
        cells = read_csv(os.path.join(args.directory, CSV_NAME))
        plots = []
        if args.plots is not None or harness.have_gnuplot():
            plots = plot(cells, args.plots or args.directory, context)
        write_markdown(args.markdown or os.path.join(args.directory, MARKDOWN_NAME), cells,
                       context, plots, args.plot_link, args.heading)
    except (OSError, ValueError, KeyError, harness.TuneError) as error:
        print(f"tuning.report: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
