#!/usr/bin/env python3
"""Times builds of the harness side by side in one run
(gathertools.bench.compare; --help for the options)."""
import sys

from gathertools.bench.compare import main

if __name__ == "__main__":
    sys.exit(main())
