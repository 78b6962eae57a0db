"""What one step of a collective costs across the test cluster, by the number of hosts.

The measure is the 1-element ring all-reduce (p - 1 steps, each one message per process to
its neighbour) timed across H hosts with one rank each, over its step count, in one-way
latencies of the cluster's links (half the median of 20 ping round trips from host 1 to the
host halfway along). Its time holds the
closing barrier too, about log2 p latencies, so the bucket all-reduce (2 (p - 1) steps of
the same messages) is timed beside it: the difference of the two over p - 1 is a step
without the barrier and the start's skew.

    campaign  one configuration (link, cores of ranks and shaper, waiting) over host counts:
              a cluster per count, launches, the shaper's counters, the machine's load
    report    the launches summarised per count (median and its interval), the limit,
              Markdown and a gnuplot plot
    cli       the command line (scripts/stepcost.py)
"""
__all__ = ["campaign", "report", "cli"]
