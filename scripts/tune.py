#!/usr/bin/env python3
"""Tunes the MPI library's collective selection for this machine or a test cluster.

    scripts/tune.py [--np LIST] [--sizes SIZES] [--operations OPS] [--mpi openmpi|mpich]
                    [--cluster NAME] [--budget SECONDS] --out DIR
    scripts/tune.py --out DIR --check-command "CMD" [--launches K]

For every operation, process count and size it times the library's default and each of
its own algorithms inside one launch, in the application's own environment, tunes the
job-wide transport settings, keeps an algorithm or a setting only where it is faster beyond
noise, and writes the library's own selection file into DIR (openmpi-rules.conf or
mpich-tuning.json) with env.sh, the lines that put the configuration in force, validated on
a plain client. --check-command times any command with and without env.sh. The code is the
package scripts/tuning/.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tuning import cli  # noqa: E402

if __name__ == "__main__":
    sys.exit(cli.main())
