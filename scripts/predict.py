#!/usr/bin/env python3
"""Predicts the harness's routines from a calibrated model profile
(gathertools.model.predict; --help for the options)."""
import sys

from gathertools.model.predict import main

if __name__ == "__main__":
    sys.exit(main())
