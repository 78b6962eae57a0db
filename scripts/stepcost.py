#!/usr/bin/env python3
"""What one step of a collective costs across the test cluster, by its number of hosts:
the 1-element ring all-reduce over its steps, in one-way latencies (scripts/stepcost/)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stepcost.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
