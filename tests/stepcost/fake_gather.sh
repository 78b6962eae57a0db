#!/bin/sh
# Stands in for gather -p under fake_cluster.py's FAKE_RUN_RANKS: every rank prints a
# timing line, rank 0 the figure in $FAKE_MS and the others 999 ms, so that a launch that
# read another rank's output than rank 0's has the wrong figure. With FAKE_HANG=1 rank 0
# then hangs (as in MPI_Finalize) for up to a minute.
if [ "$OMPI_COMM_WORLD_RANK" = 0 ]; then
  echo "1 $FAKE_MS"
  [ "${FAKE_HANG:-}" = 1 ] && exec sleep 60
else
  echo "1 999.000000"
fi
exit 0
