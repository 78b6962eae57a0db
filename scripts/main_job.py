#!/usr/bin/env python3
"""The main job: which algorithm is fastest here, for each operation
(gathertools.bench.main_job; --help for the options)."""
import sys

from gathertools.bench.main_job import main

if __name__ == "__main__":
    sys.exit(main())
