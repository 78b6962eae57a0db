#!/bin/sh
# expect_hang.sh SECONDS COMMAND...: passes when COMMAND is still running after
# SECONDS and had printed "exchange started" by then (so it hung in the
# exchange, not in start-up); fails when it completes or fails on its own.
seconds=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/gather-hang.XXXXXX")
# Open MPI's shared-memory files of the killed job go with the directory.
export OMPI_MCA_btl_vader_backing_directory=$dir
timeout -k 5 "$seconds" "$@" >"$dir/out" 2>&1
status=$?
cat "$dir/out"
started=no
grep -q "exchange started" "$dir/out" && started=yes
rm -rf "$dir"
case $status in
  124|137)
    if [ "$started" = yes ]; then
      echo "expect_hang: hung in the exchange, as it must"
      exit 0
    fi
    echo "expect_hang: timed out before the exchange started"
    exit 1 ;;
  0) echo "expect_hang: completed, but it must hang"; exit 1 ;;
  *) echo "expect_hang: failed with status $status instead of hanging"; exit 1 ;;
esac
