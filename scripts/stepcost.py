#!/usr/bin/env python3
"""What one step of a collective costs across the test cluster, by its number of hosts
(gathertools.lab.stepcost; --help for the options)."""
import sys

from gathertools.lab.stepcost.cli import main

if __name__ == "__main__":
    sys.exit(main())
