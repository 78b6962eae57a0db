#!/usr/bin/env python3
"""Tunes the MPI library's collective selection for this machine or a test cluster
(gathertools.tuning, whose opening text lists its modules; --help for the options)."""
import sys

from gathertools.tuning.cli import main

if __name__ == "__main__":
    sys.exit(main())
