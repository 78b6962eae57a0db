#!/usr/bin/env python3
"""Times the harness's algorithms against the MPI library over sizes and process counts
(the sweep: gathertools.bench, whose opening text lists its modules; --help for the options)."""
import sys

from gathertools.bench.cli import main

if __name__ == "__main__":
    sys.exit(main())
