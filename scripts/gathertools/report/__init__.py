"""What the reports share.

    plots     gnuplot: the one runner, and a sweep's PNGs
    markdown  a sweep's tables as Markdown, and generated blocks spliced into a report
    headroom  the figures over their bounds, as Markdown and plots
"""
__all__ = ["plots", "markdown", "headroom"]
