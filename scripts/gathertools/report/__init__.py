"""What the reports share, and the report pages the *-report.sh scripts write.

    gnuplot     the one gnuplot runner: finding it, running a script, its data blocks
    plots       a sweep's PNGs
    markdown    a sweep's tables as Markdown, and generated blocks spliced into a report
    headroom    the figures over their bounds, as Markdown and plots
    benchmarks  docs/benchmarks.md and its page per operation
    network     docs/network.md and its page per link profile
    tuning      docs/tuning.md from the tuner's runs
"""
__all__ = ["gnuplot", "plots", "markdown", "headroom", "benchmarks", "network", "tuning"]
