#!/bin/sh
# Runs a program with its standard output and error in per-rank files:
# rank_output.sh DIR PROGRAM ARGS... writes DIR/out.RANK and DIR/err.RANK.
# The rank comes from Open MPI's or MPICH's launcher. With
# GATHER_RANK_ADDRESS_LIMIT_KIB set, the rank (and only the rank, not the
# launcher) runs under that address-space limit.
dir=$1
shift
rank=${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-${PMIX_RANK:-unknown}}}
if [ -n "${GATHER_RANK_ADDRESS_LIMIT_KIB:-}" ]; then
  ulimit -v "$GATHER_RANK_ADDRESS_LIMIT_KIB" || exit 99
fi
exec "$@" >"$dir/out.$rank" 2>"$dir/err.$rank"
