#!/usr/bin/env python3
"""Stands in for an mpirun that passes on its ranks' output in pieces, as Open MPI's does
when it falls behind (it reads a pty per rank and forwards what it finds there): another
rank's output then lands inside a line of rank 0.

Called as: fake_pty_mpirun.py -np N PROGRAM ARGS... Starts N processes of PROGRAM ARGS
with OMPI_COMM_WORLD_RANK and OMPI_COMM_WORLD_SIZE set, reads each one's whole standard
output and writes them out a few bytes of one rank, then of the next, in turn; standard
error is passed on whole. The exit status is the first non-zero one of the ranks.
"""
import os
import subprocess
import sys

# Bytes of one rank's output passed on at a time.
PIECE = 5


def main():
    args = sys.argv[1:]
    processes = int(args[args.index("-np") + 1])
    program = args[args.index("-np") + 2:]
    ranks = [subprocess.Popen(program, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL,
                              env=dict(os.environ, OMPI_COMM_WORLD_RANK=str(rank),
                                       OMPI_COMM_WORLD_SIZE=str(processes)))
             for rank in range(processes)]
    outputs = [rank.communicate() for rank in ranks]
    pending = [out for out, _ in outputs]
    while any(pending):
        for rank, out in enumerate(pending):
            sys.stdout.buffer.write(out[:PIECE])
            pending[rank] = out[PIECE:]
    sys.stdout.buffer.flush()
    for _, err in outputs:
        sys.stderr.buffer.write(err)
    return next((rank.returncode for rank in ranks if rank.returncode), 0)


if __name__ == "__main__":
    sys.exit(main())
