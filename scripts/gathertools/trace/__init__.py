"""The message tracer's per-rank files read back.

    schedule  the rounds of messages a routine's ranks took, printed (scripts/trace.sh)
"""
__all__ = ["schedule"]
