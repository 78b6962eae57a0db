#!/bin/sh
# Runs a program with its standard output and error in per-rank files:
# rank_output.sh DIR PROGRAM ARGS... writes DIR/out.RANK and DIR/err.RANK.
# The rank comes from Open MPI's or MPICH's launcher.
dir=$1
shift
rank=${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-${PMIX_RANK:-unknown}}}
exec "$@" >"$dir/out.$rank" 2>"$dir/err.$rank"
